// Kind 23: granular sound-bank sampler.
#include "devices/instruments/granular_sampler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "dsp/lanes.h"
#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr int kUnityNote = 65;
constexpr uint8_t kRelease = 255;
constexpr uint8_t kKeep = 0;  // a note byte of 0 leaves the pending note as it is

// What a voice makes of the parameter bytes.
// Frames between grain starts: 1 to 87 854.
int32_t spawnFrames(uint8_t p) { return roundToInt(p / 255.0 * 88199.0 + 1.0); }
// p / 255 of a whole, in that order of operations.
double shareOf(double whole, uint8_t p) { return whole * p / 255.0; }
// Width of the start positions' spread, in samples of the wave.
float spraySamples(uint8_t p) { return toFloat(p / 255.0 * kSampleRateD); }
float unitShare(uint8_t p) { return toFloat(p / 255.0); }
// Width of the grains' step spread, in samples per frame.
float pitchSpray(uint8_t p) { return toFloat(p / 255.0 * 0.1); }
// Curve time of a parameter byte: (P / 255)^4 of 441 000 frames, at least 1.
uint32_t curveTime(uint8_t p) {
  return static_cast<uint32_t>(roundToInt(static_cast<double>(powF(toFloat(p / 255.0), 4.0f)) * 440999.0 + 1.0));
}
}  // namespace

GranularSampler::GranularSampler(const DeviceInit& init) : frequencies(buildNoteFrequencyTable()) {
  random_ = &init.context->random;
  const GranularBlock block = readGranularBlock({init.data, init.size});
  loopMode = block.loopMode();
  forwardOnly = block.forwardOnly() ? 1 : 0;
  rootKey = block.rootKey;
  bankOffset = block.bankOffset;
  loopStart = block.loopStart;
  loopEnd = block.loopEnd;
  loadBankWaveform(init.context->soundBank, bankOffset);
  copyRows(init);
  channelCount = std::clamp(init.voices, 0, kMaxChannels);
}

// At the offset stand a 32-bit byte count and that many bytes of 16-bit mono
// samples; bytes past the end of the bank read as zero. A waveform that the
// grains could not read safely (too short, too long for float positions, or
// a loop that does not lie inside it) is treated as absent.
bool GranularSampler::loadBankWaveform(std::span<const uint8_t> bank, uint32_t offset) {
  if (bank.empty()) return false;
  auto copyFrom = [&](uint64_t at, uint8_t* out, size_t count) {
    std::memset(out, 0, count);
    if (at < bank.size()) std::memcpy(out, bank.data() + at, std::min<uint64_t>(count, bank.size() - at));
  };
  uint8_t countBytes[4];
  copyFrom(offset, countBytes, 4);
  const uint32_t length = readU32(countBytes) >> 1;
  if (length < 2 || length > kMaxWaveformLength) return false;
  if ((loopMode == 1 || loopMode == 2) && !(loopStart < loopEnd && loopEnd <= length - 2)) return false;
  if (!waveform.allocate(length)) return false;
  const uint64_t first = static_cast<uint64_t>(offset) + 4;
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t at = first + 2 * static_cast<uint64_t>(i);
    if (at >= bank.size()) break;  // the rest stays zero
    if (at + 1 == bank.size()) {
      waveform[i] = static_cast<int16_t>(bank[at]);  // a lone last byte fills the low half
      break;
    }
    waveform[i] = static_cast<int16_t>(readU16(bank.data() + at));
  }
  waveformLength = length;
  return true;
}

