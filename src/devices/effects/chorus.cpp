// Kind 24: multi-voice chorus, up to six modulated feedback delays per channel.
#include "devices/effects/chorus.h"

#include <algorithm>

#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

Chorus::Chorus(const DeviceInit& init) {
  for (DelayVoice& v : voices) ready_ = v.line.allocate(kLineLength) && ready_;
  copyRows(init);
}

void Chorus::tick() {
  if (const uint8_t* row = nextRow()) applyColumns(row, params.data(), kColumns);
}

int Chorus::render(float* buffer, int frames, float) {
  if (!ready_) return 0;
  const float dry = toFloat(params[kDry] / 255.0);
  const float wet = toFloat(params[kWet] / 255.0);
  const float delayTime = toFloat(params[kDelayTime] / 255.0);
  const float depth = toFloat(params[kDepth] / 255.0);
  const float feedback = toFloat(params[kFeedback] / 255.0);
  const float rate = toFloat(toFloat(params[kRate] / 255.0) / 44100.0 * 10.0);
  // 3.14 as written, not pi.
  const float stereoOffset = toFloat((params[kStereoPhase] - 1) / 255.0 * 3.14 * 0.5);
  const int voiceCount = std::min<int>(params[kVoiceCount], kVoicesPerChannel);

  // Base delay and modulation span of each voice depend only on the working values.
  std::array<float, kVoicesPerChannel> base{};
  std::array<float, kVoicesPerChannel> span{};
  for (int j = 0; j < voiceCount; ++j) {
    base[j] = toFloat((static_cast<double>(delayTime) - j / 100.0) * 14112.0);
    span[j] = toFloat(static_cast<double>(base[j]) * depth);
  }

  const int values = 2 * frames;
  for (int i = 0; i < values; ++i) {
    const int ch = i & 1;
    const float h = buffer[i];
    if (voiceCount == 0) {
      buffer[i] = 0.0f;
      continue;
    }
    const double dryPart = static_cast<double>(h) * dry;
    const double offset = ch ? static_cast<double>(stereoOffset) : 0.0;
    float sum = 0.0f;
    // The voices of a channel usually share one phase: one sine serves them all.
    double sharedPhase = -1.0;
    double sine = 0.0;
    for (int j = 0; j < voiceCount; ++j) {
      DelayVoice& r = voices[static_cast<size_t>(2 * j + ch)];
      r.lfoPhase += static_cast<double>(rate);
      if (r.lfoPhase != sharedPhase) {
        sharedPhase = r.lfoPhase;
        sine = sinD(sharedPhase + offset);
      }
      float t = toFloat((sine * span[j] + 1.0) + base[j]);
      // A negative base delay could reach before the write position; one
      // frame is the shortest delay a non-negative base can give.
      if (!(t >= 1.0f)) t = 1.0f;
      const int32_t v = floorD(t);
      const float frac = toFloat(static_cast<double>(t) - v);
      int32_t ia = r.writePos - v;
      if (ia < 0) ia += kLineLength;
      const int32_t ib = ia == 0 ? kLineLength - 1 : ia - 1;
      const double a = r.line[static_cast<size_t>(ia)];
      const double b = r.line[static_cast<size_t>(ib)];
      const float out = toFloat(dryPart + wet * (a + (b - a) * frac));
      r.line[static_cast<size_t>(r.writePos)] = toFloat(h + static_cast<double>(feedback) * out);
      sum = toFloat(static_cast<double>(sum) + out);
      r.writePos = r.writePos + 1 == kLineLength ? 0 : r.writePos + 1;
    }
    buffer[i] = sum;
  }
  return 1;
}

std::unique_ptr<Device> makeChorus(const DeviceInit& init) { return std::make_unique<Chorus>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"dry", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"wet", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"delay-time", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"depth", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"feedback", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"rate", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"stereo-phase", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"voice-count", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};
}  // namespace

const KindDescriptor kChorusKind{
    .kind = 24,
    .name = "chorus",
    .summary = "Multi-voice chorus: up to six modulated delay voices per channel",
    .role = KindRole::Effect,
    .gate = Gate::Input,
    .fixedColumns = 8,
    .perChannelColumns = 0,
    .readsVoices = true,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeChorus,
};

}  // namespace qm
