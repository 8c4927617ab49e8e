// The SDL2 audio device that drains the ring.
#include "platform/sdl_audio.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "dsp/rates.h"

namespace qm {

namespace {
// Sound libraries behind SDL print their own diagnostics while a device is
// probed; the reason that matters comes back through SDL_GetError, so standard
// error is silenced for the duration.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

std::unique_ptr<SdlAudioRing> SdlAudioRing::open(std::string* error, int callbackFrames) {
  const QuietStderr quiet;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    if (error) *error = SDL_GetError();
    return nullptr;
  }
  std::unique_ptr<SdlAudioRing> ring(new SdlAudioRing());
  SDL_AudioSpec want{};
  want.freq = kSampleRate;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = static_cast<uint16_t>(callbackFrames);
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
