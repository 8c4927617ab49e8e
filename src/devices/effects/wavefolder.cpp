// Kind 15: wavefolder: drive, then fold the part beyond a threshold back towards zero.
#include "devices/effects/wavefolder.h"

#include "engine/kind.h"
#include "dsp/math.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr float kDriveDivisor = 2.55f;  // single precision by design

// |T - y| of the fold, each branch rounded as written.
inline float foldDistance(float t, float y) {
  return t > y ? toFloat(static_cast<double>(t) - y) : toFloat(static_cast<double>(y) - t);
}
}  // namespace

Wavefolder::Wavefolder(const DeviceInit& init) {
  copyRows(init);
}

void Wavefolder::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  if (row[0] != 0xFF) drive = row[0];
  if (row[1] != 0xFF) threshold = row[1];
  if (row[2] != 0xFF) foldScale = row[2];
}

int Wavefolder::render(float* buffer, int frames, float gain) {
  const int count = 2 * frames;
  // A threshold of 0 would make the remainder's divisor 0: the device is silent instead.
  if (threshold == 0) {
    for (int i = 0; i < count; ++i) buffer[i] = 0.0f;
    return 1;
  }
  const float d = toFloat(drive / static_cast<double>(kDriveDivisor) + 1.0);
  const float t = toFloat(threshold / 255.0);
  const float a = toFloat(foldScale / 255.0);
  const float p = toFloat(static_cast<double>(t) + t);
  for (int i = 0; i < count; ++i) {
    float x = toFloat(static_cast<double>(buffer[i]) / gain);
    x = toFloat(static_cast<double>(x) * d);
    if (x > t) {
      const float y = toFloat(static_cast<double>(fmodF(toFloat((static_cast<double>(x) - t) * a), p)) * a);
      x = foldDistance(t, y);
    }
    // Only samples that started below -T get here; NaN fails both tests.
    if (x < -t) {
      const float y = toFloat(static_cast<double>(fmodF(toFloat((-static_cast<double>(x) - t) * a), p)) * a);
      x = -foldDistance(t, y);
    }
    buffer[i] = toFloat(static_cast<double>(x) * gain);
  }
  return 1;
}

std::unique_ptr<Device> makeWavefolder(const DeviceInit& init) { return std::make_unique<Wavefolder>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"drive", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"threshold", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"fold-scale", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};
}  // namespace

const KindDescriptor kWavefolderKind{
    .kind = 15,
    .name = "wavefolder",
    .summary = "Drive into a folder: magnitudes above the threshold fold back",
    .role = KindRole::Effect,
    .gate = Gate::Input,
    .fixedColumns = 3,
    .perChannelColumns = 0,
    .readsVoices = true,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeWavefolder,
};

}  // namespace qm
