// Real-time playback of a loaded engine through the audio device, with the
// status line, until Escape, Ctrl-C or SIGTERM.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "output/audio_ring.h"
#include "output/row_stream.h"
#include "output/streaming.h"
#include "platform/sdl_audio.h"

namespace qm {

struct PlaybackOptions {
  // An output already opened (see openAudioOutput); null: the default device
  // is opened here.
  AudioRing* ring = nullptr;
  // Starts the error lines on standard error.
  std::string programName = "quillmoor";
  // Print "%8d [%02d:%02d]\r" every pass of the main loop.
  bool statusLine = true;
  // Read Escape from standard input when it is a terminal.
  bool keyboard = true;
  // Also stops playback when it becomes true (another thread may set it).
  const std::atomic<bool>* stopRequest = nullptr;
};

// Opens the default audio output as a silent ring, its device taking
// `callbackFrames` a callback; on failure prints
// "<program>: no audio output could be opened: <reason>" and returns null.
std::unique_ptr<AudioRing> openAudioOutput(const std::string& programName,
                                           int callbackFrames = kSmallCallbackFrames);

// Plays from the engine's current state: its next startRow is the first row
// heard (a caller may have rendered earlier rows silently). Returns the exit
// code: 0 once stopped, nonzero when the output could not be opened or did
// not start.
int playEngine(Engine& engine, const PlaybackOptions& options);
// The same for any block source.
int playStream(BlockSource& source, const PlaybackOptions& options);

// What the composer's playback drives: it starts its renderer on the stream,
// gives the status text for the row under the play cursor, and has lines to
// print between status lines (reloads, build errors).
class LiveSession {
 public:
  virtual ~LiveSession() = default;
  virtual void begin(RowStream& stream) = 0;
  virtual void end() = 0;
  // Called at least ten times a second on the main thread.
  virtual void poll(std::vector<std::string>* lines) = 0;
  virtual std::string status(const PlayingPosition& position) = 0;
};

// Plays whole rendered rows through the audio device, starting as soon as
// the first rows are queued; the status line is rewritten in place.
int playLive(LiveSession& session, const PlaybackOptions& options);

}  // namespace qm
