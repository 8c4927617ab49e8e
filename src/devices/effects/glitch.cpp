// Kind 19: glitch effect, a buffer effect with gate, repeat, crush and stretch modes.
#include "devices/effects/glitch.h"

#include <algorithm>

#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr uint32_t kUnitFrames = 88;  // 88, not 88.2
constexpr uint32_t kRepeatRecordFrames = 44100;
constexpr uint32_t kStretchRecordFrames = 88200;
constexpr int32_t kCrossFadeFrames = 64;
}  // namespace

GlitchEffect::GlitchEffect(const DeviceInit& init) {
  history.allocate(2 * static_cast<size_t>(kHistoryFrames));
  copyRows(init);
}

void GlitchEffect::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  if (row[0] != 0xFF) pendingMode = row[0];
  uint8_t* const parameters[] = {&gateLength,  &repeatLength, &repeatDirection, &crushBits,
                                 &crushHold,   &stretchSpeed, &stretchChunk};
  for (int j = 0; j < 7; ++j)
    if (row[j + 1] != 0xFF) *parameters[j] = row[j + 1];
}

int GlitchEffect::render(float* buffer, int frames, float gain) {
  if (history.data() == nullptr) return 0;
  if (pendingMode != kNoPendingMode) {
    targetPosition = 0.0f;
    readPosition = 0.0f;
    previousReadPosition = 0.0f;
    frameCounter = 0;
    fadeCount = 0;
    mode = static_cast<uint8_t>(pendingMode);
    pendingMode = kNoPendingMode;
  }
  switch (mode) {
    case kGate: gate(buffer, frames); break;
    case kRepeat: repeat(buffer, frames); break;
    case kCrush: crush(buffer, frames, gain); break;
    case kStretch: stretch(buffer, frames); break;
    default: break;  // off, and every mode above 4
  }
  return 1;
}

// A mode whose divisor parameter is 0 leaves its frames unchanged; the counter
// still advances.

void GlitchEffect::gate(float* buffer, int frames) {
  for (int n = 0; n < frames; ++n, ++frameCounter) {
    if (gateLength == 0) continue;
    float* frame = buffer + 2 * n;
    const uint32_t length = gateLength * kUnitFrames;
    const uint32_t p = frameCounter % (2 * length);
    if (p < length) continue;
    float factor = 0.0f;
    if (const uint32_t d = p - length; d < 100) {
      factor = toFloat((100.0 - d) / 100.0);
    } else if (const uint32_t e = 2 * length - p; e < 100) {
      factor = toFloat((100.0 - e) / 100.0);
    } else {
      frame[0] = 0.0f;
      frame[1] = 0.0f;
      continue;
    }
    frame[0] = toFloat(static_cast<double>(frame[0]) * factor);
    frame[1] = toFloat(static_cast<double>(frame[1]) * factor);
  }
}

void GlitchEffect::repeat(float* buffer, int frames) {
  for (int n = 0; n < frames; ++n, ++frameCounter) {
    if (repeatLength == 0) continue;
    float* frame = buffer + 2 * n;
    const uint32_t length = repeatLength * kUnitFrames;
    if (frameCounter < kRepeatRecordFrames) record(frameCounter, frame);
    const uint32_t inLoop = frameCounter % length;
    const float* source;
    if (repeatDirection == 0) {
      source = recorded(inLoop);
    } else if (repeatDirection == 1) {
      // 0, 1, ..., L - 1, then L, L - 1, ..., 1.
      source = recorded(frameCounter % (2 * length) < length ? inLoop : length - inLoop);
    } else {
      continue;
    }
    frame[0] = source[0];
    frame[1] = source[1];
  }
}

void GlitchEffect::crush(float* buffer, int frames, float gain) {
  // 2^31 wraps to the most negative int32, as the 32-bit shift does.
  const int32_t step = static_cast<int32_t>(1u << (crushBits % 32));
  const double g = gain;
  auto quantize = [&](float h) {
    const int32_t n = roundToInt(static_cast<double>(h) * 65536.0);
    const int32_t q = n / step * step;
    return toFloat(q * (1.0 / 65536.0) * g);
  };
  for (int n = 0; n < frames; ++n, ++frameCounter) {
    if (crushHold == 0) continue;
    float* frame = buffer + 2 * n;
    if (frameCounter % crushHold == 0) {
      heldLeft = quantize(toFloat(frame[0] / g));
      heldRight = quantize(toFloat(frame[1] / g));
    }
    frame[0] = heldLeft;
    frame[1] = heldRight;
  }
}

void GlitchEffect::stretch(float* buffer, int frames) {
  for (int n = 0; n < frames; ++n, ++frameCounter) {
    if (stretchChunk == 0) continue;
    float* frame = buffer + 2 * n;
    if (frameCounter < kStretchRecordFrames) record(frameCounter, frame);
    if (frameCounter % (stretchChunk * 8u) == 0) {
      previousReadPosition = readPosition;
      fadeCount = 0;
      readPosition = targetPosition;
    }
    if (readPosition < static_cast<float>(kStretchRecordFrames)) {
      const float w = toFloat(std::min(fadeCount, kCrossFadeFrames) / static_cast<double>(kCrossFadeFrames));
      ++fadeCount;
      // Positions stay below 88200 plus two chunks, inside the history; the
      // check keeps every read inside it whatever the parameters do.
      const uint32_t i = static_cast<uint32_t>(roundToInt(readPosition));
      const uint32_t j = static_cast<uint32_t>(roundToInt(previousReadPosition));
      const float* current = i < kHistoryFrames ? recorded(i) : nullptr;
      const float* previous = j < kHistoryFrames ? recorded(j) : nullptr;
      const double cl = current ? current[0] : 0.0, cr = current ? current[1] : 0.0;
      const double pl = previous ? previous[0] : 0.0, pr = previous ? previous[1] : 0.0;
      frame[0] = toFloat(cl * w + pl * (1.0 - w));
      frame[1] = toFloat(cr * w + pr * (1.0 - w));
    } else {
      frame[0] = 0.0f;
      frame[1] = 0.0f;
    }
    readPosition = toFloat(readPosition + 1.0);
    previousReadPosition = toFloat(previousReadPosition + 1.0);
    targetPosition = toFloat(targetPosition + stretchSpeed / 254.0);
  }
}

std::unique_ptr<Device> makeGlitch(const DeviceInit& init) { return std::make_unique<GlitchEffect>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"mode", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"gate-length", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"repeat-length", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"repeat-direction", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"crush-bits", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"crush-hold", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"stretch-speed", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"stretch-chunk", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};
}  // namespace

const KindDescriptor kGlitchKind{
    .kind = 19,
    .name = "glitch",
    .summary = "Buffer effects: gate, repeat, bit crush or stretch",
    .role = KindRole::Effect,
    .gate = Gate::Input,
    .fixedColumns = 8,
    .perChannelColumns = 0,
    .readsVoices = true,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeGlitch,
};

}  // namespace qm
