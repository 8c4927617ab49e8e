// Real-time mode: the embedded song through the audio device until Escape.
#include "shell/playback.h"
#include "shell/shell.h"

namespace qm {

int realtimeMode() {
  // The audio output first, as the start-up order has it: without one the
  // song is not even loaded. The ring holds two seconds: the device can take
  // large pieces of it.
  const std::unique_ptr<AudioRing> ring = openAudioOutput("quillmoor", kLargeCallbackFrames);
  if (!ring) return 1;
  Engine engine;
  if (!initEngine(engine)) return 1;
  PlaybackOptions options;
  options.ring = ring.get();
  return playEngine(engine, options);
}

}  // namespace qm