void GranularSampler::updateVoiceParameters(GrainVoice& v) const {
  const uint8_t* P = params;
  v.spawnInterval = spawnFrames(P[0]);
  v.grainStart = roundToInt(shareOf(waveformLength - 3u, P[1]) + 1.0);  // unsigned subtraction
  v.positionSpray = spraySamples(P[2]);
  v.panCenter = unitShare(P[3]);
  v.panSpread = unitShare(P[4]);
  v.amplitudeSpray = unitShare(P[5]);
  v.pitchSpray = pitchSpray(P[6]);
  v.grainEnvelope.attack = curveTime(P[7]);
  v.grainEnvelope.decay = curveTime(P[8]);
  v.grainEnvelope.level = unitShare(P[9]);
  v.grainEnvelope.sustain = curveTime(P[10]);
  v.grainEnvelope.release = curveTime(P[11]);
  v.voiceEnvelope.attack = curveTime(P[12]);
  v.voiceEnvelope.decay = curveTime(P[13]);
  v.voiceEnvelope.level = unitShare(P[14]);
  v.voiceEnvelope.sustain = curveTime(P[15]);
  v.voiceEnvelope.release = curveTime(P[16]);
}

void GranularSampler::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  applyColumns(row, params, kGranularParams);
  for (int m = 0; m < channelCount; ++m) {
    const uint8_t note = row[kGranularParams + m];
    if (note != kKeep) noteState[m] = note;
    updateVoiceParameters(voiceTable[2 * m]);
    updateVoiceParameters(voiceTable[2 * m + 1]);
  }
  for (int m = 0; m < channelCount; ++m) {
    const uint8_t note = noteState[m];
    const int t = nextVoice[m];
    if (note == 0) continue;
    if (note == kRelease) {
      for (int k = 2 * m; k <= 2 * m + 1; ++k)
        if (!voiceTable[k].idle) release(voiceTable[k]);
    } else {
      release(voiceTable[2 * m + t]);
      startNote(voiceTable[2 * m + 1 - t], note);
      noteState[m] = 0;
      nextVoice[m] = static_cast<uint8_t>(1 - t);
    }
  }
}

void GranularSampler::startNote(GrainVoice& v, uint8_t note) {
  v.envelopePosition = 0;
  v.spawnCountdown = 0;
  v.idle = 0;
  const int key = 12 * ((note >> 4) + 5) + (note & 15) - rootKey;
  const int entry = key < 0 ? 0 : std::min(16 * (key / 12) + key % 12, kNoteTableSize - 1);
  v.pitch = toFloat(static_cast<double>(frequencies[static_cast<size_t>(entry)]) /
                    static_cast<double>(frequencies[kUnityNote]));
}

void GranularSampler::release(GrainVoice& v) {
  const EnvelopeShape& e = v.voiceEnvelope;
  v.envelopePosition = std::max(v.envelopePosition, e.attack + e.decay + e.sustain);
}

// The draws come in this order: position, direction (unless forward only),
// pan, pitch, amplitude. Gives the grain's slot, or -1 when the pool is full
// (then nothing is drawn).
int GranularSampler::startGrain(GrainVoice& v) {
  int slot = 0;
  while (slot < kGrainPool && v.grains[slot].active) ++slot;
  if (slot == kGrainPool) return -1;
  Grain* const grain = &v.grains[slot];
  Random& random = *random_;
  grain->active = 1;
  float position = toFloat(v.grainStart + static_cast<double>(random.randomUnit()) * v.positionSpray -
                           static_cast<double>(v.positionSpray) * 0.5);
  if (position < 1.0f) position = 1.0f;
  if (static_cast<double>(position) > static_cast<double>(waveformLength - 2)) position = toFloat(waveformLength - 2);
  grain->position = position;
  grain->direction = forwardOnly ? 1 : (random.randomInt() & 1 ? -1 : 1);
  float pan = toFloat(v.panCenter + static_cast<double>(random.randomUnit()) * v.panSpread -
                      static_cast<double>(v.panSpread));
  grain->pan = std::clamp(pan, 0.0f, 1.0f);
  grain->leftWeight = sqrtF(toFloat(1.0 - grain->pan));
  grain->rightWeight = sqrtF(grain->pan);
  grain->step = toFloat((static_cast<double>(random.randomUnit()) - 0.5) * v.pitchSpray + v.pitch);
  grain->age = 0;
  grain->amplitude = toFloat(static_cast<double>(random.randomUnit()) * v.amplitudeSpray + 0.5 -
                             static_cast<double>(v.amplitudeSpray) * 0.5);
  return slot;
}

