// Kind 5: stereo feedback echo with an independent delay line per channel.
#include "devices/effects/stereo_echo.h"

#include "devices/device_makers.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr int kKind = 5;

// One sample of one channel. The gains are byte / 255 in double on every use.
// A ring of length 0 holds the position at 0.
inline float echoStep(float x, float* line, int32_t& pos, int ring, uint8_t dry, uint8_t echo, uint8_t feedback) {
  const double guard = kDenormalGuard;
  const float d = line[pos];
  const float out = toFloat(toFloat(x * (dry / 255.0) + d * (echo / 255.0)) + guard);
  const float stored = toFloat(x + d * (feedback / 255.0));
  line[pos] = toFloat(stored + guard);
  pos = ring > 0 ? (pos + 1) % ring : 0;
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
  for (int i = 0; i < frames; ++i) {
    float* frame = buffer + 2 * i;
    frame[0] = echoStep(frame[0], left, posL, ringL, dryL, echoL, feedbackL);
    frame[1] = echoStep(frame[1], right, posR, ringR, dryR, echoR, feedbackR);
  }
  return 1;
}

std::unique_ptr<Device> makeStereoEcho(const DeviceInit& init) { return std::make_unique<StereoEcho>(init); }

}  // namespace qm
