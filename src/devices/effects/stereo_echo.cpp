// Kind 5: stereo feedback echo with an independent delay line per channel.
#include "devices/effects/stereo_echo.h"

#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

// The gains of one channel: byte / 255 in double, never rounded to float.
struct EchoGains {
  double dry, echo, feedback;
};

// One sample of one channel. A ring of length 0 holds the position at 0.
inline float echoStep(float x, float* line, int32_t& pos, int ring, const EchoGains& g) {
  const double guard = kDenormalGuard;
  const float d = line[pos];
  const float out = toFloat(toFloat(x * g.dry + d * g.echo) + guard);
  const float stored = toFloat(x + d * g.feedback);
  line[pos] = toFloat(stored + guard);
  // After a row shortens the ring the position may lie beyond it; the modulo brings it back.
  const int32_t next = pos + 1;
  pos = ring <= 0 ? 0 : next < ring ? next : next % ring;
  return out;
}
}  // namespace

StereoEcho::StereoEcho(const DeviceInit& init) {
  copyRows(init);
  lineL.allocate(kEchoLineLength);
  lineR.allocate(kEchoLineLength);
}

void StereoEcho::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  uint8_t* params[] = {&dryL, &dryR, &echoL, &echoR, &lengthL, &lengthR, &unused6, &unused7, &feedbackL, &feedbackR};
  for (int j = 0; j < 10; ++j)
    if (row[j] != 0xFF) *params[j] = row[j];
}

int StereoEcho::render(float* buffer, int frames, float) {
  float* left = lineL.data();
  float* right = lineR.data();
  if (!left || !right) return 1;  // lines that could not be allocated leave the block as it is
  const int ringL = lengthL * kEchoLengthStep;
  const int ringR = lengthR * kEchoLengthStep;
  const EchoGains gainsL = {dryL / 255.0, echoL / 255.0, feedbackL / 255.0};
  const EchoGains gainsR = {dryR / 255.0, echoR / 255.0, feedbackR / 255.0};
  for (int i = 0; i < frames; ++i) {
    float* frame = buffer + 2 * i;
    frame[0] = echoStep(frame[0], left, posL, ringL, gainsL);
    frame[1] = echoStep(frame[1], right, posR, ringR, gainsR);
  }
  return 1;
}

std::unique_ptr<Device> makeStereoEcho(const DeviceInit& init) { return std::make_unique<StereoEcho>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"dry-l", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"dry-r", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"echo-l", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"echo-r", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"length-l", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"length-r", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {nullptr, "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {nullptr, "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"feedback-l", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"feedback-r", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};
}  // namespace

const KindDescriptor kStereoEchoKind{
    .kind = 5,
    .name = "stereo-echo",
    .summary = "Two echo lines with their own length and feedback, dry and echo levels per channel",
    .role = KindRole::Effect,
    .gate = Gate::Always,
    .fixedColumns = 10,
    .perChannelColumns = 0,
    .readsVoices = false,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeStereoEcho,
};

}  // namespace qm
