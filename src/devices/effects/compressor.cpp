// Kind 6: static hard-knee compressor curve applied to each sample, then an output gain.
#include "devices/effects/compressor.h"

#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
}  // namespace

Compressor::Compressor(const DeviceInit& init) {
  copyRows(init);
}

void Compressor::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  if (row[0] != 0xFF) threshold = row[0];
  if (row[1] != 0xFF) ratio = row[1];
  if (row[2] != 0xFF) outputGain = row[2];
}

int Compressor::render(float* buffer, int frames, float gain) {
  const float t = toFloat(threshold / 255.0);
  // A ratio of 0 would make every magnitude above the threshold infinite.
  const double r = ratio == 0 ? 1.0 : ratio;
  const float g = toFloat((outputGain / 255.0) * 20.0);
  const int count = 2 * frames;
  for (int i = 0; i < count; ++i) {
    const float x = toFloat(static_cast<double>(buffer[i]) / gain);
    float a = fabsF(x);
    if (a > t) a = toFloat(t + (static_cast<double>(a) - t) / r);
    const double sign = x < 0.0f ? -1.0 : 1.0;
    buffer[i] = toFloat(toFloat(static_cast<double>(a) * g * sign) * static_cast<double>(gain));
  }
  return 1;
}

std::unique_ptr<Device> makeCompressor(const DeviceInit& init) { return std::make_unique<Compressor>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"threshold", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"ratio", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"output-gain", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};
}  // namespace

const KindDescriptor kCompressorKind{
    .kind = 6,
    .name = "compressor",
    .summary = "Hard-knee waveshaping compressor: magnitudes above the threshold are divided by the ratio, then an output gain",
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
