// The audio output of a build without SDL2 (a cross build that only renders):
// no device can be opened, and playback says so as it does without a device.
#include "platform/sdl_audio.h"

namespace qm {

std::unique_ptr<SdlAudioRing> SdlAudioRing::open(std::string* error, int) {
  if (error) *error = "this build has no audio output (built without SDL2)";
  return nullptr;
}

SdlAudioRing::~SdlAudioRing() = default;
bool SdlAudioRing::play() { return false; }
void SdlAudioRing::stop() {}
void SdlAudioRing::callback(void*, uint8_t*, int) {}

}  // namespace qm
