// Kind 1: percussion synthesizer (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makePercussionSynth(const DeviceInit&) { return nullptr; }

}  // namespace qm
