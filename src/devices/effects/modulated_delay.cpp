// Kind 8: modulated delay (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeModulatedDelay(const DeviceInit&) { return nullptr; }

}  // namespace qm
