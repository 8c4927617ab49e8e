// Kind 2: drive clipper (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeDriveClipper(const DeviceInit&) { return nullptr; }

}  // namespace qm
