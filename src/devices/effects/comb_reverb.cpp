// Kind 16: reverberator of eight parallel feedback combs shared by both channels.
#include "devices/effects/comb_reverb.h"

#include <algorithm>
#include <cstring>

#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr float kFeedbackBase = 0.73f;  // single precision by design
constexpr double kFeedbackSpan = 0.25;  // feedback from 0.73 to 0.98

float unitShare(uint8_t b) { return toFloat(b / 255.0); }
float combFeedback(uint8_t b) { return toFloat((b / 255.0) * kFeedbackSpan + kFeedbackBase); }

inline bool isQuietNaN(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u & 0x7FC00000u) == 0x7FC00000u;
}
}  // namespace

CombReverb::CombReverb(const DeviceInit& init) {
  copyRows(init);
  // Only the first kCombLengths[k] samples of a line are ever used, so that is all it holds.
  for (int k = 0; k < kCombCount; ++k)
    lines[static_cast<size_t>(k)].allocate(static_cast<size_t>(kCombLengths[static_cast<size_t>(k)]));
}

void CombReverb::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  uint8_t* params[] = {&dryByte, &wetByte, &feedbackByte, &combMixByte, &unused4};
  for (int j = 0; j < 5; ++j)
    if (row[j] != 0xFF) *params[j] = row[j];
}

namespace {

// Steps of the interleaved stream (left, right, left, ...) worked through
// together: every comb takes a run of them before the next comb does.
constexpr int kRunSteps = 512;
// The steps of a run are taken in groups of this many (a fixed trip count
// the compiler turns into vector operations), the rest one by one.
constexpr int kGroupSteps = 8;

// One step of a comb: the input (already guarded) against the cell at the
// comb's position, which it then overwrites. Returns the comb's output.
inline float combSample(float xg, float& cell, double combMix, double feedback) {
  const double guard = kDenormalGuard;
  const float b = cell;
  const float out = toFloat(toFloat((1.0 - combMix) * xg + combMix * b) + guard);
  const float stored = toFloat(xg + feedback * b);
  cell = toFloat(stored + guard);
  return out;
}

// Steps [0, count) of one comb from cell `at` of its line onwards, without
// passing the line's end: each cell is read and written once, so the steps
// are independent of each other.
void combSegment(const float* xg, float* cells, float* sum, int count, double combMix, double feedback) {
  int i = 0;
  for (; i + kGroupSteps <= count; i += kGroupSteps)
    for (int l = 0; l < kGroupSteps; ++l)
      sum[i + l] = toFloat(static_cast<double>(sum[i + l]) + combSample(xg[i + l], cells[i + l], combMix, feedback));
  for (; i < count; ++i) sum[i] = toFloat(static_cast<double>(sum[i]) + combSample(xg[i], cells[i], combMix, feedback));
}

}  // namespace

int CombReverb::render(float* buffer, int frames) {
  dry = unitShare(dryByte);
  wet = unitShare(wetByte);
  feedback = combFeedback(feedbackByte);
  combMix = unitShare(combMixByte);
  for (int k = 0; k < kCombCount; ++k)
    if (!lines[static_cast<size_t>(k)].data()) return 1;  // lines that could not be allocated leave the block as it is
  const double guard = kDenormalGuard;
  // Each comb takes the left sample, then the right: its position moves
  // twice a frame, through the interleaved stream as it lies in the buffer.
  // The combs share nothing but their input, so each runs through a run of
  // steps on its own; every sample's sum still adds them in order.
  const int steps = 2 * frames;
  for (int first = 0; first < steps; first += kRunSteps) {
    const int n = std::min(kRunSteps, steps - first);
    float* run = buffer + first;
    float xg[kRunSteps];
    float sum[kRunSteps];
    for (int i = 0; i < n; ++i) {
      // Infinities and signalling NaNs pass; quiet NaNs are cleared.
      if (isQuietNaN(run[i])) run[i] = 0.0f;
      xg[i] = toFloat(run[i] + guard);
      sum[i] = 0.0f;
    }
    for (int k = 0; k < kCombCount; ++k) {
      float* line = lines[static_cast<size_t>(k)].data();
      const int32_t length = kCombLengths[static_cast<size_t>(k)];
      int32_t& pos = positions[static_cast<size_t>(k)];
      for (int done = 0; done < n;) {
        const int count = std::min(n - done, length - pos);
        combSegment(xg + done, line + pos, sum + done, count, combMix, feedback);
        done += count;
        pos += count;
        if (pos == length) pos = 0;  // the position never leaves its ring
      }
    }
    for (int i = 0; i < n; i += 2) {
      const float sumL = toFloat(sum[i] + guard);
      run[i] = toFloat(static_cast<double>(sumL) * wet + static_cast<double>(run[i]) * dry);
      const float sumR = toFloat(guard + sum[i + 1]);
      run[i + 1] = toFloat(static_cast<double>(sumR) * wet + static_cast<double>(run[i + 1]) * dry);
    }
  }
  return 1;
}

template <typename S, typename Self>
void CombReverb::state(S& s, Self& d) {
  s.value(d.dryByte);
  s.value(d.wetByte);
  s.value(d.feedbackByte);
  s.value(d.combMixByte);
  s.value(d.unused4);
  for (auto& line : d.lines) s.array(line);
  s.value(d.positions);
  s.value(d.dry);
  s.value(d.wet);
  s.value(d.feedback);
  s.value(d.combMix);
}
bool CombReverb::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool CombReverb::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeCombReverb(const DeviceInit& init) { return std::make_unique<CombReverb>(init); }

namespace {
double levelDb(uint8_t b) { return gainToDb(unitShare(b)); }
// The eight combs' sum against their input, as RMS levels for white noise in
// (white noise at a third of full scale; both channels' power from 1 s to
// 2.5 s after it starts) with the other columns at their defaults;
// tests/measured_units_test.cpp measures it again.
constexpr double kCombSumDb = 16.16;
double wetDb(uint8_t b) { return gainToDb(unitShare(b)) + kCombSumDb; }

constexpr ColumnInfo kFixedColumns[] = {
    {"dry", "level of the input in the output, -inf to 0 dB", ColumnRole::Parameter, Unit::Db, levelDb, 254},
    {"wet",
     "level of the reverberated sound against the input (RMS, for noise, at the default feedback and comb-mix), "
     "-inf to +16.2 dB",
     ColumnRole::Parameter, Unit::Db, wetDb, 10},
    {"feedback", "share of each comb's echo fed back, 73 % to 97.9 %: the length of the tail (about 0.9 s at 90 %)",
     ColumnRole::Parameter, Unit::Percent, [](uint8_t b) { return 100.0 * combFeedback(b); }, 173},
    {"comb-mix",
     "share of the delayed sound in each comb's output, 0 to 100 %; the rest is the comb's input passed straight on",
     ColumnRole::Parameter, Unit::Percent, [](uint8_t b) { return 100.0 * unitShare(b); }, 254},
    {nullptr, "unused", ColumnRole::Parameter, Unit::None, nullptr, kKeepByte},
};
}  // namespace

const KindDescriptor kCombReverbKind{
    .kind = 16,
    .name = "comb-reverb",
    .summary = "Reverb of eight parallel feedback combs shared by both channels, mixed with the dry sound",
    .role = KindRole::Effect,
    .gate = Gate::Always,
    .fixedColumns = 5,
    .perChannelColumns = 0,
    .readsVoices = true,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeCombReverb,
};

}  // namespace qm
