// The device graph of a loaded song: its devices, when each renders, the
// sends between their blocks, and the one rule by which a block is mixed.
// The plain order (mixBlock) runs the rule device after device on the
// caller's thread; the render scheduler runs the same two steps, renderBlock
// and addSend, as tasks on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/device.h"
#include "engine/song_image.h"
#include "engine/zeroed_alloc.h"

namespace qm {

// Takes each row's 16-bit frames in order; false stops the render.
using RowSink = std::function<bool(const int16_t* pcm, int frames)>;

// What a device's block took from the sends into it during this block.
enum class BlockInput : uint8_t {
  kNone,
  kSilent,   // only sends of silence: the block is not written
  kWritten,  // a send wrote the block
};

// What a device's block has to pass on to its sends.
enum class BlockOutput : uint8_t {
  kNothing,  // it did not render, or rendered nothing to pass on
  kSilence,  // every value +0
  kSound,
};

class DeviceGraph {
 public:
  struct Send {
    int destination;
    double gain;  // the amount / 255, rounded to float
  };

  DeviceGraph() = default;
  DeviceGraph(const DeviceGraph&) = delete;
  DeviceGraph& operator=(const DeviceGraph&) = delete;

  // Makes the layout's devices in index order (their constructors draw from
  // the context in that order), with their gates, sends and mix buffers;
  // every device unmuted. `image` holds the bytes the records view.
  void load(const SongLayout& layout, std::span<const uint8_t> image, EngineContext* context);

  int size() const { return static_cast<int>(devices_.size()); }
  Device* device(int d) const { return devices_[static_cast<size_t>(d)].get(); }
  std::unique_ptr<Device> replaceDevice(int d, std::unique_ptr<Device> device);
  // The order the plain mixer renders in: device indices as the image stores them.
  std::span<const uint8_t> renderOrder() const { return renderOrder_; }
  // Device d's sends to devices of the graph, in the send table's order.
  std::span<const Send> sendsFrom(int d) const;
  float* mixBuffer(int d) { return mixBuffers_[static_cast<size_t>(d)].data(); }
  const float* mixBuffer(int d) const { return mixBuffers_[static_cast<size_t>(d)].data(); }
  void setMuted(int d, bool muted);
  // Level meters: while on, each device's loudest output value (absolute)
  // since the last take, for an editor's lanes. Reading the blocks only,
  // they change no sample.
  void setMetering(bool on);
  // Copies the peaks of the first `count` devices to `out` and starts again.
  void takePeaks(float* out, size_t count);
  // Applies the next pattern row of every device.
  void tick();

  // Device d's part of a block whose sends into it are gathered in `block`
  // (with `input` their account): the gate, clearing a block no send wrote,
  // the render, the mute, the silence test. Touches device d, `block` and
  // the streams d draws from alone, so the scheduler runs it for several
  // devices at once.
  BlockOutput renderBlock(size_t d, int32_t songRow, BlockInput& input, float* block, int frames);
  // Adds a send of what a source block passed on to its destination's block
  // (`input` the destination's account): the first send writes the block
  // whole, the later ones add to it; silence adds nothing but counts.
  static void addSend(BlockInput& input, float* destination, const float* source, BlockOutput sent, double gain,
                      size_t values);

  // One block of every device in the plain order, on the caller's thread,
  // into the mix buffers; `out` (2 x frames) takes the master's block.
  void mixBlock(float* out, int frames, int32_t songRow);

 private:
  // The gate: whether device d renders in a block of song row `songRow`
  // (rows started so far), given whether a send brought it input.
  bool rendersAt(size_t d, int32_t songRow, bool hasInput) const;

  std::vector<std::unique_ptr<Device>> devices_;  // null where a kind has none
  std::vector<Gate> gates_;
  std::vector<int32_t> firstRow_;  // the window gate's rows
  std::vector<int32_t> lastRow_;
  std::vector<uint8_t> renderOrder_;
  std::vector<Send> sends_;        // by source, each source's in the table's order
  std::vector<size_t> firstSend_;  // per device, and one past the last
  std::vector<ZeroedArray<float>> mixBuffers_;
  std::vector<uint8_t> muted_;
  std::vector<float> peaks_;  // per device while metering, else empty
  std::vector<BlockInput> inputs_;  // the plain order's accounts, per device
};

}  // namespace qm