int GranularSampler::render(float* buffer, int frames) {
  std::memset(buffer, 0, 2 * static_cast<size_t>(frames) * sizeof(float));
  if (!hasWaveform()) return 0;
  for (int k = 0; k < 2 * channelCount; ++k) renderVoice(voiceTable[k], buffer, frames);
  return channelCount > 0 ? 1 : 0;
}

int GranularSampler::renderReference(float* buffer, int frames) {
  std::memset(buffer, 0, 2 * static_cast<size_t>(frames) * sizeof(float));
  if (!hasWaveform()) return 0;
  for (int k = 0; k < 2 * channelCount; ++k) renderVoiceReference(voiceTable[k], buffer, frames);
  return channelCount > 0 ? 1 : 0;
}

namespace {
// Frames a voice renders grain by grain before its envelope scales them.
constexpr int kGrainRun = 256;

// floorD of a position: from 0 up to 2^30 the conversion's truncation is
// the floor already.
inline int32_t floorPosition(float p) {
  return p >= 0.0f && p < 1073741824.0f ? static_cast<int32_t>(p) : floorD(p);
}

// The sample at i, or 0 outside the readable waveform (the test only guards
// memory: loops and start positions keep i inside).
inline double sampleAt(const int16_t* samples, uint32_t lastReadable, int32_t i, int32_t offset) {
  const bool inside = i >= 0 && static_cast<uint32_t>(i) <= lastReadable;
  return inside ? samples[inside ? i + offset : 0] : 0.0;
}
}  // namespace

void EnvelopeShape::run(uint32_t x, int count, float* out) const {
  const uint32_t decayEnd = attack + decay;
  const uint32_t sustainEnd = decayEnd + sustain;
  // Frames of the run before `limit`, counted from its start.
  const auto before = [&](uint32_t limit) {
    return limit > x ? static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(count), limit - x)) : 0;
  };
  const Double2 pairStep = splat2(2.0);
  int k = 0;
  // Each stage runs over pairs of frames; an odd frame at its end takes a
  // pair whose second lane repeats it and is dropped.
  const auto stage = [&](int stop, uint32_t origin, auto formula) {
    Double2 t = Double2{0.0, 1.0} + static_cast<double>(x + static_cast<uint32_t>(k) - origin);
    for (; k + 1 < stop; k += 2, t += pairStep) store2(out + k, formula(t));
    if (k < stop) out[k++] = formula(t)[0];
  };
  stage(before(attack), 0, [&](Double2 t) { return toFloat2(t / splat2(attack)); });
  const Double2 level2 = splat2(level);
  stage(before(decayEnd), attack, [&](Double2 t) {
    const Double2 bracket = roundToFloat2(1.0 - t / splat2(decay));
    const Double2 product = roundToFloat2(bracket * (1.0 - static_cast<double>(level)));
    return toFloat2(level2 + product);
  });
  for (const int stop = before(sustainEnd); k < stop; ++k) out[k] = level;
  stage(count, sustainEnd, [&](Double2 t) { return toFloat2(level2 * (1.0 - t / splat2(release))); });
}

