// Real-time playback of a loaded engine through the audio device, with the
// status line, until Escape, Ctrl-C or SIGTERM.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "output/audio_ring.h"
#include "output/streaming.h"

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

// Opens the default audio output as a silent ring; on failure prints
// "<program>: no audio output could be opened: <reason>" and returns null.
std::unique_ptr<AudioRing> openAudioOutput(const std::string& programName);

// Plays from the engine's current state: its next startRow is the first row
// heard (a caller may have rendered earlier rows silently). Returns the exit
// code: 0 once stopped, nonzero when the output could not be opened or did
// not start.
int playEngine(Engine& engine, const PlaybackOptions& options);
// The same for any block source.
int playStream(BlockSource& source, const PlaybackOptions& options);

}  // namespace qm
