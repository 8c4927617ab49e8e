// Kind 24: multi-voice chorus (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeChorus(const DeviceInit&) { return nullptr; }

}  // namespace qm
