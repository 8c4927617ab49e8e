// Kind 16: reverberator of eight parallel feedback combs shared by both channels.
#include "devices/effects/comb_reverb.h"

#include <cstring>

#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr float kFeedbackBase = 0.73f;  // single precision by design

inline bool isQuietNaN(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u & 0x7FC00000u) == 0x7FC00000u;
}
}  // namespace

CombReverb::CombReverb(const DeviceInit& init) {
  copyRows(init);
  // Only the first kCombLengths[k] samples of a line are ever used, so that is all it holds.
  for (int k = 0; k < kCombCount; ++k)
    lines[static_cast<size_t>(k)].allocate(static_cast<size_t>(kCombLengths[static_cast<size_t>(k)]));
}

void CombReverb::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  uint8_t* params[] = {&dryByte, &wetByte, &feedbackByte, &combMixByte, &unused4};
  for (int j = 0; j < 5; ++j)
    if (row[j] != 0xFF) *params[j] = row[j];
}

inline float CombReverb::combStep(int k, float x) {
  const double guard = kDenormalGuard;
  float* line = lines[static_cast<size_t>(k)].data();
  int32_t& pos = positions[static_cast<size_t>(k)];
  const float xg = toFloat(x + guard);
  const float b = line[pos];
  const float out = toFloat(toFloat((1.0 - combMix) * xg + static_cast<double>(combMix) * b) + guard);
  const float stored = toFloat(xg + static_cast<double>(feedback) * b);
  line[pos] = toFloat(stored + guard);
  if (++pos == kCombLengths[static_cast<size_t>(k)]) pos = 0;  // the position never leaves its ring
  return out;
}

int CombReverb::render(float* buffer, int frames, float) {
  dry = toFloat(dryByte / 255.0);
  wet = toFloat(wetByte / 255.0);
  feedback = toFloat((feedbackByte / 255.0) * 0.25 + kFeedbackBase);
  combMix = toFloat(combMixByte / 255.0);
  for (int k = 0; k < kCombCount; ++k)
    if (!lines[static_cast<size_t>(k)].data()) return 1;  // lines that could not be allocated leave the block as it is
  const double guard = kDenormalGuard;
  for (int i = 0; i < frames; ++i) {
    float* frame = buffer + 2 * i;
    // Infinities and signalling NaNs pass; quiet NaNs are cleared.
    if (isQuietNaN(frame[0])) frame[0] = 0.0f;
    if (isQuietNaN(frame[1])) frame[1] = 0.0f;
    float sumL = 0.0f;
    float sumR = 0.0f;
    // Each comb takes the left sample, then the right: its position moves twice a frame.
    for (int k = 0; k < kCombCount; ++k) {
      sumL = toFloat(static_cast<double>(sumL) + combStep(k, frame[0]));
      sumR = toFloat(static_cast<double>(sumR) + combStep(k, frame[1]));
    }
    sumL = toFloat(sumL + guard);
    frame[0] = toFloat(static_cast<double>(sumL) * wet + static_cast<double>(frame[0]) * dry);
    sumR = toFloat(guard + sumR);
    frame[1] = toFloat(static_cast<double>(sumR) * wet + static_cast<double>(frame[1]) * dry);
  }
  return 1;
}

std::unique_ptr<Device> makeCombReverb(const DeviceInit& init) { return std::make_unique<CombReverb>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"dry", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"wet", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"feedback", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"comb-mix", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {nullptr, "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};
}  // namespace

const KindDescriptor kCombReverbKind{
    .kind = 16,
    .name = "comb-reverb",
    .summary = "Reverb of eight parallel feedback combs",
    .role = KindRole::Effect,
    .gate = Gate::Always,
    .fixedColumns = 5,
    .perChannelColumns = 0,
    .readsVoices = true,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeCombReverb,
};

}  // namespace qm
