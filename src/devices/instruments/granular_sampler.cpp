// Kind 23: granular sound-bank sampler (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeGranularSampler(const DeviceInit&) { return nullptr; }

}  // namespace qm
