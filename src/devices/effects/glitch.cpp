// Kind 19: glitch effect, a buffer effect with gate, repeat, crush and stretch modes.
#include "devices/effects/glitch.h"

#include <algorithm>

#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
// This is the unit for the gate half-period and the repeat loop: byte 63 gives 63 * 88 = 5544
// frames.
constexpr uint32_t kUnitFrames = 88;  // 88, not 88.2
// The repeat records only this many frames after its mode starts; later loops replay that
// recording.
constexpr uint32_t kRepeatRecordFrames = kSampleRate;
// The stretch records only the first 88200 frames after its mode starts; reads at or past this
// position give silence.
constexpr uint32_t kStretchRecordFrames = 88200;
// Frames over which each stretch jump fades from the old read position to the new one.
constexpr int32_t kCrossFadeFrames = 64;
// Byte 64 gives a chunk of 512 frames.
constexpr uint32_t kChunkUnitFrames = 8;
constexpr double kRealTimeSpeed = 254.0;  // the stretch speed byte that runs in real time

// The gate's half-period and the repeat's loop, in frames.
uint32_t unitFrames(uint8_t b) { return b * kUnitFrames; }
// Byte 0 gives 0, and stretch skips its frames before it would use this as a divisor.
uint32_t chunkFrames(uint8_t b) { return b * kChunkUnitFrames; }
// Low bits dropped by the crush; 2 to this power is its step.
uint32_t crushShift(uint8_t b) { return b % 32u; }
// Frames the stretch clock advances per frame.
double stretchRate(uint8_t b) { return b / kRealTimeSpeed; }
}  // namespace

// The history holds two floats per frame, left and right interleaved; record and recorded index it
// by frame.
GlitchEffect::GlitchEffect(const DeviceInit& init) {
  history.allocate(2 * static_cast<size_t>(kHistoryFrames));
  copyRows(init);
}

// Column 0 only queues a mode, and columns 1 to 7 map in order onto the parameter bytes; 0xFF
// keeps any of them.
void GlitchEffect::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  if (row[0] != 0xFF) pendingMode = row[0];
  uint8_t* const parameters[] = {&gateLength,  &repeatLength, &repeatDirection, &crushBits,
                                 &crushHold,   &stretchSpeed, &stretchChunk};
  for (int j = 0; j < 7; ++j)
    if (row[j + 1] != 0xFF) *parameters[j] = row[j + 1];
}

// Without a history buffer the block is left untouched and 0 is returned.
int GlitchEffect::render(float* buffer, int frames) {
  if (history.data() == nullptr) return 0;
  // A queued mode takes effect at the start of the next block and resets the counter and
  // positions. Writing the same mode again therefore restarts it from frame 0.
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
    case kCrush: crush(buffer, frames); break;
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
    const uint32_t length = unitFrames(gateLength);
    // p runs over [0, 2L): the first half passes, and the second half fades out, stays silent,
    // then fades in. With L = 5544, p = 5594 gives factor 0.5 and p = 11087 gives 0.99. When L is
    // under 100, as at byte 1 (L = 88), d is always below 100: the closed half is only a fade-out,
    // down to 0.13, and is never silent.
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
    const uint32_t length = unitFrames(repeatLength);
    // Each input frame is recorded before the read, so every index a read asks for up to the
    // current counter has already been stored. In back-and-forth mode, index L is first read at
    // counter L, just after it is recorded.
    if (frameCounter < kRepeatRecordFrames) record(frameCounter, frame);
    const uint32_t inLoop = frameCounter % length;
    const float* source;
    if (repeatDirection == 0) {
      source = recorded(inLoop);
    } else if (repeatDirection == 1) {
      // 0, 1, ..., L - 1, then L, L - 1, ..., 1.
      source = recorded(frameCounter % (2 * length) < length ? inLoop : length - inLoop);
    } else {
      // Any other direction passes the frame unchanged, but recording has still happened.
      continue;
    }
    frame[0] = source[0];
    frame[1] = source[1];
  }
}

// Samples are scaled by 65536, rounded, then divided by the step; integer division truncates
// towards zero. Example with 8 bits (step 256): 0.3 becomes 19661, then 76 * 256 = 19456, which
// gives 0.296875.
void GlitchEffect::crush(float* buffer, int frames) {
  // 2^31 wraps to the most negative int32, as the 32-bit shift does.
  const int32_t step = static_cast<int32_t>(1u << crushShift(crushBits));
  auto quantize = [&](float h) {
    const int32_t n = roundToInt(static_cast<double>(h) * 65536.0);
    const int32_t q = n / step * step;
    return toFloat(q * (1.0 / 65536.0));
  };
  for (int n = 0; n < frames; ++n, ++frameCounter) {
    if (crushHold == 0) continue;
    float* frame = buffer + 2 * n;
    // Sample and hold: the counter restarts at 0 with the mode, so frame 0 always samples. With a
    // hold of 4, frames 0, 4 and 8 sample. The held values persist across blocks through the
    // state.
    if (frameCounter % crushHold == 0) {
      heldLeft = quantize(frame[0]);
      heldRight = quantize(frame[1]);
    }
    frame[0] = heldLeft;
    frame[1] = heldRight;
  }
}

