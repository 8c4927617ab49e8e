// Kind 15: wavefolder (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeWavefolder(const DeviceInit&) { return nullptr; }

}  // namespace qm
