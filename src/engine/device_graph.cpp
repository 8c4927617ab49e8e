#include "engine/device_graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "dsp/lanes.h"
#include "dsp/math.h"
#include "dsp/rates.h"

namespace qm {

namespace {

// destination += source x gain, value by value, each sum rounded to float.
void mixSend(float* destination, const float* source, double gain, size_t values) {
  size_t i = 0;
  for (; i + 2 <= values; i += 2)
    store2(destination + i, toFloat2(widen2(destination + i) + widen2(source + i) * gain));
  for (; i < values; ++i) destination[i] = toFloat(destination[i] + static_cast<double>(source[i]) * gain);
}

// mixSend into a block of +0 without clearing or reading it: the first send a
// block takes. The sums are the same, 0 + x turning a -0 product into +0.
void writeSend(float* destination, const float* source, double gain, size_t values) {
  size_t i = 0;
  for (; i + 2 <= values; i += 2) store2(destination + i, toFloat2(splat2(0.0) + widen2(source + i) * gain));
  for (; i < values; ++i) destination[i] = toFloat(0.0 + static_cast<double>(source[i]) * gain);
}

}  // namespace

void DeviceGraph::load(const SongLayout& layout, std::span<const uint8_t> image, EngineContext* context) {
  const size_t n = static_cast<size_t>(layout.deviceCount);
  devices_.clear();
  devices_.resize(n);
  gates_.assign(n, Gate::Input);
  firstRow_.assign(n, 0);
  lastRow_.assign(n, 0);
  for (const DeviceRecord& r : layout.devices) {
    const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(r.kind));
    const size_t d = static_cast<size_t>(r.index);
    gates_[d] = kind.gate;
    if (!kind.hasDevice()) continue;
    firstRow_[d] = r.firstRow;
    lastRow_[d] = r.lastRow;
    const DeviceInit init = deviceInit(context, static_cast<uint8_t>(r.kind), r.rowCount, r.voices,
                                       image.subspan(r.dataOffset, r.length - kRecordHeaderSize));
    devices_[d] = kind.make(init);
  }
  renderOrder_ = layout.renderOrder;

  // A send from or to a device outside the graph reaches nothing.
  sends_.clear();
  firstSend_.assign(n + 1, 0);
  for (size_t d = 0; d < n; ++d) {
    firstSend_[d] = sends_.size();
    for (const SendRecord& send : layout.sends)
      if (send.source == d && send.destination < n) sends_.push_back({send.destination, toFloat(send.amount / 255.0)});
  }
  firstSend_[n] = sends_.size();

  mixBuffers_.clear();
  mixBuffers_.resize(n);
  for (auto& buffer : mixBuffers_) buffer.allocate(2 * static_cast<size_t>(kMaxBlockFrames));
  muted_.assign(n, 0);
  inputs_.assign(n, BlockInput::kNone);
}

std::unique_ptr<Device> DeviceGraph::replaceDevice(int d, std::unique_ptr<Device> device) {
  return std::exchange(devices_[static_cast<size_t>(d)], std::move(device));
}

std::span<const DeviceGraph::Send> DeviceGraph::sendsFrom(int d) const {
  const size_t first = firstSend_[static_cast<size_t>(d)], end = firstSend_[static_cast<size_t>(d) + 1];
  return std::span<const Send>(sends_).subspan(first, end - first);
}

void DeviceGraph::setMuted(int d, bool muted) {
  if (d >= 0 && static_cast<size_t>(d) < muted_.size()) muted_[static_cast<size_t>(d)] = muted ? 1 : 0;
}

void DeviceGraph::setMetering(bool on) { peaks_.assign(on ? devices_.size() : 0, 0.0f); }

void DeviceGraph::takePeaks(float* out, size_t count) {
  for (size_t d = 0; d < count; ++d) {
    out[d] = d < peaks_.size() ? peaks_[d] : 0.0f;
    if (d < peaks_.size()) peaks_[d] = 0.0f;
  }
}

void DeviceGraph::tick() {
  for (auto& d : devices_)
    if (d) d->tick();
}

bool DeviceGraph::rendersAt(size_t d, int32_t songRow, bool hasInput) const {
  if (gates_[d] == Gate::Window) return hasInput || (firstRow_[d] <= songRow && songRow <= lastRow_[d]);
  if (gates_[d] == Gate::Always) return true;
  return hasInput;
}

BlockOutput DeviceGraph::renderBlock(size_t d, int32_t songRow, BlockInput& input, float* block, int frames) {
  if (!rendersAt(d, songRow, input != BlockInput::kNone)) return BlockOutput::kNothing;
  const size_t values = 2 * static_cast<size_t>(frames);
  // A block is cleared only where it is read without a send having written
  // it: the first send writes it whole.
  if (input != BlockInput::kWritten) std::memset(block, 0, values * sizeof(float));
  // What it renders is in the block now: a send to itself adds to it.
  input = BlockInput::kWritten;
  if (devices_[d]->render(block, frames) == 0) return BlockOutput::kNothing;
  // A muted device's block is silence, so the rest of the graph evolves
  // exactly as in the full song.
  if (muted_[d]) std::memset(block, 0, values * sizeof(float));
  if (isSilence(block, static_cast<int>(values))) return BlockOutput::kSilence;
  // Each device's own slot: the scheduler renders a device on one thread at a time.
  if (!peaks_.empty()) {
    float peak = peaks_[d];
    for (size_t i = 0; i < values; ++i) peak = std::max(peak, std::fabs(block[i]));
    peaks_[d] = peak;
  }
  return BlockOutput::kSound;
}

void DeviceGraph::addSend(BlockInput& input, float* destination, const float* source, BlockOutput sent, double gain,
                          size_t values) {
  // A block of +0 adds nothing: the sums a send adds to start from +0, and a
  // sum of floats in round to nearest is never -0, so adding +0 or -0 leaves
  // every value as it is. The destination still has input.
  if (sent == BlockOutput::kNothing) return;
  if (sent == BlockOutput::kSilence) {
    if (input == BlockInput::kNone) input = BlockInput::kSilent;
    return;
  }
  if (input == BlockInput::kWritten)
    mixSend(destination, source, gain, values);
  else
    writeSend(destination, source, gain, values);
  input = BlockInput::kWritten;
}

void DeviceGraph::mixBlock(float* out, int frames, int32_t songRow) {
  const size_t n = devices_.size();
  const size_t values = 2 * static_cast<size_t>(frames);
  std::fill(inputs_.begin(), inputs_.end(), BlockInput::kNone);
  for (size_t pos = 0; pos + 1 < renderOrder_.size(); ++pos) {
    const size_t d = renderOrder_[pos];
    if (d >= n || !devices_[d]) continue;
    float* block = mixBuffers_[d].data();
    const BlockOutput sent = renderBlock(d, songRow, inputs_[d], block, frames);
    if (sent == BlockOutput::kNothing) continue;
    // In the send table's order: every sum rounds as the threads round it.
    for (const Send& send : sendsFrom(static_cast<int>(d)))
      addSend(inputs_[static_cast<size_t>(send.destination)], mixBuffers_[static_cast<size_t>(send.destination)].data(),
              block, sent, send.gain, values);
  }
  if (n > 0 && inputs_[0] == BlockInput::kWritten)
    std::memcpy(out, mixBuffers_[0].data(), values * sizeof(float));
  else
    std::memset(out, 0, values * sizeof(float));
}

}  // namespace qm
