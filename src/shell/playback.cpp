// Real-time playback, the application loop above the platform layer: audio
// ring, streaming thread, status line, keyboard, stop.
#include "shell/playback.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "output/playback_clock.h"
#include "shell/console.h"
#include "platform/monotonic_clock.h"
#include "platform/sdl_audio.h"
#include "platform/terminal.h"
#include "platform/thread_priority.h"

namespace qm {

namespace {
constexpr auto kStatusInterval = std::chrono::milliseconds(3);
// The composer's status line is redrawn 20 times a second.
constexpr auto kLiveStatusInterval = std::chrono::milliseconds(50);
// Queued before the device starts: the ring's lead and half a second more, so
// the first seconds never wait for the renderer.
constexpr int32_t kLivePrefillFrames = kLiveLeadFrames + 22050;

// Rewrites the status line in place: carriage return, the text, blanks over
// what a longer previous text left. Never a newline, so nothing scrolls.
void drawStatus(const std::string& text, size_t* previous) {
  std::string line = "\r" + text;
  if (text.size() < *previous) line.append(*previous - text.size(), ' ');
  *previous = text.size();
  printText("%s", line.c_str());
  std::fflush(stdout);
}
}  // namespace

std::unique_ptr<AudioRing> openAudioOutput(const std::string& programName, int callbackFrames) {
  std::string error;
  std::unique_ptr<AudioRing> ring = SdlAudioRing::open(&error, callbackFrames);
  if (!ring) std::fprintf(stderr, "%s: no audio output could be opened: %s\n", programName.c_str(), error.c_str());
  return ring;
}

int playEngine(Engine& engine, const PlaybackOptions& options) {
  EngineSource source(engine);
  return playStream(source, options);
}

int playStream(BlockSource& source, const PlaybackOptions& options) {
  std::unique_ptr<AudioRing> opened;
  AudioRing* ring = options.ring;
  if (!ring) {
    opened = openAudioOutput(options.programName);
    if (!opened) return 1;
    ring = opened.get();
  }

  StopSignals signals;
  KeyboardTerminal keyboard(options.keyboard ? STDIN_FILENO : -1);
  MonotonicClock counter;
  Streamer streamer(source, *ring);
  PlaybackClock clock(streamer.state(), *ring, counter);

  streamer.startStreaming(raiseThreadPriority);
  clock.start();
  for (;;) {
    if (options.statusLine) printStatusLine(clock.playbackClock());
    if (keyboard.escapePressed() || StopSignals::raised()) break;
    if (options.stopRequest && options.stopRequest->load()) break;
    if (streamer.playFailed()) break;
    std::this_thread::sleep_for(kStatusInterval);
  }
  streamer.stopStreaming();
  if (streamer.playFailed()) {
    std::fprintf(stderr, "%s: audio playback could not be started: %s\n", options.programName.c_str(),
                 streamer.playError().c_str());
    return 1;
  }
  return 0;
}

int playLive(LiveSession& session, const PlaybackOptions& options) {
  std::unique_ptr<AudioRing> opened;
  AudioRing* ring = options.ring;
  if (!ring) {
    opened = openAudioOutput(options.programName);
    if (!opened) return 1;
    ring = opened.get();
  }

  StopSignals signals;
  KeyboardTerminal keyboard(options.keyboard ? STDIN_FILENO : -1);
  RowStream stream(*ring);
  session.begin(stream);
  stream.start(kLivePrefillFrames, raiseThreadPriority);
  size_t shown = 0;
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    session.poll(&lines);
    for (const std::string& line : lines) {
      // A message takes the status line's place, which is drawn again below it.
      drawStatus(line, &shown);
      printText("\n");
      shown = 0;
    }
    if (options.statusLine) drawStatus(session.status(stream.playing()), &shown);
    if (keyboard.escapePressed() || StopSignals::raised()) break;
    if (options.stopRequest && options.stopRequest->load()) break;
    if (stream.playFailed()) break;
    std::this_thread::sleep_for(kLiveStatusInterval);
  }
  stream.stop();
  session.end();
  if (options.statusLine) printText("\n");
  if (stream.playFailed()) {
    std::fprintf(stderr, "%s: audio playback could not be started: %s\n", options.programName.c_str(),
                 stream.playError().c_str());
    return 1;
  }
  return 0;
}

}  // namespace qm
