// Kind 6: static hard-knee compressor curve applied to each sample, then an output gain.
#include "devices/effects/compressor.h"

#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

// The output gain factor reaches this at byte 255; byte 13 gives 13 / 255 * 20 ≈ 1.02, which is
// about unity.
constexpr double kMaxOutputGain = 20.0;  // at byte 255

// The threshold is a linear fraction of full scale: byte 128 gives 0.502, about -6 dB. Byte 0
// gives 0, so every nonzero magnitude lies above it.
float thresholdLevel(uint8_t b) { return toFloat(b / 255.0); }
// A ratio of 0 would make every magnitude above the threshold infinite: it counts as 1.
double compressionRatio(uint8_t b) { return b == 0 ? 1.0 : b; }
float outputGainFactor(uint8_t b) { return toFloat((b / 255.0) * kMaxOutputGain); }

}  // namespace

// The three bytes start at 0 until a row writes them. With output gain 0, render multiplies every
// sample by 0.
Compressor::Compressor(const DeviceInit& init) {
  copyRows(init);
}

// Each call takes at most one row. A column holding 0xFF keeps the previous byte, so no row can
// set a byte to 255.
void Compressor::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  if (row[0] != 0xFF) threshold = row[0];
  if (row[1] != 0xFF) ratio = row[1];
  if (row[2] != 0xFF) outputGain = row[2];
}

int Compressor::render(float* buffer, int frames) {
  const float t = thresholdLevel(threshold);
  const double r = compressionRatio(ratio);
  const float g = outputGainFactor(outputGain);
  const int count = 2 * frames;
  for (int i = 0; i < count; ++i) {
    const float x = buffer[i];
    float a = fabsF(x);
    if (a > t) a = toFloat(t + (static_cast<double>(a) - t) / r);
    // The curve works on the magnitude, so the sign is put back afterwards; 0 and -0 both take +1.
    const double sign = x < 0.0f ? -1.0 : 1.0;
    buffer[i] = toFloat(static_cast<double>(a) * g * sign);
  }
  return 1;
}

// The writer and the reader share this one order, so changing it changes the stored layout for
// both.
template <typename S, typename Self>
void Compressor::state(S& s, Self& d) {
  s.value(d.threshold);
  s.value(d.ratio);
  s.value(d.outputGain);
}
bool Compressor::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool Compressor::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeCompressor(const DeviceInit& init) { return std::make_unique<Compressor>(init); }

namespace {
// The display lambdas reuse the conversions render uses, so shown values match what is applied.
// The entries follow the row columns tick reads.
constexpr ColumnInfo kFixedColumns[] = {
    {"threshold", "level above which each sample's magnitude is compressed, -inf to 0 dB of full scale",
     ColumnRole::Parameter, Unit::Db, [](uint8_t b) { return gainToDb(thresholdLevel(b)); }, 128},
    {"ratio", "how much the part above the threshold is divided by, 1 to 254 (0 counts as 1, no compression)",
     ColumnRole::Parameter, Unit::Ratio, compressionRatio, 2},
    {"output-gain", "gain after the curve, -inf to +26 dB (13 is about unity, +0.17 dB)", ColumnRole::Parameter,
     Unit::Db, [](uint8_t b) { return gainToDb(outputGainFactor(b)); }, 13},
};
}  // namespace

// fixedColumns matches the three entries in kFixedColumns and the row[0..2] that tick reads.
const KindDescriptor kCompressorKind{
    .kind = 6,
    .name = "compressor",
    .summary =
        "Hard-knee compressor curve on each sample (no envelope): the part of a magnitude above the threshold is "
        "divided by the ratio, then an output gain",
    .role = KindRole::Effect,
    .gate = Gate::Input,
    .fixedColumns = 3,
    .perChannelColumns = 0,
    .readsVoices = true,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeCompressor,
};

}  // namespace qm