// The frame-by-frame rule of renderVoiceReference, reordered: between grain
// starts each active grain renders its frames in one stretch, adding into
// the voice's sums grain after grain in slot order, so every frame's sum is
// added up in the same order as frame by frame. Blocks in which the voice's
// envelope ends go the plain way.
void GranularSampler::renderVoice(GrainVoice& v, float* buffer, int frames) {
  if (v.idle) return;
  if (static_cast<uint64_t>(v.envelopePosition) + static_cast<uint64_t>(frames) > v.voiceEnvelope.end() ||
      v.spawnCountdown < 0 || v.spawnInterval < 1)
    return renderVoiceReference(v, buffer, frames);
  const EnvelopeShape shape = v.grainEnvelope;
  const float* const envelopeTable = grainEnvelopeTable(shape);
  uint8_t active[kGrainPool];
  int count = 0;
  for (int s = 0; s < kGrainPool; ++s)
    if (v.grains[s].active) active[count++] = static_cast<uint8_t>(s);
  float left[kGrainRun], right[kGrainRun], envelope[kGrainRun];
  for (int done = 0; done < frames; done += kGrainRun) {
    const int n = std::min(kGrainRun, frames - done);
    std::fill_n(left, n, 0.0f);
    std::fill_n(right, n, 0.0f);
    for (int f = 0; f < n;) {
      if (v.spawnCountdown == 0) {
        v.spawnCountdown = v.spawnInterval;
        const int slot = startGrain(v);
        if (slot >= 0) {
          int at = count++;
          for (; at > 0 && active[at - 1] > slot; --at) active[at] = active[at - 1];
          active[at] = static_cast<uint8_t>(slot);
        }
      }
      // Up to the next grain start, the set of grains only shrinks.
      const int stretch = std::min(n - f, v.spawnCountdown);
      int kept = 0;
      for (int j = 0; j < count; ++j)
        if (renderGrain(v.grains[active[j]], shape, envelopeTable, left + f, right + f, stretch))
          active[kept++] = active[j];
      count = kept;
      v.spawnCountdown -= stretch;
      f += stretch;
    }
    v.voiceEnvelope.run(v.envelopePosition, n, envelope);
    float* out = buffer + 2 * done;
    for (int f = 0; f < n; ++f) {
      const Double2 sums = Double2{left[f], right[f]};
      store2(out + 2 * f, toFloat2(widen2(out + 2 * f) + sums * splat2(envelope[f])));
    }
    v.envelopePosition += static_cast<uint32_t>(n);
  }
}

// Where a grain reads over up to `count` frames, moving it after each: its
// position floored (the first of the two samples) and the fraction past it.
// Returns the frames walked: fewer when the grain leaves the wave (then it is
// inactive, after the frame it left on). `readable` tells whether every pair
// of samples read lies inside the wave.
// A move is toFloat(position + step x direction) in double; with both terms
// floats, that is the float sum: double carries more than twice float's
// precision plus two bits, so rounding through it lands where rounding once
// does, and the float sum keeps the walk's chain of dependent steps short.
int GranularSampler::walkGrain(Grain& g, int32_t* indices, float* fractions, int count, bool* readable) const {
  const auto move = [](const Grain& moving) { return moving.direction < 0 ? -moving.step : moving.step; };
  // A copy the loop can hold in registers.
  Grain grain = g;
  float delta = move(grain);
  float low, high;
  calmRange(grain, &low, &high);
  const float pastReadable = static_cast<float>(waveformLength - 1);  // exact: lengths stay below 2^24
  bool inside = true;
  int k = 0;
  const auto read = [&](int32_t i) {
    indices[k] = i;
    fractions[k] = toFloat(static_cast<double>(grain.position) - i);
    ++k;
  };
  while (k < count) {
    inside = inside & (grain.position >= 0.0f) & (grain.position < pastReadable);
    read(floorPosition(grain.position));
    grain.position += delta;
    // While the moves land in the calm range, there is nothing to turn or
    // guard, truncation floors, and the fraction, a nonnegative float's bits
    // below its units, is exact in float as in double.
    while (k < count && grain.position >= low && grain.position < high) {
      const int32_t i = static_cast<int32_t>(grain.position);
      indices[k] = i;
      fractions[k++] = grain.position - static_cast<float>(i);
      grain.position += delta;
    }
    if (grain.position >= low && grain.position < high) break;
    const int8_t direction = grain.direction;
    if (!loopGrain(grain, static_cast<uint32_t>(floorPosition(grain.position)))) break;
    if (grain.direction != direction) {
      delta = move(grain);
      calmRange(grain, &low, &high);
    }
  }
  g = grain;
  *readable = inside;
  return k;
}

