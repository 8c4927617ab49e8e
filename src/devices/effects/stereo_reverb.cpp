// Kind 22: stereo reverb (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeStereoReverb(const DeviceInit&) { return nullptr; }

}  // namespace qm
