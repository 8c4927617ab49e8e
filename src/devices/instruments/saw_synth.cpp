// Kind 17: band-limited sawtooth synthesizer (not built yet: the kind makes no device).
#include "devices/device_makers.h"

namespace qm {

std::unique_ptr<Device> makeSawSynth(const DeviceInit&) { return nullptr; }

}  // namespace qm
