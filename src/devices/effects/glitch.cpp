// Kind 19: glitch effect (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeGlitch(const DeviceInit&) { return nullptr; }

}  // namespace qm
