// Kind 9: three-band equalizer (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeEqualizer(const DeviceInit&) { return nullptr; }

}  // namespace qm
