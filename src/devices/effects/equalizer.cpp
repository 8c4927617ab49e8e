// Kind 9: three-band equalizer, one chain of three filters over the interleaved stream.
#include "devices/effects/equalizer.h"

#include <algorithm>
#include <array>

#include <cmath>
#include <numbers>

#include "devices/filter_corner.h"
#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

constexpr int kFlatGain = 128;  // a gain byte that leaves its band as it is

// Above 128 a band adds its own filter's output times this weight (up to ~20).
float boostWeight(int g) { return toFloat(((g - kFlatGain) / 127.0) * 20.0); }
// At or below 128 a band blends this share of the input back into the
// complementary filter's output (not rounded to float).
double cutShare(int g) { return g / 128.0; }

// One band: above 128 adds the boost output scaled up to ~20, at or below 128
// blends towards the cut output. The filter advances once either way.
inline float runBand(StateVariableFilter& filter, int g, int boostMode, int cutMode, float x) {
  if (g > kFlatGain) {
    const float w = boostWeight(g);
    const float f = runFilter(filter, boostMode, x);
    return toFloat(x + static_cast<double>(f) * w);
  }
  const float f = runFilter(filter, cutMode, x);
  return toFloat(f + (static_cast<double>(x) - f) * cutShare(g));
}

// runBand for a block: the gain byte's side of 128 is fixed by the template,
// its weight or share computed once.
template <bool Boost>
struct BandRule {
  double weight;  // the boost weight (a float) or the cut share

  explicit BandRule(int g) : weight(Boost ? static_cast<double>(boostWeight(g)) : cutShare(g)) {}

  template <int BoostMode, int CutMode>
  float run(FilterLane& filter, float x) const {
    if constexpr (Boost) {
      const float f = filter.run<BoostMode>(x);
      return toFloat(x + static_cast<double>(f) * weight);
    } else {
      const float f = filter.run<CutMode>(x);
      return toFloat(f + (static_cast<double>(x) - f) * weight);
    }
  }
};

// The gain at the band's centre with resonance 0: there the boost filter
// passes at unit gain and the cut filter not at all.
double bandGainDb(uint8_t g) { return gainToDb(g > kFlatGain ? 1.0 + boostWeight(g) : cutShare(g)); }

// The cutoffs handed to the filters.
float lowCutoffHz(uint8_t b) { return toFloat(b * 2.0); }
float fullRangeCutoffHz(uint8_t b) { return toFloat((b / 255.0) * kSampleRateD); }
float resonanceAmount(uint8_t b) { return toFloat(b / 255.0); }
}  // namespace

Equalizer::Equalizer(const DeviceInit& init) {
  initFilter(lowFilter);
  initFilter(midFilter);
  initFilter(highFilter);
  resetFilter(lowFilter);
  resetFilter(midFilter);
  resetFilter(highFilter);
  copyRows(init);
}

void Equalizer::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  uint8_t* params[] = {&lowGain,   &midGain,      &highGain,   &lowCutoff,    &lowResonance,
                       &midCutoff, &midResonance, &highCutoff, &highResonance};
  for (int j = 0; j < 9; ++j)
    if (row[j] != 0xFF) *params[j] = row[j];
  auto set = [row](int column) { return row[column] != 0xFF || row[column + 1] != 0xFF; };
  // The low band's cutoff steps by 2 Hz, the other two by 44100/255 Hz.
  if (set(3)) setFilterCoefficients(lowFilter, lowCutoffHz(lowCutoff), resonanceAmount(lowResonance));
  if (set(5)) setFilterCoefficients(midFilter, fullRangeCutoffHz(midCutoff), resonanceAmount(midResonance));
  if (set(7)) setFilterCoefficients(highFilter, fullRangeCutoffHz(highCutoff), resonanceAmount(highResonance));
}

