// Kind 2: drive amplification followed by a symmetric hard clip.
#include "devices/effects/drive_clipper.h"

#include "devices/device_makers.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr int kKind = 2;
}  // namespace

DriveClipper::DriveClipper(const DeviceInit& init) {
  copyRows(init.data, init.rowCount, kindColumnCount(kKind, init.voices), kindRowStride(kKind, init.voices));
}

void DriveClipper::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  if (row[0] != 0xFF) drive = row[0];
  if (row[1] != 0xFF) limit = row[1];
}

int DriveClipper::render(float* buffer, int frames, float gain) {
  const float d = toFloat(drive / 25.5 + 1.0);
  const float upper = toFloat(limit / 255.0);
  const float lower = -upper;
  const int count = 2 * frames;
  for (int i = 0; i < count; ++i) {
    float x = toFloat(static_cast<double>(buffer[i]) / gain);
    x = toFloat(static_cast<double>(x) * d);
    // NaN fails both comparisons and passes.
    if (x > upper) x = upper;
    if (x < lower) x = lower;
    buffer[i] = toFloat(static_cast<double>(x) * gain);
  }
  return 1;
}

std::unique_ptr<Device> makeDriveClipper(const DeviceInit& init) { return std::make_unique<DriveClipper>(init); }

}  // namespace qm
