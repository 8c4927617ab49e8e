// Kind 16: reverberator of eight parallel feedback combs shared by both channels.
#include "devices/effects/comb_reverb.h"

#include <cstring>

#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr float kFeedbackBase = 0.73f;  // single precision by design
constexpr double kFeedbackSpan = 0.25;  // feedback from 0.73 to 0.98

float unitShare(uint8_t b) { return toFloat(b / 255.0); }
float combFeedback(uint8_t b) { return toFloat((b / 255.0) * kFeedbackSpan + kFeedbackBase); }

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
  dry = unitShare(dryByte);
  wet = unitShare(wetByte);
  feedback = combFeedback(feedbackByte);
  combMix = unitShare(combMixByte);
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

std::unique_ptr<Device> CombReverb::clone() const { return cloneOf(*this); }
void CombReverb::restore(const Device& from) { restoreOf(*this, from); }

std::unique_ptr<Device> makeCombReverb(const DeviceInit& init) { return std::make_unique<CombReverb>(init); }

namespace {
double levelDb(uint8_t b) { return gainToDb(unitShare(b)); }

constexpr ColumnInfo kFixedColumns[] = {
    {"dry", "level of the input in the output, -inf to 0 dB", ColumnRole::Parameter, Unit::Db, levelDb, 254},
    {"wet",
     "level of the eight combs' sum in the output, -inf to 0 dB; the sum runs far louder than the input, so "
     "small values are the useful ones",
     ColumnRole::Parameter, Unit::Db, levelDb, 10},
    {"feedback", "share of each comb's echo fed back, 73 % to 97.9 %: the length of the tail (about 0.9 s at 90 %)",
     ColumnRole::Parameter, Unit::Percent, [](uint8_t b) { return 100.0 * combFeedback(b); }, 173},
    {"comb-mix",
     "share of the delayed sound in each comb's output, 0 to 100 %; the rest is the comb's input passed straight on",
     ColumnRole::Parameter, Unit::Percent, [](uint8_t b) { return 100.0 * unitShare(b); }, 254},
    {nullptr, "unused", ColumnRole::Parameter, Unit::None, nullptr, kKeepByte},
};
}  // namespace

const KindDescriptor kCombReverbKind{
    .kind = 16,
    .name = "comb-reverb",
    .summary = "Reverb of eight parallel feedback combs shared by both channels, mixed with the dry sound",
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
