// Kind 9: three-band equalizer, one chain of three filters over the interleaved stream.
#include "devices/effects/equalizer.h"

#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

// One band: above 128 adds the boost output scaled up to ~20, at or below 128
// blends towards the cut output. The filter advances once either way.
inline float runBand(StateVariableFilter& filter, int g, int boostMode, int cutMode, float x) {
  if (g > 128) {
    const float w = toFloat(((g - 128) / 127.0) * 20.0);
    const float f = runFilter(filter, boostMode, x);
    return toFloat(x + static_cast<double>(f) * w);
  }
  const float f = runFilter(filter, cutMode, x);
  return toFloat(f + (static_cast<double>(x) - f) * (g / 128.0));
}

inline float fromByte(uint8_t b) { return toFloat(b / 255.0); }
inline float fullRangeCutoff(uint8_t b) { return toFloat((b / 255.0) * 44100.0); }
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
  if (set(3)) setFilterCoefficients(lowFilter, toFloat(lowCutoff * 2.0), fromByte(lowResonance));
  if (set(5)) setFilterCoefficients(midFilter, fullRangeCutoff(midCutoff), fromByte(midResonance));
  if (set(7)) setFilterCoefficients(highFilter, fullRangeCutoff(highCutoff), fromByte(highResonance));
}

int Equalizer::render(float* buffer, int frames, float) {
  // Left and right samples pass through the same chain, one after the other.
  const int count = 2 * frames;
  for (int i = 0; i < count; ++i) {
    float y = runBand(lowFilter, lowGain, kFilterLow, kFilterHigh, buffer[i]);
    y = runBand(midFilter, midGain, kFilterBand, kFilterNotch, y);
    buffer[i] = runBand(highFilter, highGain, kFilterHigh, kFilterLow, y);
  }
  return 1;
}

std::unique_ptr<Device> makeEqualizer(const DeviceInit& init) { return std::make_unique<Equalizer>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"low-gain", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"mid-gain", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"high-gain", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"low-cutoff", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"low-resonance", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"mid-cutoff", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"mid-resonance", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"high-cutoff", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"high-resonance", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};
}  // namespace

const KindDescriptor kEqualizerKind{
    .kind = 9,
    .name = "equalizer",
    .summary = "Three-band equalizer: low shelf, peak and high shelf with their own gain, frequency and resonance",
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
