// Kind 4: stereo state-variable filter, one filter per channel with shared coefficients.
#include "devices/effects/stereo_filter.h"

#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr double kCutoffStep = 172.94117647058823;  // 44100 / 255 Hz
}  // namespace

StereoFilter::StereoFilter(const DeviceInit& init) {
  initFilter(left);
  initFilter(right);
  copyRows(init);
}

void StereoFilter::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  if (row[0] != 0xFF) mode = row[0];
  if (row[1] != 0xFF) cutoff = row[1];
  if (row[2] != 0xFF) resonance = row[2];
  // A row that sets only the mode keeps the coefficients.
  if (row[1] == 0xFF && row[2] == 0xFF) return;
  setFilterCoefficients(left, toFloat(cutoff * kCutoffStep), toFloat(resonance / 255.0));
  right.f = left.f;
  right.q = left.q;
}

int StereoFilter::render(float* buffer, int frames, float) {
  const int m = mode;
  for (int i = 0; i < frames; ++i) {
    float* frame = buffer + 2 * i;
    frame[0] = runFilter(left, m, frame[0]);
    frame[1] = runFilter(right, m, frame[1]);
  }
  return 1;
}

std::unique_ptr<Device> makeStereoFilter(const DeviceInit& init) { return std::make_unique<StereoFilter>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"mode", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"cutoff", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"resonance", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};

constexpr NeededColumn kNeededColumns[] = {
    {"cutoff", nullptr, "the cutoff of filter {device} is never set: it lets almost nothing through"},
};
}  // namespace

const KindDescriptor kStereoFilterKind{
    .kind = 4,
    .name = "stereo-filter",
    .summary = "State-variable filter on both channels: low-, high-, band-pass, notch or peak",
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
