// Kind 5: stereo feedback echo with an independent delay line per channel.
#include "devices/effects/stereo_echo.h"

#include "devices/device_makers.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr int kKind = 5;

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
  copyRows(init.data, init.rowCount, kindColumnCount(kKind, init.voices), kindRowStride(kKind, init.voices));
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

}  // namespace qm
