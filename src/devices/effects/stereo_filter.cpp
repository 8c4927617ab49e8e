// Kind 4: stereo filter (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeStereoFilter(const DeviceInit&) { return nullptr; }

}  // namespace qm
