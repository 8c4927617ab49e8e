// Kind 16: comb reverb (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeCombReverb(const DeviceInit&) { return nullptr; }

}  // namespace qm
