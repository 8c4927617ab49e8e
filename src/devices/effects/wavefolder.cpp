// Kind 15: wavefolder: drive, then fold the part beyond a threshold back towards zero.
#include "devices/effects/wavefolder.h"

#include "dsp/math.h"
#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
// The divisor is a float, so the drive factor divides by its float value widened to double, not by
// exactly 2.55.
constexpr float kDriveDivisor = 2.55f;  // single precision by design

// Byte 0 gives a factor of 1; byte 128 gives about 51.2.
float driveFactor(uint8_t b) { return toFloat(b / static_cast<double>(kDriveDivisor) + 1.0); }
float foldThreshold(uint8_t b) { return toFloat(b / 255.0); }
float foldScaleShare(uint8_t b) { return toFloat(b / 255.0); }

// |T - y| of the fold, each branch rounded as written.
inline float foldDistance(float t, float y) {
  // Each branch subtracts the smaller value from the larger in double and rounds once, so the
  // distance is never negative.
  return t > y ? toFloat(static_cast<double>(t) - y) : toFloat(static_cast<double>(y) - t);
}
}  // namespace

Wavefolder::Wavefolder(const DeviceInit& init) {
  copyRows(init);
}

void Wavefolder::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  // 0xFF in a column leaves that parameter as it was; any other byte replaces it.
  if (row[0] != 0xFF) drive = row[0];
  if (row[1] != 0xFF) threshold = row[1];
  if (row[2] != 0xFF) foldScale = row[2];
}

int Wavefolder::render(float* buffer, int frames) {
  // The buffer holds two floats per frame, and both are folded alike.
  const int count = 2 * frames;
  // A threshold of 0 would make the remainder's divisor 0: the device is silent instead.
  if (threshold == 0) {
    for (int i = 0; i < count; ++i) buffer[i] = 0.0f;
    return 1;
  }
  const float d = driveFactor(drive);
  const float t = foldThreshold(threshold);
  const float a = foldScaleShare(foldScale);
  // p is the fold period 2T.
  const float p = toFloat(static_cast<double>(t) + t);
  for (int i = 0; i < count; ++i) {
    float x = toFloat(static_cast<double>(buffer[i]) * d);
    if (x > t) {
      // With T = 0.5, a = 1 and x = 0.8: 0.3 mod 1.0 gives y = 0.3, so x becomes |0.5 - 0.3| =
      // 0.2. With a = 0, y is 0 and x clips to T. The result stays in [0, T], so it never enters
      // the next branch.
      const float y = toFloat(static_cast<double>(fmodF(toFloat((static_cast<double>(x) - t) * a), p)) * a);
      x = foldDistance(t, y);
    }
    // Only samples that started below -T get here; NaN fails both tests.
    if (x < -t) {
      const float y = toFloat(static_cast<double>(fmodF(toFloat((-static_cast<double>(x) - t) * a), p)) * a);
      x = -foldDistance(t, y);
    }
    buffer[i] = x;
  }
  return 1;
}

template <typename S, typename Self>
void Wavefolder::state(S& s, Self& d) {
  // This field order is the saved layout, and both writeState and readState go through it, so a
  // change here changes both together.
  s.value(d.drive);
  s.value(d.threshold);
  s.value(d.foldScale);
}
bool Wavefolder::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool Wavefolder::readState(StateReader& in) {
  state(in, *this);
  // Success is the reader's own status after all three fields have been read.
  return in.ok();
}

std::unique_ptr<Device> makeWavefolder(const DeviceInit& init) { return std::make_unique<Wavefolder>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"drive", "gain before the folder, 0 dB to +40 dB (a factor of 1 to 100.6)", ColumnRole::Parameter, Unit::Db,
     [](uint8_t b) { return gainToDb(driveFactor(b)); }, 3},
    {"threshold",
     "level beyond which the driven signal folds back towards zero, -inf to 0 dB of full scale (0 silences it)",
     ColumnRole::Parameter, Unit::Db, [](uint8_t b) { return gainToDb(foldThreshold(b)); }, 128},
    {"fold-scale",
     "how fast and how deep the part beyond the threshold folds, 0 to 100 %: 100 % folds fully down to zero and "
     "up again, 0 % clips at the threshold",
     ColumnRole::Parameter, Unit::Percent, [](uint8_t b) { return 100.0 * foldScaleShare(b); }, 254},
};
}  // namespace

// fixedColumns is 3, matching row[0] to row[2] in tick and the three entries of kFixedColumns.
const KindDescriptor kWavefolderKind{
    .kind = 15,
    .name = "wavefolder",
    .summary = "Wavefolder: drive, then the part of each sample beyond the threshold folds back towards zero",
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
