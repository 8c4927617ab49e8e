/*
 * Loads a song image into a layout, shared tables and a device graph, then renders it row by row.
 * startRow ticks the devices and advances the master cursor. mixBlock renders through the
 * scheduler or the plain graph, and renderRows turns rows into 16-bit frames for a sink.
 * setRenderThreads rebuilds the scheduler from the current graph, so load and replaceDevice call
 * it again. snapshot and restore copy every device's state together with the clock, random and
 * noise fields.
 */
#include "engine/engine.h"

#include <cmath>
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
    // The message gives the byte offset where the walk failed, as "byte N: message".
    if (error) *error = "byte " + std::to_string(walkError.offset) + ": " + walkError.message;
    return false;
  }
  // The image and options are stored only after the walk succeeds, so a failed load leaves them as
  // they were.
  image_ = image;
  context_.decodeSample = options.decodeSample;
  context_.soundBank = options.soundBank;

  // The order is part of the output: the noise wave table draws first.
  context_.waves.build(context_.random);
  context_.curves.build();
  context_.noise.build(context_.random);

  // The clock starts from the layout's first row.
  clock_ = MasterCursor::start(layout_);
  graph_.load(layout_, image, &context_);
  // Builds a scheduler for the new graph using the thread count already set.
  setRenderThreads(renderThreads_);
  return true;
}

void Engine::setRenderThreads(int threads) {
  // Any count below 1 is treated as 1.
  renderThreads_ = threads < 1 ? 1 : threads;
  scheduler_.reset();
  if (renderThreads_ > 1 && graph_.size() > 0) {
    // Any row of the song may come to the scheduler (a restore goes back).
    scheduler_ = std::make_unique<RenderScheduler>(graph_, MasterCursor::start(layout_), renderThreads_);
    // The scheduler turns down graphs it cannot render exactly (a self-send, or rows longer than
    // kMaxBlockFrames); rendering then stays on one thread.
    if (!scheduler_->usable()) scheduler_.reset();
  }
}

std::unique_ptr<Device> Engine::replaceDevice(int index, std::unique_ptr<Device> device) {
  std::unique_ptr<Device> old = graph_.replaceDevice(index, std::move(device));
  if (scheduler_) setRenderThreads(renderThreads_);  // the graph's tasks follow the slots
  return old;
}

bool Engine::renderRows(int32_t rows, const RowSink& sink) {
  // The PCM buffer is sized for the longest block either path hands to the sink: the scheduler's
  // capacity or kMaxBlockFrames.
  std::vector<int16_t> pcm(2 * static_cast<size_t>(scheduler_ ? scheduler_->capacityFrames() : kMaxBlockFrames));
  // Volume comes in per row, because the scheduler reads it when a row is launched, which may be a
  // row ahead of the sink.
  auto toPcm = [&](const float* block, int frames, uint8_t volume) {
    for (size_t i = 0; i < 2 * static_cast<size_t>(frames); ++i) pcm[i] = pcmSample(block[i], volume);
    return sink(pcm.data(), frames);
  };
  // The scheduler advances the clock and ticks the devices inside its own row tasks, so startRow
  // is not called on this path.
  if (scheduler_) return scheduler_->renderRows(rows, clock_, toPcm);
  std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
  for (int32_t r = 0; r < rows; ++r) {
    startRow();
    const int32_t frames = samplesPerRow();
    mixBlock(block.data(), frames);
    // masterVolume is read after startRow, so each row uses the volume its own master row set.
    if (!toPcm(block.data(), frames, masterVolume())) return false;
  }
  return true;
}

void Engine::setMuted(int index, bool muted) { graph_.setMuted(index, muted); }

void Engine::startRow() {
  graph_.tick();
  clock_.advance();
}

void Engine::mixBlock(float* out, int frames, bool parallel) {
  // Short blocks, and blocks too large for the scheduler's buffers, go through the graph directly.
  if (parallel && scheduler_ && frames >= kParallelBlockFrames && frames <= scheduler_->capacityFrames())
    scheduler_->mixBlock(out, frames, clock_.songRow);
  else
    graph_.mixBlock(out, frames, clock_.songRow);
}

std::unique_ptr<EngineSnapshot> Engine::snapshot() const {
  auto s = std::make_unique<EngineSnapshot>();
  // The tally grows by the bytes each clone packs; the difference across the loop is what this
  // snapshot holds.
  size_t& tally = packedBytesTally();
  const size_t packedBefore = tally;
  s->bytes = sizeof(EngineSnapshot);
  s->devices.resize(static_cast<size_t>(graph_.size()));
  for (int i = 0; i < graph_.size(); ++i) {
    const Device* device = graph_.device(i);
    if (!device) continue;
    s->devices[static_cast<size_t>(i)] = device->clone();
    // One device that cannot be copied makes the whole snapshot null.
    if (!s->devices[static_cast<size_t>(i)]) return nullptr;
  }
  s->bytes += tally - packedBefore;
  s->songRow = clock_.songRow;
  s->randomState = context_.random.state;
  s->noisePosition = context_.noise.position;
  s->tempo = clock_.state.tempo;
  s->rowsPerBeat = clock_.state.rowsPerBeat;
  s->samplesPerRow = clock_.samplesPerRow;
  s->masterVolume = clock_.state.volume;
  return s;
}

bool Engine::restore(const EngineSnapshot& s) {
  // Every check runs before any state changes, so a mismatch leaves the engine untouched.
  if (s.devices.size() != static_cast<size_t>(graph_.size())) return false;
  for (int i = 0; i < graph_.size(); ++i) {
    // A slot must be empty in both or filled in both.
    if (!graph_.device(i) != !s.devices[static_cast<size_t>(i)]) return false;
    if (!graph_.device(i)) continue;
    const Device& live = *graph_.device(i);
    const Device& saved = *s.devices[static_cast<size_t>(i)];
    // The saved state must describe the live device's exact dynamic type.
    if (typeid(live) != saved.stateType()) return false;
  }
  for (int i = 0; i < graph_.size(); ++i)
    if (Device* device = graph_.device(i)) device->restore(*s.devices[static_cast<size_t>(i)]);
  clock_.songRow = s.songRow;
  context_.random.state = s.randomState;
  context_.noise.position = s.noisePosition;
  clock_.state.tempo = s.tempo;
  clock_.state.rowsPerBeat = s.rowsPerBeat;
  clock_.samplesPerRow = s.samplesPerRow;
  clock_.state.volume = s.masterVolume;
  return true;
}

int16_t Engine::sampleToPcm(float x) const { return pcmSample(x, clock_.state.volume); }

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
