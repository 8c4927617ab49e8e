#include "engine/engine.h"

#include <cmath>
#include <cstring>
#include <typeinfo>

#include "engine/render_scheduler.h"

namespace qm {

namespace {
// Blocks shorter than this (real time's passes) cost more to hand out to
// threads than they take to render; they stay on the caller's thread.
constexpr int kParallelBlockFrames = 1024;
}  // namespace

Engine::Engine() = default;
Engine::~Engine() = default;

bool Engine::load(std::span<const uint8_t> image, const LoadOptions& options, std::string* error) {
  ImageError walkError;
  if (!walkImage(image, &layout_, &walkError)) {
    if (error) *error = "byte " + std::to_string(walkError.offset) + ": " + walkError.message;
    return false;
  }
  image_ = image;
  context_.decodeSample = options.decodeSample;
  context_.soundBank = options.soundBank;

  // The order is part of the output: the noise wave table draws first.
  context_.waves.build(context_.random);
  context_.curves.build();
  context_.noise.build(context_.random);

  tempo_ = layout_.tempo;
  rowsPerBeat_ = layout_.rowsPerBeat;
  samplesPerRow_ = rowFrames(tempo_, rowsPerBeat_);

  const size_t n = static_cast<size_t>(layout_.deviceCount);
  devices_.clear();
  devices_.resize(n);
  firstRow_.assign(n, 0);
  lastRow_.assign(n, 0);

  gates_.assign(n, Gate::Input);
  for (const DeviceRecord& r : layout_.devices) {
    const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(r.kind));
    gates_[static_cast<size_t>(r.index)] = kind.gate;
    if (!kind.hasDevice()) continue;
    firstRow_[static_cast<size_t>(r.index)] = r.firstRow;
    lastRow_[static_cast<size_t>(r.index)] = r.lastRow;
    const DeviceInit init = deviceInit(&context_, static_cast<uint8_t>(r.kind), r.rowCount, r.voices,
                                       image.subspan(r.dataOffset, r.length - kRecordHeaderSize));
    devices_[static_cast<size_t>(r.index)] = kind.make(init);
  }

  mixBuffers_.clear();
  mixBuffers_.resize(n);
  for (auto& buffer : mixBuffers_) buffer.allocate(2 * static_cast<size_t>(kMaxBlockFrames));
  hasInput_.assign(n, 0);
  muted_.assign(n, 0);
  songRow_ = 0;
  masterVolume_ = kDefaultMasterVolume;
  setRenderThreads(renderThreads_);
  return true;
}

void Engine::setRenderThreads(int threads) {
  renderThreads_ = threads < 1 ? 1 : threads;
  scheduler_.reset();
  if (renderThreads_ > 1 && !devices_.empty()) {
    scheduler_ = std::make_unique<RenderScheduler>(*this, renderThreads_);
    if (!scheduler_->usable()) scheduler_.reset();
  }
}

std::unique_ptr<Device> Engine::replaceDevice(int index, std::unique_ptr<Device> device) {
  std::unique_ptr<Device> old = std::exchange(devices_[static_cast<size_t>(index)], std::move(device));
  if (scheduler_) setRenderThreads(renderThreads_);  // the graph's tasks follow the slots
  return old;
}

bool Engine::renderRows(int32_t rows, const RowSink& sink) {
  if (scheduler_) return scheduler_->renderRows(rows, sink);
  std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
  std::vector<int16_t> pcm(2 * static_cast<size_t>(kMaxBlockFrames));
  for (int32_t r = 0; r < rows; ++r) {
    startRow();
    const int32_t frames = samplesPerRow();
    mixBlock(block.data(), frames);
    blockToPcm(block.data(), pcm.data(), 2 * static_cast<size_t>(frames));
    if (!sink(pcm.data(), frames)) return false;
  }
  return true;
}

void Engine::setMuted(int index, bool muted) {
  if (index >= 0 && static_cast<size_t>(index) < muted_.size()) muted_[static_cast<size_t>(index)] = muted ? 1 : 0;
}

void Engine::startRow() {
  for (auto& d : devices_)
    if (d) d->tick();
  advanceMasterRow();
}

void Engine::advanceMasterRow() {
  const MasterTable& master = layout_.master;
  if (songRow_ < master.rows) {
    const size_t r = static_cast<size_t>(songRow_);
    if (master.volume[r] != 0xFF) masterVolume_ = master.volume[r];
    if (master.rowsPerBeat[r] != 0xFF) rowsPerBeat_ = master.rowsPerBeat[r];
    if (master.tempo[r] != 0xFF) tempo_ = master.tempo[r];
    samplesPerRow_ = rowFrames(tempo_, rowsPerBeat_);
  }
  ++songRow_;
}

