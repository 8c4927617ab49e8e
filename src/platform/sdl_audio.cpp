// The SDL2 audio device that drains the ring.
#include "platform/sdl_audio.h"

#include <SDL.h>

#include <cstring>

namespace qm {

namespace {
// About 12 ms per callback: the play cursor moves in steps well below the
// streaming thread's passes.
constexpr int kCallbackFrames = 512;
}  // namespace

std::unique_ptr<SdlAudioRing> SdlAudioRing::open(std::string* error) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    if (error) *error = SDL_GetError();
    return nullptr;
  }
  std::unique_ptr<SdlAudioRing> ring(new SdlAudioRing());
  SDL_AudioSpec want{};
  want.freq = 44100;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = kCallbackFrames;
  want.callback = &SdlAudioRing::callback;
  want.userdata = ring.get();
  SDL_AudioSpec have{};
  // No change allowed: SDL converts when the hardware wants something else.
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) {
    if (error) *error = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
  }
  ring->device_ = device;
  return ring;
}

SdlAudioRing::~SdlAudioRing() {
  SDL_CloseAudioDevice(device_);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool SdlAudioRing::play() {
  SDL_PauseAudioDevice(device_, 0);
  if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_PLAYING) {
    const char* reason = SDL_GetError();
    lastError_ = reason && *reason ? reason : "the audio device does not play";
    return false;
  }
  return true;
}

void SdlAudioRing::stop() { SDL_PauseAudioDevice(device_, 1); }

void SdlAudioRing::callback(void* user, uint8_t* stream, int length) {
  auto* ring = static_cast<SdlAudioRing*>(user);
  const int frames = length / 4;
  ring->drain(reinterpret_cast<int16_t*>(stream), frames);
  if (length % 4) std::memset(stream + 4 * frames, 0, static_cast<size_t>(length % 4));
}

}  // namespace qm
