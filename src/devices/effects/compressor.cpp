// Kind 6: waveshaping compressor (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeCompressor(const DeviceInit&) { return nullptr; }

}  // namespace qm