bool Engine::rendersAt(size_t d, int32_t songRow, bool hasInput) const {
  if (gates_[d] == Gate::Window) return hasInput || (firstRow_[d] <= songRow && songRow <= lastRow_[d]);
  if (gates_[d] == Gate::Always) return true;
  return hasInput;
}

void Engine::mixBlock(float* out, int frames, bool parallel) {
  if (parallel && scheduler_ && frames >= kParallelBlockFrames && frames <= scheduler_->capacityFrames()) {
    scheduler_->mixBlock(out, frames);
    return;
  }
  const size_t n = static_cast<size_t>(layout_.deviceCount);
  const size_t values = 2 * static_cast<size_t>(frames);
  // A block is cleared only where it is read without a send having written
  // it: the first send writes it whole.
  std::fill(hasInput_.begin(), hasInput_.end(), kNoInput);
  for (size_t pos = 0; pos + 1 < n; ++pos) {
    const size_t d = layout_.renderOrder[pos];
    if (d >= n) continue;
    Device* device = devices_[d].get();
    if (!device) continue;
    if (!rendersAt(d, songRow_, hasInput_[d] != kNoInput)) continue;

    float* source = mixBuffers_[d].data();
    if (hasInput_[d] != kWrittenInput) std::memset(source, 0, values * sizeof(float));
    // What it renders is in the block now: a send to itself adds to it.
    hasInput_[d] = kWrittenInput;
    if (device->render(source, frames, 1.0f) == 0) continue;
    if (muted_[d]) std::memset(source, 0, values * sizeof(float));

    // A block of +0 adds nothing: the sums a send adds to start from +0, and
    // a sum of floats in round to nearest is never -0, so adding +0 or -0
    // leaves every value as it is. The destination still has input.
    const bool silent = isSilence(source, static_cast<int>(values));
    for (const SendRecord& send : layout_.sends) {
      if (send.source != d || send.destination >= n) continue;
      int32_t& state = hasInput_[send.destination];
      if (silent) {
        if (state == kNoInput) state = kSilentInput;
        continue;
      }
      float* destination = mixBuffers_[send.destination].data();
      const double gain = toFloat(send.amount / 255.0);
      if (state == kWrittenInput)
        mixSend(destination, source, gain, values);
      else
        writeSend(destination, source, gain, values);
      state = kWrittenInput;
    }
  }
  if (hasInput_[0] == kWrittenInput)
    std::memcpy(out, mixBuffers_[0].data(), values * sizeof(float));
  else
    std::memset(out, 0, values * sizeof(float));
}

std::unique_ptr<EngineSnapshot> Engine::snapshot() const {
  auto s = std::make_unique<EngineSnapshot>();
  size_t& tally = packedBytesTally();
  const size_t packedBefore = tally;
  s->bytes = sizeof(EngineSnapshot);
  s->devices.resize(devices_.size());
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (!devices_[i]) continue;
    s->devices[i] = devices_[i]->clone();
    if (!s->devices[i]) return nullptr;
  }
  s->bytes += tally - packedBefore;
  s->songRow = songRow_;
  s->randomState = context_.random.state;
  s->noisePosition = context_.noise.position;
  s->tempo = tempo_;
  s->rowsPerBeat = rowsPerBeat_;
  s->samplesPerRow = samplesPerRow_;
  s->masterVolume = masterVolume_;
  return s;
}

bool Engine::restore(const EngineSnapshot& s) {
  if (s.devices.size() != devices_.size()) return false;
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (!devices_[i] != !s.devices[i]) return false;
    if (!devices_[i]) continue;
    const Device& live = *devices_[i];
    const Device& saved = *s.devices[i];
    if (typeid(live) != typeid(saved)) return false;
  }
  for (size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i]) devices_[i]->restore(*s.devices[i]);
  songRow_ = s.songRow;
  context_.random.state = s.randomState;
  context_.noise.position = s.noisePosition;
  tempo_ = s.tempo;
  rowsPerBeat_ = s.rowsPerBeat;
  samplesPerRow_ = s.samplesPerRow;
  masterVolume_ = s.masterVolume;
  return true;
}

int16_t Engine::sampleToPcm(float x) const { return pcmSample(x, masterVolume_); }

int16_t Engine::pcmSample(float x, uint8_t masterVolume) {
  if (std::isnan(x)) return 0;
  const double v = std::nearbyint(static_cast<double>(masterVolume) * x * 127.0);
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

void Engine::blockToPcm(const float* in, int16_t* out, size_t count) const {
  for (size_t i = 0; i < count; ++i) out[i] = sampleToPcm(in[i]);
}

}  // namespace qm