int Equalizer::render(float* buffer, int frames) {
  if (frames <= 0) return 1;
  using Block = void (Equalizer::*)(float*, int);
  // Indexed by silence or not, then by which bands boost: low 4, middle 2,
  // high 1.
  static constexpr Block kBlocks[2][8] = {
      {&Equalizer::renderBlock<false, false, false, false>, &Equalizer::renderBlock<false, false, true, false>,
       &Equalizer::renderBlock<false, true, false, false>, &Equalizer::renderBlock<false, true, true, false>,
       &Equalizer::renderBlock<true, false, false, false>, &Equalizer::renderBlock<true, false, true, false>,
       &Equalizer::renderBlock<true, true, false, false>, &Equalizer::renderBlock<true, true, true, false>},
      {&Equalizer::renderBlock<false, false, false, true>, &Equalizer::renderBlock<false, false, true, true>,
       &Equalizer::renderBlock<false, true, false, true>, &Equalizer::renderBlock<false, true, true, true>,
       &Equalizer::renderBlock<true, false, false, true>, &Equalizer::renderBlock<true, false, true, true>,
       &Equalizer::renderBlock<true, true, false, true>, &Equalizer::renderBlock<true, true, true, true>}};
  const int boosts = (lowGain > kFlatGain ? 4 : 0) + (midGain > kFlatGain ? 2 : 0) + (highGain > kFlatGain ? 1 : 0);
  const int count = 2 * frames;
  (this->*kBlocks[isSilence(buffer, count) ? 1 : 0][boosts])(buffer, count);
  return 1;
}

// In silence the filters run towards a fixed point (the guards keep their
// states from reaching zero): once a sample leaves all three states as it
// found them, each later sample, with the same input and the same states,
// repeats its output, so the rest of the block is that output.
template <bool LowBoost, bool MidBoost, bool HighBoost, bool Settle>
void Equalizer::renderBlock(float* buffer, int count) {
  FilterLane low(lowFilter), mid(midFilter), high(highFilter);
  const BandRule<LowBoost> lowRule(lowGain);
  const BandRule<MidBoost> midRule(midGain);
  const BandRule<HighBoost> highRule(highGain);
  for (int i = 0; i < count; ++i) {
    [[maybe_unused]] const std::array before = {low.states(), mid.states(), high.states()};
    float y = lowRule.template run<kFilterLow, kFilterHigh>(low, buffer[i]);
    y = midRule.template run<kFilterBand, kFilterNotch>(mid, y);
    buffer[i] = highRule.template run<kFilterHigh, kFilterLow>(high, y);
    if constexpr (Settle) {
      if (std::array{low.states(), mid.states(), high.states()} == before) {
        std::fill(buffer + i + 1, buffer + count, buffer[i]);
        break;
      }
    }
  }
  low.storeTo(lowFilter);
  mid.storeTo(midFilter);
  high.storeTo(highFilter);
}

int Equalizer::renderReference(float* buffer, int frames) {
  // Left and right samples pass through the same chain, one after the other.
  const int count = 2 * frames;
  for (int i = 0; i < count; ++i) {
    float y = runBand(lowFilter, lowGain, kFilterLow, kFilterHigh, buffer[i]);
    y = runBand(midFilter, midGain, kFilterBand, kFilterNotch, y);
    buffer[i] = runBand(highFilter, highGain, kFilterHigh, kFilterLow, y);
  }
  return 1;
}

template <typename S, typename Self>
void Equalizer::state(S& s, Self& d) {
  s.value(d.lowGain);
  s.value(d.midGain);
  s.value(d.highGain);
  s.value(d.lowCutoff);
  s.value(d.lowResonance);
  s.value(d.midCutoff);
  s.value(d.midResonance);
  s.value(d.highCutoff);
  s.value(d.highResonance);
  s.value(d.lowFilter);
  s.value(d.midFilter);
  s.value(d.highFilter);
}
bool Equalizer::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool Equalizer::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeEqualizer(const DeviceInit& init) { return std::make_unique<Equalizer>(init); }

