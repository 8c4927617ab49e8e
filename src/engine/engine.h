// The song engine: a loaded song image, its devices, the row clock and the
// mixer that renders blocks through the device graph.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dsp/rates.h"
#include "engine/device.h"
#include "engine/device_graph.h"
#include "engine/song_image.h"

namespace qm {

class RenderScheduler;

// What the platform supplies to a load; both may be absent (no decoder: the
// samples decode to nothing; no bank: the granular kind is silent).
struct LoadOptions {
  SampleDecoder decodeSample = nullptr;
  std::span<const uint8_t> soundBank;  // must outlive the engine
};

// The whole state of a playing engine at a row boundary (before the next
// startRow): every device, the shared random state, the noise walk and the
// master table's position. Pattern rows and decoded samples are shared with
// the engine; each device's state is a PackedState of its bytes, zero runs
// left out (see Device::clone).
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
  using RowSink = qm::RowSink;
  bool renderRows(int32_t rows, const RowSink& sink);

  // The 16-bit value of a mixed sample at a master volume.
  static int16_t pcmSample(float x, uint8_t masterVolume);
  int16_t sampleToPcm(float x) const;
  void blockToPcm(const float* in, int16_t* out, size_t count) const;

  int32_t samplesPerRow() const { return clock_.samplesPerRow; }
  int32_t songRow() const { return clock_.songRow; }
  int32_t songRows() const { return static_cast<int32_t>(layout_.songRows); }
  int32_t tempo() const { return clock_.state.tempo; }
  int32_t rowsPerBeat() const { return clock_.state.rowsPerBeat; }
  uint8_t masterVolume() const { return clock_.state.volume; }
  const SongLayout& layout() const { return layout_; }
  int deviceCount() const { return layout_.deviceCount; }
  Device* device(int index) { return graph_.device(index); }
  const Device* device(int index) const { return graph_.device(index); }
  EngineContext& context() { return context_; }
  // The block a device left in its MixBuffer (first 2 x frames values) the
  // last time it rendered.
  const float* mixBuffer(int index) const { return graph_.mixBuffer(index); }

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
  // Level meters per device (see DeviceGraph::setMetering).
  void setMetering(bool on) { graph_.setMetering(on); }
  void takePeaks(float* out, size_t count) { graph_.takePeaks(out, count); }
  // Puts another device in a slot after loading (tests and the bench drive
  // the graph with devices of their own through this); returns the one it replaces.
  std::unique_ptr<Device> replaceDevice(int index, std::unique_ptr<Device> device);

 private:
  std::span<const uint8_t> image_;
  SongLayout layout_;
  EngineContext context_;
  DeviceGraph graph_;
  MasterCursor clock_;

  int renderThreads_ = 1;
  std::unique_ptr<RenderScheduler> scheduler_;
};

}  // namespace qm
