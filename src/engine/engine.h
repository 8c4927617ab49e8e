// The song engine: a loaded song image, its devices, the row clock and the
// mixer that renders blocks through the device graph.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dsp/lanes.h"
#include "dsp/rates.h"
#include "engine/device.h"
#include "engine/song_image.h"
#include "engine/zeroed_alloc.h"

namespace qm {

class RenderScheduler;

constexpr uint8_t kDefaultMasterVolume = 254;

// What the platform supplies to a load; both may be absent (no decoder: the
// samples decode to nothing; no bank: the granular kind is silent).
struct LoadOptions {
  SampleDecoder decodeSample = nullptr;
  std::span<const uint8_t> soundBank;  // must outlive the engine
};

// The whole state of a playing engine at a row boundary (before the next
// startRow): every device, the shared random state, the noise walk and the
// master table's position. Pattern rows and decoded samples are shared with
// the engine, delay lines are packed; see Device::clone.
struct EngineSnapshot {
  int32_t songRow = 0;
  std::vector<std::unique_ptr<Device>> devices;  // null where the slot has none
  uint32_t randomState = 0;
  int32_t noisePosition = 0;
  int32_t tempo = 0;
  int32_t rowsPerBeat = 0;
  int32_t samplesPerRow = 0;
  uint8_t masterVolume = 0;
  size_t bytes = 0;  // the memory it holds beyond what it shares
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads an image that stays alive and unchanged for the engine's lifetime
  // (its layout's master table and the devices' records view it in place). Builds
  // the tables, every device and the mix buffers. Fails only on an image
  // whose records do not fit it.
  bool load(std::span<const uint8_t> image, const LoadOptions& options, std::string* error);

  // Begins the next song row: device ticks, then the master row.
  void startRow();
  // Renders one block of 1..88200 frames into out (2 x frames floats); with
  // parallel false on the caller's thread alone, whatever setRenderThreads
  // says (the same bits either way).
  void mixBlock(float* out, int frames, bool parallel = true);

  // Renders on `threads` threads from now on (1: the plain order on the
  // caller's thread); the output is the same bit for bit. Kept across load.
  void setRenderThreads(int threads);
  int renderThreads() const { return renderThreads_; }
  // False when one thread renders: one was asked for, or the graph is one
  // only the plain order gets right (a device that sends to itself).
  bool rendersInParallel() const { return scheduler_ != nullptr; }

  // Starts and mixes `rows` whole rows and hands each row's 16-bit frames to
  // the sink in order; false from the sink stops the render (false then).
  // With more than one thread the next row may be rendering while the sink
  // runs; when renderRows returns, every row started has been mixed.
  using RowSink = std::function<bool(const int16_t* pcm, int frames)>;
  bool renderRows(int32_t rows, const RowSink& sink);

  // The 16-bit value of a mixed sample at a master volume.
  static int16_t pcmSample(float x, uint8_t masterVolume);
  int16_t sampleToPcm(float x) const;
  void blockToPcm(const float* in, int16_t* out, size_t count) const;

  int32_t samplesPerRow() const { return samplesPerRow_; }
  int32_t songRow() const { return songRow_; }
  int32_t songRows() const { return static_cast<int32_t>(layout_.songRows); }
  int32_t tempo() const { return tempo_; }
  int32_t rowsPerBeat() const { return rowsPerBeat_; }
  uint8_t masterVolume() const { return masterVolume_; }
  const SongLayout& layout() const { return layout_; }
  int deviceCount() const { return layout_.deviceCount; }
  Device* device(int index) { return devices_[static_cast<size_t>(index)].get(); }
  EngineContext& context() { return context_; }
  // The block a device left in its MixBuffer (first 2 x frames values) the
  // last time it rendered.
  const float* mixBuffer(int index) const { return mixBuffers_[static_cast<size_t>(index)].data(); }

  // The state as it stands; null when a device cannot be copied.
  std::unique_ptr<EngineSnapshot> snapshot() const;
  // Takes a snapshot's state. The snapshot may come from another engine whose
  // image differs from this one's only in pattern rows (the rows before the
  // snapshot's row then being the same, the result is exact). False, with
  // the engine unchanged, when the devices do not match.
  bool restore(const EngineSnapshot& snapshot);

  // A muted device still renders and sends, but what it sends is silence, so
  // the rest of the graph evolves exactly as in the full song.
  void setMuted(int index, bool muted);
  // Puts another device in a slot after loading (tests and the bench drive
  // the graph with devices of their own through this); returns the one it replaces.
  std::unique_ptr<Device> replaceDevice(int index, std::unique_ptr<Device> device);

 private:
  friend class RenderScheduler;
  // Whether device d renders in a block of the row the engine calls songRow.
  bool rendersAt(size_t d, int32_t songRow, bool hasInput) const;
  // The master row's part of startRow: volume, rows per beat, tempo, row count.
  void advanceMasterRow();

  std::span<const uint8_t> image_;
  SongLayout layout_;
  EngineContext context_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<int32_t> firstRow_;
  std::vector<int32_t> lastRow_;
  std::vector<Gate> gates_;
  std::vector<ZeroedArray<float>> mixBuffers_;
  // What a device's block took from the sends into it during this block.
  static constexpr int32_t kNoInput = 0;
  static constexpr int32_t kSilentInput = 1;   // only sends of silence: the block is not written
  static constexpr int32_t kWrittenInput = 2;  // a send wrote the block
  std::vector<int32_t> hasInput_;
  std::vector<uint8_t> muted_;

  int32_t songRow_ = 0;
  int32_t tempo_ = 0;
  int32_t rowsPerBeat_ = 0;
  int32_t samplesPerRow_ = 0;
  uint8_t masterVolume_ = kDefaultMasterVolume;

  int renderThreads_ = 1;
  std::unique_ptr<RenderScheduler> scheduler_;
};

// The header's tempo x rows per beat may be 0 in a malformed image; the check
// refuses it, and the engine then keeps rows of one frame rather than divide by 0.
inline int32_t rowLength(int32_t tempo, int32_t rowsPerBeat) {
  const int32_t beats = tempo * rowsPerBeat;
  return beats > 0 ? kFramesPerMinute / beats : 1;
}

// destination += source x gain, value by value, each sum rounded to float:
// how a send adds a device's block to its destination's.
inline void mixSend(float* destination, const float* source, double gain, size_t values) {
  size_t i = 0;
  for (; i + 2 <= values; i += 2)
    store2(destination + i, toFloat2(widen2(destination + i) + widen2(source + i) * gain));
  for (; i < values; ++i) destination[i] = toFloat(destination[i] + static_cast<double>(source[i]) * gain);
}

// mixSend into a block of +0 without clearing or reading it: the first send a
// block takes. The sums are the same, 0 + x turning a -0 product into +0.
inline void writeSend(float* destination, const float* source, double gain, size_t values) {
  size_t i = 0;
  for (; i + 2 <= values; i += 2) store2(destination + i, toFloat2(splat2(0.0) + widen2(source + i) * gain));
  for (; i < values; ++i) destination[i] = toFloat(0.0 + static_cast<double>(source[i]) * gain);
}

}  // namespace qm