// The table of the grain envelope for this shape, made anew when the shape
// changes; null when the grains outlast it.
const float* GranularSampler::grainEnvelopeTable(const EnvelopeShape& shape) {
  const uint32_t end = shape.end();
  if (end > kEnvelopeTableFrames) return nullptr;
  const auto same = [](const EnvelopeShape& a, const EnvelopeShape& b) {
    return a.attack == b.attack && a.decay == b.decay &&
           std::bit_cast<uint32_t>(a.level) == std::bit_cast<uint32_t>(b.level) && a.sustain == b.sustain &&
           a.release == b.release;
  };
  if (!tableValid_ || !same(tableShape_, shape)) {
    shape.run(0, static_cast<int>(end), envelopeTable_);
    tableShape_ = shape;
    tableValid_ = true;
  }
  return envelopeTable_;
}

// One grain over `count` frames, added into left and right. Returns whether
// it is still active after them.
bool GranularSampler::renderGrain(Grain& g, const EnvelopeShape& shape, const float* envelopeTable, float* left,
                                  float* right, int count) const {
  const uint32_t end = shape.end();
  const int living = g.age >= end ? 0 : static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(count), end - g.age));
  // One spare entry each, so that pairs of frames cover an odd last frame.
  int32_t indices[kGrainRun + 1];
  float fractions[kGrainRun + 1], envelopeRun[kGrainRun + 1], outputs[kGrainRun + 1];
  bool readable;
  const int walked = walkGrain(g, indices, fractions, living, &readable);
  if (walked % 2 != 0) {
    indices[walked] = indices[walked - 1];
    fractions[walked] = fractions[walked - 1];
  }
  // The envelope at the grain's ages; a spare entry past them stays finite.
  const float* envelope = envelopeRun;
  if (envelopeTable) {
    envelope = envelopeTable + g.age;
  } else {
    shape.run(g.age, walked, envelopeRun);
    envelopeRun[walked] = 0.0f;
  }
  // Each step in a loop of its own, two frames side by side: the steps of
  // one frame form a long chain, and short loops let many frames' chains
  // overlap.
  const int16_t* samples = waveform.data();
  const uint32_t lastReadable = waveformLength - 2;
  const Double2 amplitude = splat2(g.amplitude);
  const Double2 divisor = splat2(32766.0);
  const auto interpolate = [&](auto checked) {
    for (int k = 0; k < walked; k += 2) {
      const int32_t i0 = indices[k], i1 = indices[k + 1];
      Double2 si, sj;
      if constexpr (decltype(checked)::value) {
        si = Double2{sampleAt(samples, lastReadable, i0, 0), sampleAt(samples, lastReadable, i1, 0)};
        sj = Double2{sampleAt(samples, lastReadable, i0, 1), sampleAt(samples, lastReadable, i1, 1)};
      } else {
        si = Double2{static_cast<double>(samples[i0]), static_cast<double>(samples[i1])};
        sj = Double2{static_cast<double>(samples[i0 + 1]), static_cast<double>(samples[i1 + 1])};
      }
      const Double2 a = roundToFloat2(si * amplitude / divisor);
      const Double2 b = roundToFloat2(sj * amplitude / divisor);
      // The envelope times the wave, rounded: the double product of two
      // floats is exact, so that is the float product.
      Float2 level;
      std::memcpy(&level, envelope + k, sizeof level);
      store2(outputs + k, level * toFloat2(a + (b - a) * widen2(fractions + k)));
    }
  };
  if (readable)
    interpolate(std::false_type{});
  else
    interpolate(std::true_type{});
  const Double2 leftWeight = splat2(g.leftWeight), rightWeight = splat2(g.rightWeight);
  int k = 0;
  for (; k + 1 < walked; k += 2) {
    const Double2 o = widen2(outputs + k);
    store2(left + k, toFloat2(widen2(left + k) + leftWeight * o));
    store2(right + k, toFloat2(widen2(right + k) + rightWeight * o));
  }
  if (k < walked) {
    const float o = outputs[k];
    left[k] = toFloat(left[k] + static_cast<double>(g.leftWeight) * o);
    right[k] = toFloat(right[k] + static_cast<double>(g.rightWeight) * o);
  }
  g.age += static_cast<uint32_t>(walked);
  if (!g.active) return false;  // it left the wave
  if (walked < count) {
    // Its envelope ends at this frame: no output, and it no longer moves.
    g.active = 0;
    ++g.age;
    return false;
  }
  return true;
}

