// Kind 5: stereo echo (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeStereoEcho(const DeviceInit&) { return nullptr; }

}  // namespace qm