// At each chunk boundary the read position jumps to the target clock, which advances by the speed
// rate per frame. The old position keeps running for the cross-fade. Example with speed 127 and
// chunk 64 (512 frames): at frame 512 the target is about 256, so reading jumps back from 512 to
// 256 and the recording plays at half speed.
void GlitchEffect::stretch(float* buffer, int frames) {
  for (int n = 0; n < frames; ++n, ++frameCounter) {
    if (stretchChunk == 0) continue;
    float* frame = buffer + 2 * n;
    if (frameCounter < kStretchRecordFrames) record(frameCounter, frame);
    if (frameCounter % chunkFrames(stretchChunk) == 0) {
      previousReadPosition = readPosition;
      fadeCount = 0;
      readPosition = targetPosition;
    }
    if (readPosition < static_cast<float>(kStretchRecordFrames)) {
      // The weight rises by 1/64 per frame and stays at 1 once fadeCount passes 64. At frame 0
      // both positions are 0, so the fade is inaudible.
      const float w = toFloat(std::min(fadeCount, kCrossFadeFrames) / static_cast<double>(kCrossFadeFrames));
      ++fadeCount;
      // Positions stay below 88200 plus two chunks, inside the history; the
      // check keeps every read inside it whatever the parameters do.
      const uint32_t i = static_cast<uint32_t>(roundToInt(readPosition));
      const uint32_t j = static_cast<uint32_t>(roundToInt(previousReadPosition));
      // A position outside the history contributes 0 to the blend.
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
    // The read positions advance one frame per frame, rounded to float each step.
    readPosition = toFloat(readPosition + 1.0);
    previousReadPosition = toFloat(previousReadPosition + 1.0);
    targetPosition = toFloat(targetPosition + stretchRate(stretchSpeed));
  }
}

// The whole history array is written, so the stored state's size follows kHistoryFrames.
template <typename S, typename Self>
void GlitchEffect::state(S& s, Self& d) {
  s.value(d.pendingMode);
  s.value(d.frameCounter);
  s.array(d.history);
  s.value(d.readPosition);
  s.value(d.previousReadPosition);
  s.value(d.targetPosition);
  s.value(d.fadeCount);
  s.value(d.heldLeft);
  s.value(d.heldRight);
  s.value(d.mode);
  s.value(d.gateLength);
  s.value(d.repeatLength);
  s.value(d.repeatDirection);
  s.value(d.crushBits);
  s.value(d.crushHold);
  s.value(d.stretchSpeed);
  s.value(d.stretchChunk);
}
bool GlitchEffect::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool GlitchEffect::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeGlitch(const DeviceInit& init) { return std::make_unique<GlitchEffect>(init); }

namespace {
// Converts the 88-frame units of a byte to milliseconds for display.
double unitMs(uint8_t b) { return samplesToMs(unitFrames(b)); }

// Entry 0 is the mode trigger, and entries 1 to 7 follow tick's parameters array order.
constexpr ColumnInfo kFixedColumns[] = {
    {"mode",
     "starts a mode at the next block, from its beginning: 0 off (the sound passes), 1 gate, 2 repeat, 3 crush, "
     "4 stretch, 5 to 254 off; nothing starts until a row writes it",
     ColumnRole::Trigger, Unit::None, nullptr, kKeepByte},
    {"gate-length",
     "gate: half-period in steps of 88 frames (2.0 ms), up to 507 ms; open for one half, then a 100-frame "
     "fade-out, silence, and a 100-frame fade-in (0: the gate does nothing)",
     ColumnRole::Parameter, Unit::Ms, unitMs, 63},
    {"repeat-length",
     "repeat: length of the loop replayed from the start of the recording, in steps of 88 frames (2.0 ms), up to "
     "507 ms (0: nothing is replayed)",
     ColumnRole::Parameter, Unit::Ms, unitMs, 63},
    {"repeat-direction", "repeat: 0 loops forward, 1 back and forth, any other value lets the sound pass",
     ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"crush-bits",
     "crush: low bits dropped from a 16-bit sample, 0 to 30 (only the value mod 32 counts): 8 leaves an 8-bit "
     "sound",
     ColumnRole::Parameter, Unit::None, [](uint8_t b) -> double { return crushShift(b); }, 8},
    {"crush-hold",
     "crush: frames each sampled frame is held, 1 to 254 (4 sounds like 11 025 Hz; 0: the crush does nothing)",
     ColumnRole::Parameter, Unit::None, nullptr, 4},
    {"stretch-speed",
     "stretch: speed of the clock the chunks follow, 0 to 100 % of real time (127 plays the recording at half "
     "speed, twice as long)",
     ColumnRole::Parameter, Unit::Percent, [](uint8_t b) { return 100.0 * stretchRate(b); }, 127},
    {"stretch-chunk",
     "stretch: length of each chunk played before the next jump, in steps of 8 frames, up to 46 ms (0: the "
     "stretch does nothing)",
     ColumnRole::Parameter, Unit::Ms, [](uint8_t b) { return samplesToMs(chunkFrames(b)); }, 64},
};
}  // namespace

// fixedColumns is the mode column plus the seven parameter columns, eight in all, matching
// row[0..7] in tick.
const KindDescriptor kGlitchKind{
    .kind = 19,
    .name = "glitch",
    .summary = "Rhythmic buffer tricks started from the pattern: gate, repeat (stutter), bit crush or time stretch",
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