// A grain that has moved to the frame k (its floored position) turns at the
// loop's ends, or, without a loop, ends at the wave's ends. Returns whether
// the grain is still active.
[[gnu::always_inline]] inline bool GranularSampler::loopGrain(Grain& g, uint32_t k) const {
  switch (loopMode) {
    case 1:
      if (k <= loopStart && g.direction == -1)
        g.position = toFloat(loopEnd);
      else if (k >= loopEnd)
        g.position = toFloat(loopStart);
      return true;
    case 2:
      if (k <= loopStart) {
        g.position = toFloat(loopStart);
        g.direction = 1;
      } else if (k >= loopEnd) {
        g.position = toFloat(loopEnd);
        g.direction = -1;
      }
      return true;
    default:
      if (k <= 0 || k >= waveformLength - 1) {
        g.active = 0;
        return false;
      }
      return true;
  }
}

// Positions from low up to (not including) high, where loopGrain leaves the
// grain as it is and both samples it reads lie inside the wave. The bounds
// are whole numbers below 2^24, so exact as floats.
void GranularSampler::calmRange(const Grain& g, float* low, float* high) const {
  switch (loopMode) {
    case 1:  // only grains moving back turn at the loop's start
      *low = g.direction == -1 ? static_cast<float>(loopStart + 1) : 0.0f;
      *high = static_cast<float>(loopEnd);
      return;
    case 2:
      *low = static_cast<float>(loopStart + 1);
      *high = static_cast<float>(loopEnd);
      return;
    default:
      *low = 1.0f;
      *high = static_cast<float>(waveformLength - 1);
      return;
  }
}

// A voice that turns idle part-way goes on to the end of the block: it still
// starts grains and draws from the random source, with zero output.
void GranularSampler::renderVoiceReference(GrainVoice& v, float* buffer, int frames) {
  if (v.idle) return;
  const int16_t* samples = waveform.data();
  const uint32_t lastReadable = waveformLength - 2;
  for (int f = 0; f < frames; ++f) {
    float left = 0.0f, right = 0.0f;
    if (v.spawnCountdown == 0) {
      v.spawnCountdown = v.spawnInterval;
      startGrain(v);
    }
    for (Grain& g : v.grains) {
      if (!g.active) continue;
      const int32_t i = floorD(g.position);
      // Loops and start positions keep i within the waveform; the test only
      // guards memory.
      const bool inside = i >= 0 && static_cast<uint32_t>(i) <= lastReadable;
      const double si = inside ? samples[i] : 0.0, sj = inside ? samples[i + 1] : 0.0;
      const float a = toFloat(si * g.amplitude / 32766.0);
      const float b = toFloat(sj * g.amplitude / 32766.0);
      const float frac = toFloat(static_cast<double>(g.position) - i);
      const float w = toFloat(a + (static_cast<double>(b) - a) * frac);
      bool ended;
      const float envelope = v.grainEnvelope.evaluate(g.age, &ended);
      const float o = toFloat(static_cast<double>(envelope) * w);
      ++g.age;
      if (ended) {
        g.active = 0;  // its output is 0, and it no longer moves
        continue;
      }
      left = toFloat(left + static_cast<double>(g.leftWeight) * o);
      right = toFloat(right + static_cast<double>(g.rightWeight) * o);
      g.position = toFloat(static_cast<double>(g.position) + static_cast<double>(g.step) * g.direction);
      loopGrain(g, static_cast<uint32_t>(floorD(g.position)));  // a negative k compares as large
    }
    bool ended;
    const float e = v.voiceEnvelope.evaluate(v.envelopePosition, &ended);
    if (ended) {
      v.idle = 1;
      for (Grain& g : v.grains) g.active = 0;
    }
    buffer[2 * f] = toFloat(static_cast<double>(buffer[2 * f]) + static_cast<double>(left) * e);
    buffer[2 * f + 1] = toFloat(static_cast<double>(buffer[2 * f + 1]) + static_cast<double>(right) * e);
    ++v.envelopePosition;
    --v.spawnCountdown;
  }
}

