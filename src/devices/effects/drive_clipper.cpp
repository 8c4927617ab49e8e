// Kind 2: drive amplification followed by a symmetric hard clip.
#include "devices/effects/drive_clipper.h"

#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

// The factor is 1 + b / 25.5: byte 0 is unity, byte 26 gives 2.02. The highest byte a row can
// write, 254, gives 10.96.
float driveFactor(uint8_t b) { return toFloat(b / 25.5 + 1.0); }
// The limit is a linear fraction of full scale: byte 128 gives 0.502.
float clipLevel(uint8_t b) { return toFloat(b / 255.0); }

}  // namespace

// The bytes start at 0. With limit 0 both bounds are 0, so every finite sample comes out as zero
// until a row sets the limit.
DriveClipper::DriveClipper(const DeviceInit& init) {
  copyRows(init);
}

// 0xFF in a column keeps the previous byte.
void DriveClipper::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  if (row[0] != 0xFF) drive = row[0];
  if (row[1] != 0xFF) limit = row[1];
}

// Example with drive 26 (2.02) and limit 128 (0.502): 0.4 becomes 0.808 and is clipped to 0.502,
// while -0.1 becomes -0.202 and passes.
int DriveClipper::render(float* buffer, int frames) {
  const float d = driveFactor(drive);
  const float upper = clipLevel(limit);
  const float lower = -upper;
  const int count = 2 * frames;
  for (int i = 0; i < count; ++i) {
    float x = toFloat(static_cast<double>(buffer[i]) * d);
    // NaN fails both comparisons and passes.
    if (x > upper) x = upper;
    if (x < lower) x = lower;
    buffer[i] = x;
  }
  return 1;
}

// The writer and the reader share this order.
template <typename S, typename Self>
void DriveClipper::state(S& s, Self& d) {
  s.value(d.drive);
  s.value(d.limit);
}
bool DriveClipper::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool DriveClipper::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeDriveClipper(const DeviceInit& init) { return std::make_unique<DriveClipper>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"drive", "gain before the clipper, 0 dB to +20.8 dB (a factor of 1 to 10.96)", ColumnRole::Parameter, Unit::Db,
     [](uint8_t b) { return gainToDb(driveFactor(b)); }, 26},
    {"limit", "level at which the driven signal is clipped, -inf to 0 dB of full scale (0 silences it)",
     ColumnRole::Parameter, Unit::Db, [](uint8_t b) { return gainToDb(clipLevel(b)); }, 128},
};
}  // namespace

// fixedColumns matches the two entries in kFixedColumns and the row[0..1] that tick reads.
const KindDescriptor kDriveClipperKind{
    .kind = 2,
    .name = "drive-clipper",
    .summary = "Drive into a hard clipper: gain, then a limit on the magnitude",
    .role = KindRole::Effect,
    .gate = Gate::Input,
    .fixedColumns = 2,
    .perChannelColumns = 0,
    .readsVoices = false,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeDriveClipper,
};

}  // namespace qm
