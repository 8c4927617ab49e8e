// Kind 4: stereo state-variable filter, one filter per channel with shared coefficients.
#include "devices/effects/stereo_filter.h"

#include "devices/filter_corner.h"
#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
// Byte 255 hands 44100 Hz to the filter; byte 18 hands 18 × 172.94 ≈ 3113 Hz.
constexpr double kCutoffStep = 172.94117647058823;  // 44100 / 255 Hz

// The cutoff handed to the filter: its coefficient is sin(pi × cutoff / 88200),
// so the corner lies near a third of this.
float cutoffHz(uint8_t b) { return toFloat(b * kCutoffStep); }
// Maps the byte onto 0 to 1: byte 255 gives 1.0, byte 128 gives about 0.502.
float resonanceAmount(uint8_t b) { return toFloat(b / 255.0); }

// The resonance at which cornerHz measures every corner, the same as the resonance column's
// default of 0.
constexpr uint8_t kDefaultResonance = 0;
}  // namespace

// The coefficients come only from a tick whose row sets cutoff or resonance; until then both
// filters keep what initFilter gave them.
StereoFilter::StereoFilter(const DeviceInit& init) {
  initFilter(left);
  initFilter(right);
  copyRows(init);
}

void StereoFilter::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  // 0xFF in any of the three bytes keeps the stored value, so a row can set each byte only up to
  // 254.
  if (row[0] != 0xFF) mode = row[0];
  if (row[1] != 0xFF) cutoff = row[1];
  if (row[2] != 0xFF) resonance = row[2];
  // A row that sets only the mode keeps the coefficients.
  if (row[1] == 0xFF && row[2] == 0xFF) return;
  // Uses the stored bytes, so a row that sets only the resonance keeps the earlier cutoff. The
  // coefficients are worked out once and copied, so both channels share them while each filter
  // keeps its own state.
  setFilterCoefficients(left, cutoffHz(cutoff), resonanceAmount(resonance));
  right.f = left.f;
  right.q = left.q;
}

int StereoFilter::render(float* buffer, int frames) {
  // Returns 1 for every block, the bypass modes included.
  runFilterPair(left, right, mode, buffer, frames, fusedMultiplyAddAvailable());
  return 1;
}

int StereoFilter::renderReference(float* buffer, int frames) {
  // The mode is read once per block; each frame runs left, then right.
  const int m = mode;
  for (int i = 0; i < frames; ++i) {
    float* frame = buffer + 2 * i;
    frame[0] = runFilter(left, m, frame[0]);
    frame[1] = runFilter(right, m, frame[1]);
  }
  return 1;
}

template <typename S, typename Self>
void StereoFilter::state(S& s, Self& d) {
  // writeState and readState share this one order: the three bytes, then both filters. Only
  // readState reports failure, through in.ok().
  s.value(d.mode);
  s.value(d.cutoff);
  s.value(d.resonance);
  s.value(d.left);
  s.value(d.right);
}
bool StereoFilter::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool StereoFilter::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeStereoFilter(const DeviceInit& init) { return std::make_unique<StereoFilter>(init); }

namespace {
// The column's cutoff is the low-pass's corner (-3 dB) at resonance 0.
double cornerHz(uint8_t b) {
  // Built once, on the first call, for all 256 bytes: each is the frequency below Nyquist where
  // the low-pass gain falls through kCornerGain.
  static const ByteValues corners = everyByte([](uint8_t x) {
    const float cutoff = cutoffHz(x), resonance = resonanceAmount(kDefaultResonance);
    return crossingHz([&](double hz) { return stateVariableGain(cutoff, resonance, kFilterLow, hz, kSampleRateD); },
                      kCornerGain, Slope::Falling, kNyquistHz);
  });
  return corners[b];
}

constexpr ColumnInfo kFixedColumns[] = {
    {"mode",
     "filter type of both channels: 0 bypass, 1 low-pass, 2 high-pass, 3 band-pass, 4 notch, 5 a constant 1.0; "
     "above 5 bypass",
     ColumnRole::Parameter, Unit::None, nullptr, 1},
    {"cutoff",
     "corner of the low-pass at resonance 0, where it passes the sound 3 dB down: 0 Hz to 22 kHz, finer at the low "
     "end (18 puts it near 1 kHz); from about 200 on the low-pass is open. At the same byte the high-pass corner "
     "lies at 0.61 times it and the band-pass centre and the notch at 0.77 times it near 1 kHz (0.6 and 0.75 at "
     "2.6 kHz, 0.43 and 0.53 at 11.6 kHz). The high-pass lifts its pass band: +1.5 dB from 16 kHz up at byte 46 "
     "(2.6 kHz), +7.8 dB at byte 162 (11.6 kHz)",
     ColumnRole::Parameter, Unit::Hz, cornerHz, 254},
    {"resonance",
     "resonance, 0 to 100 %: the low-pass passes low notes at 1 minus this while its corner stays at full level, so "
     "the corner stands out as it grows",
     ColumnRole::Parameter, Unit::Percent, [](uint8_t b) { return 100.0 * resonanceAmount(b); }, 0},
};

// The cutoff starts at 0, so a song that never sets it gets this warning.
constexpr NeededColumn kNeededColumns[] = {
    {"cutoff", nullptr, "the cutoff of filter {device} is never set: it lets almost nothing through"},
};
}  // namespace

const KindDescriptor kStereoFilterKind{
    .kind = 4,
    .name = "stereo-filter",
    .summary =
        "State-variable filter on both channels: low-pass, high-pass, band-pass or notch, swept from the pattern",
    .role = KindRole::Effect,
    .gate = Gate::Input,
    .fixedColumns = 3,
    .perChannelColumns = 0,
    .readsVoices = false,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeStereoFilter,
    .neededColumns = kNeededColumns,
};

}  // namespace qm