template <typename S, typename Self>
void GranularSampler::state(S& s, Self& d) {
  s.value(d.params);
  s.value(d.noteState);
  s.value(d.channelCount);
  s.value(d.voiceTable);
  s.value(d.nextVoice);
  // The envelope table is worked out again from its shape on the next grain.
  if constexpr (std::is_same_v<S, StateReader>) d.tableValid_ = false;
}
bool GranularSampler::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool GranularSampler::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeGranularSampler(const DeviceInit& init) { return std::make_unique<GranularSampler>(init); }

namespace {
// Column values in their units: frame counts in milliseconds, fractions in
// percent, the start position as a share of the wave.
double spawnMs(uint8_t b) { return samplesToMs(spawnFrames(b)); }
double startPercent(uint8_t b) { return 100.0 * shareOf(1.0, b); }
double sprayValue(uint8_t b) { return spraySamples(b); }
double sharePercent(uint8_t b) { return 100.0 * unitShare(b); }
double pitchSprayPercent(uint8_t b) { return 100.0 * pitchSpray(b); }
double curveMs(uint8_t b) { return samplesToMs(curveTime(b)); }

// The defaults: a grain every 126 ms from a quarter into the wave, scattered
// over 63 ms of it, each grain about 3 s long (40 ms in, 2.5 s held, 490 ms
// out), some two dozen at a time, spread around the middle of the stereo field
// and all at the note's pitch; the note rises in 10 ms, settles at 71% in
// 97 ms, holds for up to 9.8 s and fades in 201 ms. Long grains keep the
// cloud on the wave's pitch: short ones, each starting at a random phase,
// smear it by several cents.
constexpr ColumnInfo kFixedColumns[] = {
    {"spawn-interval",
     "time between grain starts, byte / 255 x 2 s: 1 frame (0) to 1.99 s in 7.8 ms steps", ColumnRole::Parameter,
     Unit::Ms, spawnMs, 16},
    {"grain-start",
     "where in the wave the grains start, byte / 255 of its length (0 its start, 254 its end; the sample is "
     "(length - 3) x byte / 255 + 1); position-spray scatters them around it",
     ColumnRole::Parameter, Unit::Percent, startPercent, 64},
    {"position-spray",
     "width of the random scatter of the grains' start around grain-start, in samples of the wave: 0 to 43 927 "
     "(byte / 255 x 44 100)",
     ColumnRole::Parameter, Unit::None, sprayValue, 16},
    {"pan-center",
     "right edge of the grains' pan range, byte / 255 (0 left, 254 right); grains land between pan-center minus "
     "pan-spread and pan-center, so 191 with a spread of 128 scatters them around the middle",
     ColumnRole::Parameter, Unit::Percent, sharePercent, 191},
    {"pan-spread", "width of the grains' pan range, byte / 255 (0 to 100%), reaching left from pan-center",
     ColumnRole::Parameter, Unit::Percent, sharePercent, 128},
    {"amplitude-spray",
     "random spread of each grain's level, byte / 255: grains play at 50% plus or minus half of this",
     ColumnRole::Parameter, Unit::Percent, sharePercent, 64},
    {"pitch-spray",
     "random spread of each grain's speed, byte / 2 550 of the wave's own speed (0 to 10%), centred on the note's "
     "speed; 0 keeps every grain on pitch",
     ColumnRole::Parameter, Unit::Percent, pitchSprayPercent, 0},
    {"grain-attack",
     "rise of each grain, (byte / 255)^4 x 10 s: 1 frame (0) to 9.8 s, fine at the low end (64 about 40 ms, 128 "
     "about 630 ms)",
     ColumnRole::Parameter, Unit::Ms, curveMs, 64},
    {"grain-decay", "fall of each grain from full to grain-level, (byte / 255)^4 x 10 s: 1 frame (0) to 9.8 s",
     ColumnRole::Parameter, Unit::Ms, curveMs, 0},
    {"grain-level", "level each grain holds after its decay, byte / 255 (0 to 100%)", ColumnRole::Parameter,
     Unit::Percent, sharePercent, 254},
    {"grain-sustain", "how long each grain holds grain-level, (byte / 255)^4 x 10 s: 1 frame (0) to 9.8 s",
     ColumnRole::Parameter, Unit::Ms, curveMs, 180},
    {"grain-release",
     "fade of each grain to silence, (byte / 255)^4 x 10 s: 1 frame (0) to 9.8 s; a grain lives attack + decay + "
     "sustain + release",
     ColumnRole::Parameter, Unit::Ms, curveMs, 120},
    {"voice-attack", "rise of the note from 0 to full, (byte / 255)^4 x 10 s: 1 frame (0) to 9.8 s (45 about 10 ms)",
     ColumnRole::Parameter, Unit::Ms, curveMs, 45},
    {"voice-decay", "fall of the note from full to voice-level, (byte / 255)^4 x 10 s: 1 frame (0) to 9.8 s",
     ColumnRole::Parameter, Unit::Ms, curveMs, 80},
    {"voice-level", "level the note holds after its decay, byte / 255 (0 to 100%)", ColumnRole::Parameter,
     Unit::Percent, sharePercent, 180},
    {"voice-sustain",
     "how long the note holds voice-level before it releases by itself, (byte / 255)^4 x 10 s: 1 frame (0) to "
     "9.8 s; a note off or the channel's next note releases earlier",
     ColumnRole::Parameter, Unit::Ms, curveMs, 254},
    {"voice-release", "fade of the note to silence, (byte / 255)^4 x 10 s: 1 frame (0) to 9.8 s",
     ColumnRole::Parameter, Unit::Ms, curveMs, 96},
};
constexpr ColumnInfo kChannelColumns[] = {
    {"note",
     "note of this channel: starts on the channel's other voice and releases the previous note; the grains read "
     "the wave 2^((key - root key) / 12) times as fast as recorded, the key being 60 for C-4 (0x41), 69 for A-4 "
     "(0x4A), the root key from the device's wave block; off (255) releases; 0 nothing",
     ColumnRole::Note, Unit::None, nullptr, 0},
};
}  // namespace

const KindDescriptor kGranularSamplerKind{
    .kind = 23,
    .name = "granular",
    .summary = "Granular sampler over a wave of the sound bank: a stream of short grains with their own envelope "
               "and random start, pan, level and speed, under an envelope for the note; up to 10 note channels",
    .role = KindRole::Instrument,
    .gate = Gate::Window,
    .fixedColumns = 17,
    .perChannelColumns = 1,
    .readsVoices = true,
    .rowsHoldAllChannels = true,
    .fixed = kFixedColumns,
    .perChannel = kChannelColumns,
    .extraBlock = ExtraBlock::GranularBlock,
    .make = makeGranularSampler,
};

}  // namespace qm
