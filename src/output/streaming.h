// Real-time streaming: a thread that keeps the audio ring filled block by
// block, right behind the play cursor, and starts each song row on time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "output/audio_ring.h"

namespace qm {

// What the stream renders: the engine, or a stand-in.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  virtual void startRow() = 0;
  virtual int32_t samplesPerRow() const = 0;
  // behind: the stream has fallen behind its usual lead (see kBehindFrames).
  virtual void mixBlock(float* out, int frames, bool behind) = 0;
  virtual void blockToPcm(const float* in, int16_t* out, size_t count) const = 0;
};

class EngineSource : public BlockSource {
 public:
  explicit EngineSource(Engine& engine) : engine_(engine) {}
  void startRow() override { engine_.startRow(); }
  int32_t samplesPerRow() const override { return engine_.samplesPerRow(); }
  // The engine's other threads only help a stream that has fallen behind: on
  // time nothing waits for the block, and one thread renders it for less
  // processor time than two, which hand tasks to each other within the row.
  void mixBlock(float* out, int frames, bool behind) override { engine_.mixBlock(out, frames, behind); }
  void blockToPcm(const float* in, int16_t* out, size_t count) const override { engine_.blockToPcm(in, out, count); }

 private:
  Engine& engine_;
};

// The thread renders once this much of the ring is free, then whole rows (or
// pieces of this length or more of longer ones) back to back until the next
// one no longer fits: so the engine renders a few rows per wake rather than
// the few milliseconds freed since the last pass, its per-block work is not
// repeated every 3 ms, and the processor is woken for it a few times a
// second. Rows rendered whole are also exactly the rows of a render: a voice
// notices the end of its release only at the start of a block. Well below a
// quarter of the ring, so what is written stays far ahead of the cursor; and
// while a block is written the playback clock counts only what was written
// before it, so the block (this wait and a late wake-up) stays within the
// half second the clock tolerates before it corrects itself.
constexpr int32_t kMinPassFrames = 13230;  // 300 ms

// A pass that starts with this much of the ring free is behind: on time a
// wake finds the wait free plus what a late wake-up adds (the thread sleeps
// at most 40 ms). From here 1.5 s are still queued, time for a source to
// bring in more help.
constexpr int32_t kBehindFrames = 22050;  // 500 ms

constexpr int32_t kStopRunning = 0;
constexpr int32_t kStopRequested = 1;
constexpr int32_t kStopped = -1;

// The words shared with the main thread without locks.
struct StreamState {
  std::atomic<int32_t> writeFrame{0};
  std::atomic<int32_t> rowFramesLeft{0};
  std::atomic<int32_t> framesWritten{0};
  std::atomic<int32_t> writingBlock{0};
  std::atomic<int32_t> stopState{kStopRunning};
};

class Streamer {
 public:
  // Called on the new thread's handle right after it is created.
  using PriorityHook = bool (*)(std::thread& thread);

  // minPassFrames: see kMinPassFrames; 1 renders whatever is free.
  Streamer(BlockSource& source, AudioRing& ring, int32_t minPassFrames = kMinPassFrames);
  ~Streamer();  // stops the thread if it still runs
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Starts streamThread and hands its handle to the hook.
  void startStreaming(PriorityHook raisePriority = nullptr);
  // Asks the thread to stop and waits until it has; returns at once when it
  // already ended (its play failed). Safe to call more than once.
  void stopStreaming();

  // The thread's body: play, then wakes 3 ms apart (or up to when
  // minPassFrames will be free, at most 40 ms) until a stop is requested.
  void streamThread();
  // One wake: once minPassFrames are free (or before the first row), passes
  // until one writes nothing or a stop is requested. Returns the frames
  // written.
  int32_t catchUp();
  // How long the thread sleeps after a wake.
  std::chrono::microseconds nextPassIn() const;
  // One pass: renders what the play cursor freed (at most to the end of the
  // row) when that reaches the row's end or minPassFrames, writes it behind
  // the cursor, starts the next row when this one is used up. Returns the
  // frames written.
  int32_t streamPass();

  int32_t freeFrames() const;
  const StreamState& state() const { return state_; }
  // True once the thread has ended because its play failed (with the reason).
  bool playFailed() const { return playFailed_.load(); }
  std::string playError() const { return playFailed() ? playError_ : std::string(); }

 private:
  BlockSource& source_;
  AudioRing& ring_;
  const int32_t minPassFrames_;
  std::unique_ptr<float[]> scratchBuffer_;
  StreamState state_;
  std::atomic<bool> playFailed_{false};
  std::string playError_;  // written by the thread before playFailed_
  std::thread thread_;
};

}  // namespace qm
