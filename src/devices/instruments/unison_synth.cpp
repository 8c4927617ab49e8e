// Kind 20: unison subtractive synthesizer (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeUnisonSynth(const DeviceInit&) { return nullptr; }

}  // namespace qm
