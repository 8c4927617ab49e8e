// Kind 5: stereo feedback echo with an independent delay line per channel.
#include "devices/effects/stereo_echo.h"

#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

// A level or feedback byte as the share it applies, in double, never rounded to float.
double echoShare(uint8_t b) { return b / 255.0; }
// The ring a length byte makes: the echo returns this many samples after its input.
int echoLengthSamples(uint8_t b) { return b * kEchoLengthStep; }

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

int StereoEcho::render(float* buffer, int frames) {
  float* left = lineL.data();
  float* right = lineR.data();
  if (!left || !right) return 1;  // lines that could not be allocated leave the block as it is
  const int ringL = echoLengthSamples(lengthL);
  const int ringR = echoLengthSamples(lengthR);
  const EchoGains gainsL = {echoShare(dryL), echoShare(echoL), echoShare(feedbackL)};
  const EchoGains gainsR = {echoShare(dryR), echoShare(echoR), echoShare(feedbackR)};
  for (int i = 0; i < frames; ++i) {
    float* frame = buffer + 2 * i;
    frame[0] = echoStep(frame[0], left, posL, ringL, gainsL);
    frame[1] = echoStep(frame[1], right, posR, ringR, gainsR);
  }
  return 1;
}

template <typename S, typename Self>
void StereoEcho::state(S& s, Self& d) {
  s.value(d.dryL);
  s.value(d.dryR);
  s.value(d.echoL);
  s.value(d.echoR);
  s.value(d.lengthL);
  s.value(d.lengthR);
  s.value(d.unused6);
  s.value(d.unused7);
  s.value(d.feedbackL);
  s.value(d.feedbackR);
  s.array(d.lineL);
  s.array(d.lineR);
  s.value(d.posL);
  s.value(d.posR);
}
bool StereoEcho::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool StereoEcho::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeStereoEcho(const DeviceInit& init) { return std::make_unique<StereoEcho>(init); }

namespace {
double levelDb(uint8_t b) { return gainToDb(echoShare(b)); }
double lengthMs(uint8_t b) { return samplesToMs(echoLengthSamples(b)); }
double sharePercent(uint8_t b) { return 100.0 * echoShare(b); }

constexpr ColumnInfo kFixedColumns[] = {
    {"dry-l", "level of the left input in the left output, -inf to 0 dB", ColumnRole::Parameter, Unit::Db, levelDb,
     254},
    {"dry-r", "level of the right input in the right output, -inf to 0 dB", ColumnRole::Parameter, Unit::Db, levelDb,
     254},
    {"echo-l", "level of the left echo in the left output, -inf to 0 dB", ColumnRole::Parameter, Unit::Db, levelDb,
     128},
    {"echo-r", "level of the right echo in the right output, -inf to 0 dB", ColumnRole::Parameter, Unit::Db, levelDb,
     128},
    {"length-l",
     "time from the left input to its echo, 0 ms to 1 958 ms in steps of 340 samples (7.71 ms); 0 echoes the "
     "previous sample",
     ColumnRole::Parameter, Unit::Ms, lengthMs, 32},
    {"length-r", "time from the right input to its echo, the same way: steps of 340 samples (7.71 ms)",
     ColumnRole::Parameter, Unit::Ms, lengthMs, 48},
    {nullptr, "unused", ColumnRole::Parameter, Unit::None, nullptr, kKeepByte},
    {nullptr, "unused", ColumnRole::Parameter, Unit::None, nullptr, kKeepByte},
    {"feedback-l", "share of the left echo fed back into its line, 0 to 100 %: each repeat is this much of the last",
     ColumnRole::Parameter, Unit::Percent, sharePercent, 102},
    {"feedback-r", "share of the right echo fed back into its line, 0 to 100 %", ColumnRole::Parameter, Unit::Percent,
     sharePercent, 102},
};
}  // namespace

const KindDescriptor kStereoEchoKind{
    .kind = 5,
    .name = "stereo-echo",
    .summary = "Feedback echo with a line per channel, each with its own length, feedback, dry and echo level",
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
