// Kind 18: compressed sample player (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeSamplePlayer(const DeviceInit&) { return nullptr; }

}  // namespace qm
