// The composer's playback path: whole rows, rendered ahead by a producer as a
// render writes them, wait in a queue; a streaming thread copies them into the
// audio ring a short lead ahead of the play cursor. What the device plays is
// therefore exactly the rendered rows, in order, with no gap while the
// producer keeps up; the player's own Streamer (rows cut to the ring's free
// space, two seconds behind the cursor) is a different path and stays as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/rates.h"
#include "output/audio_ring.h"

namespace qm {

// How far ahead of the play cursor the ring is kept filled: the latency
// between a queued row and hearing it.
constexpr int32_t kLiveLeadFrames = 8820;  // 200 ms
// Ahead of the written frames the ring is kept silent, so a cursor that
// overtakes a late producer plays silence rather than a stale pass of the ring.
constexpr int32_t kLiveGuardFrames = 22050;  // 500 ms
// The queue holds this much rendered audio beyond what is in the ring.
constexpr int32_t kLiveQueueFrames = 4 * kSampleRate;
// Rows remembered for the position display: far more than fit in the lead.
constexpr int32_t kLiveMarkCount = 4096;

// Where a row sits in the song: its index and its first frame counted from the
// song's row 0 (so a display can show the song's time).
struct RowPosition {
  int32_t row = -1;
  int64_t songFrame = 0;
  int32_t fullScaleSamples = 0;  // of the row's samples, those at full scale (a clipping mix)
};

// What the play cursor is on: the row, and the frames of it already played.
struct PlayingPosition {
  RowPosition at;
  int32_t frameInRow = 0;
  bool valid = false;
};

class RowStream {
 public:
  explicit RowStream(AudioRing& ring, int32_t queueFrames = kLiveQueueFrames);
  ~RowStream();  // stops the thread if it still runs
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // Producer side (any one thread). Queues a whole row; false when it does
  // not fit now (the caller waits and tries again). A row longer than the
  // whole queue is taken in pieces that still keep its order.
  bool push(const RowPosition& position, const int16_t* pcm, int32_t frames);
  // Frames queued and not yet copied into the ring.
  int32_t queuedFrames();
  // Removes the queued rows from the first one of `row` the ring has not
  // begun on (a loop queues a row more than once), so that another song can
  // go on from there; false, with nothing removed, when no such row is queued
  // or fewer than `keepFrames` are queued ahead of it.
  bool dropFrom(int32_t row, int32_t keepFrames = 0);
  // The frames queued ahead of the first row of that index not yet begun; -1
  // when there is none.
  int32_t queuedBefore(int32_t row);

  // The streaming thread: waits until `prefillFrames` are queued (or a stop),
  // writes them ahead of the cursor, starts the device, then keeps the lead.
  void start(int32_t prefillFrames, bool (*raisePriority)(std::thread&) = nullptr);
  void stop();
  bool playFailed() const { return playFailed_.load(); }
  std::string playError() const { return playFailed() ? playError_ : std::string(); }
  bool devicePlaying() const { return playing_.load(); }

  // The row under the play cursor (main thread).
  PlayingPosition playing();
  // Frames the cursor found nothing queued for once the first row had come
  // (heard as silence).
  int64_t underrunFrames() const { return underrunFrames_.load(); }

  // One pass of the streaming thread; public for tests that drive the ring.
  void pass();

 private:
  struct Mark {
    RowPosition position;
    int32_t frames = 0;
    int64_t ringFrame = 0;  // the absolute ring frame of the row's first frame; -1 until it starts
  };

  void threadBody(int32_t prefillFrames);
  // Copies queued frames into the ring until `frames` are ahead of the cursor
  // and silences the guard beyond. Before the device plays its cursor stands
  // still and the first frames go right at it.
  void fill(int32_t frames, bool devicePlaying);
  int32_t popLocked(int16_t* out, int32_t frames);
  void writeRing(int64_t at, const int16_t* pcm, int32_t frames);
  void silenceRing(int64_t from, int64_t to);

  AudioRing& ring_;
  std::mutex mutex_;
  // Queued audio, a circle of frames; rows as marks in a circle of their own.
  std::vector<int16_t> queue_;
  int32_t queueFrames_;
  int64_t queueRead_ = 0;   // frames ever popped
  int64_t queueWrite_ = 0;  // frames ever pushed
  std::vector<Mark> marks_;
  int64_t marksWritten_ = 0;  // marks ever pushed
  int64_t currentMark_ = -1;  // the mark being popped, -1 before the first
  int32_t currentLeft_ = 0;   // its frames not yet popped

  // Ring positions as absolute frame counts (the cursor's turns unwrapped).
  int32_t lastCursor_ = 0;
  int64_t cursor_ = 0;
  int64_t written_ = 0;   // frames up to here hold queued audio or silence
  int64_t silenced_ = 0;  // and up to here silence at least
  std::atomic<int64_t> cursorShared_{0};  // cursor_ for the main thread
  std::atomic<int64_t> underrunFrames_{0};
  std::vector<int16_t> scratch_;

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> playFailed_{false};
  std::string playError_;
  std::thread thread_;
};

}  // namespace qm