namespace {
// The filters take the left and right samples in turn, at twice the sample
// rate. A band's cutoff is where its full cut (gain byte 0) turns, at
// resonance 0, for a sound alike in both channels: the low band's high-pass
// and the high band's low-pass pass it 3 dB down, the middle band's notch is
// deepest at its centre.
constexpr uint8_t kDefaultResonance = 0;
double cutCorner(float cutoff, int mode) {
  const float resonance = resonanceAmount(kDefaultResonance);
  return crossingHz([&](double hz) { return interleavedGain(cutoff, resonance, mode, hz); }, kCornerGain,
                    mode == kFilterHigh ? Slope::Rising : Slope::Falling, kNyquistHz);
}
double lowCorner(uint8_t b) {
  static const ByteValues corners = everyByte([](uint8_t x) { return cutCorner(lowCutoffHz(x), kFilterHigh); });
  return corners[b];
}
double highCorner(uint8_t b) {
  static const ByteValues corners = everyByte([](uint8_t x) { return cutCorner(fullRangeCutoffHz(x), kFilterLow); });
  return corners[b];
}
// The notch's null at the doubled rate: 2 sin(pi fc / 88200) = f.
double midCentre(uint8_t b) {
  StateVariableFilter s;
  setFilterCoefficients(s, fullRangeCutoffHz(b), resonanceAmount(kDefaultResonance));
  return 2.0 * kSampleRateD / std::numbers::pi * std::asin(static_cast<double>(s.f) / 2.0);
}

constexpr ColumnInfo kFixedColumns[] = {
    {"low-gain",
     "gain of the low band, -inf to +26.4 dB below its corner: 128 flat, below it blends towards the high-pass "
     "(0 leaves the high-pass alone), above it adds up to 19.8 times the low-pass",
     ColumnRole::Parameter, Unit::Db, bandGainDb, kFlatGain},
    {"mid-gain",
     "gain of the middle band, -inf to +26.4 dB at its centre: 128 flat, below it blends towards the notch, "
     "above it adds up to 19.8 times the band-pass",
     ColumnRole::Parameter, Unit::Db, bandGainDb, kFlatGain},
    {"high-gain",
     "gain of the high band, -inf to +26.4 dB above its corner: 128 flat, below it blends towards the low-pass, "
     "above it adds up to 19.8 times the high-pass",
     ColumnRole::Parameter, Unit::Db, bandGainDb, kFlatGain},
    {"low-cutoff",
     "corner of the low band: where its full cut (low-gain -inf, a high-pass) passes the sound 3 dB down, 1 to "
     "200 Hz in steps of 0.8 Hz (200 puts it near 157 Hz); a boost lifts the low-pass, whose corner lies 1.6 "
     "times higher",
     ColumnRole::Parameter, Unit::Hz, lowCorner, 200},
    {"low-resonance", "resonance of the low band, 0 to 100 %: a peak at its corner, the band itself 1 minus this",
     ColumnRole::Parameter, Unit::Percent, [](uint8_t b) { return 100.0 * resonanceAmount(b); }, 0},
    {"mid-cutoff",
     "centre of the middle band, where its full cut (a notch) is deepest: 0 Hz to 14.7 kHz, in steps of 87 Hz "
     "at the low end (12 puts it near 1 kHz)",
     ColumnRole::Parameter, Unit::Hz, midCentre, 12},
    {"mid-resonance", "resonance of the middle band, 0 to 100 %: higher narrows the band", ColumnRole::Parameter,
     Unit::Percent, [](uint8_t b) { return 100.0 * resonanceAmount(b); }, 0},
    {"high-cutoff",
     "corner of the high band: where its full cut (high-gain -inf, a low-pass) passes the sound 3 dB down, 0 Hz "
     "to 22 kHz (58 puts it near 6.5 kHz); a boost lifts the high-pass, whose corner lies 1.6 times lower",
     ColumnRole::Parameter, Unit::Hz, highCorner, 58},
    {"high-resonance", "resonance of the high band, 0 to 100 %: a peak at its corner, the band itself 1 minus this",
     ColumnRole::Parameter, Unit::Percent, [](uint8_t b) { return 100.0 * resonanceAmount(b); }, 0},
};
}  // namespace

const KindDescriptor kEqualizerKind{
    .kind = 9,
    .name = "equalizer",
    .summary =
        "Three-band equalizer: low, middle and high bands in series, each cut or boosted around its own frequency",
    .role = KindRole::Effect,
    .gate = Gate::Input,
    .fixedColumns = 9,
    .perChannelColumns = 0,
    .readsVoices = false,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeEqualizer,
};

}  // namespace qm
