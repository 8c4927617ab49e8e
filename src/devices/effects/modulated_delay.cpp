// Kind 8: modulated delay, a swept delay of the left channel mixed into both.
#include "devices/effects/modulated_delay.h"

#include <algorithm>
#include <cstddef>

#include "dsp/fast_sine.h"
#include "dsp/lanes.h"
#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

constexpr double kPi = 3.141592653589793;

// The sine's phase step in radians per frame: byte / 25.5 Hz, with 3.14159 as
// written, not pi.
float sweepStep(uint8_t b) { return toFloat(b / 25.5 * 2.0 * 3.14159 / kSampleRateD); }
// The depth byte is the delay's scale in samples: the sweep runs from 0.1 to 2.1 times it.
double depthSamples(uint8_t b) { return b; }

// Frames whose sweep is worked out together before the line is read and
// written frame by frame.
constexpr int kRunFrames = 64;
// The passes over a run take whole groups of frames (a fixed trip count the
// compiler turns into vector operations); the frames past the run's end are
// computed and never used.
constexpr int kGroupFrames = 8;
static_assert(kRunFrames % kGroupFrames == 0);
// The taps lie at most 2.1 x 255 + 1 frames behind the write position, so
// write position + line length - delay lies in [0, 2 x line length).
static_assert(2.1 * 255 + 1 < ModulatedDelay::kLineLength);

// The sweep over a run of frames: the two line positions each frame reads
// and the weight of the second.
struct SweepRun {
  float sine[kRunFrames];
  int32_t tapA[kRunFrames];
  int32_t tapB[kRunFrames];
  float frac[kRunFrames];
};

// sinF(toFloat(count x w)) for the frame counts frameCount + k, k < n (even),
// the counter wrapping at 32 bits. The angles are floats, so that is
// sinToFloat of each; the angles of a few frames lie close together, so one
// sine and the angle sum where that proves the float, else the polynomial or
// the library frame by frame.
void sweepSines(int32_t frameCount, float w, int n, SweepRun& s) {
  const auto count = [&](int i) {
    return static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(frameCount) + static_cast<uint32_t>(i)));
  };
  for (int g = 0; g < n; g += kMaxNearRun) {
    const int m = std::min(kMaxNearRun, n - g);
    double angle[kMaxNearRun];
    for (int k = 0; k < m; k += 2)
      store2(angle + k, roundToFloat2(Double2{count(g + k), count(g + k + 1)} * static_cast<double>(w)));
    if (!sinToFloatNearRun(angle, m, s.sine + g)) sinToFloatRun(angle, m, s.sine + g);
  }
}

// The delay of each frame and the taps it reads, from the write position of
// frame 0. roundToInt's nearest-even rounding is taken from nearestInteger:
// every value here lies well inside both ranges.
void sweepTaps(double depth, int32_t writeIndex, int n, SweepRun& s) {
  constexpr int32_t kLength = ModulatedDelay::kLineLength;
  for (int g = 0; g < n; g += kGroupFrames) {
    for (int l = 0; l < kGroupFrames; ++l) {
      const int k = g + l;
      const float d = toFloat((static_cast<double>(s.sine[k]) + 1.1) * depth);
      s.frac[k] = toFloat(static_cast<double>(d) - nearestInteger(d));
      int32_t at = writeIndex + k;
      at -= at >= kLength ? kLength : 0;
      // roundToInt(x) % kLength for x in [0, 2 kLength).
      int32_t a = static_cast<int32_t>(nearestInteger(at - static_cast<double>(d) + kLength));
      a -= a >= kLength ? kLength : 0;
      int32_t b = static_cast<int32_t>(nearestInteger(at - static_cast<double>(d) - 1.0 + kLength));
      b -= b >= kLength ? kLength : 0;
      s.tapA[k] = a;
      s.tapB[k] = b;
    }
  }
}

// How the swept copy v of the left input meets each channel.
void mix(float* frame, const float* v, int n, int mixMode) {
  switch (mixMode) {
    case 0:
      for (int k = 0; k < n; ++k) frame[2 * k] = frame[2 * k + 1] = v[k];
      break;
    case 1:
      for (int k = 0; k < n; ++k) {
        frame[2 * k] = toFloat(static_cast<double>(frame[2 * k]) + v[k]);
        frame[2 * k + 1] = toFloat(static_cast<double>(frame[2 * k + 1]) + v[k]);
      }
      break;
    case 2:
      for (int k = 0; k < n; ++k) {
        frame[2 * k] = toFloat(static_cast<double>(frame[2 * k]) - v[k]);
        frame[2 * k + 1] = toFloat(static_cast<double>(frame[2 * k + 1]) - v[k]);
      }
      break;
    case 3:
      for (int k = 0; k < n; ++k) {
        frame[2 * k] = toFloat(v[k] - static_cast<double>(frame[2 * k]));
        frame[2 * k + 1] = toFloat(v[k] - static_cast<double>(frame[2 * k + 1]));
      }
      break;
    case 4:
      for (int k = 0; k < n; ++k) {
        const double left = frame[2 * k];
        const double right = frame[2 * k + 1];
        frame[2 * k] = toFloat(left * v[k]);
        frame[2 * k + 1] = toFloat(right * v[k]);
      }
      break;
    default:  // no operation: the block passes unchanged
      break;
  }
}

}  // namespace

ModulatedDelay::ModulatedDelay(const DeviceInit& init) {
  line.allocate(kLineLength);
  copyRows(init);
}

void ModulatedDelay::tick() {
  if (const uint8_t* row = nextRow()) applyColumns(row, params.data(), kColumns);
}

int ModulatedDelay::render(float* buffer, int frames) {
  if (line.data() == nullptr) return 0;
  const float w = sweepStep(params[kFlangeRate]);
  const double depth = depthSamples(params[kFlangeDepth]);
  const int mixMode = params[kMixMode];
  const double guard = kDenormalGuard;

  // The sweep's delay and taps at each frame depend only on the frame counter
  // and the write position, so they are worked out for a run of frames
  // before the line is read and written frame by frame.
  for (int first = 0; first < frames; first += kRunFrames) {
    const int n = std::min(kRunFrames, frames - first);
    float* run = buffer + 2 * static_cast<ptrdiff_t>(first);
    const int padded = (n + kGroupFrames - 1) / kGroupFrames * kGroupFrames;
    SweepRun s;
    sweepSines(frameCount, w, padded, s);
    sweepTaps(depth, writeIndex, padded, s);
    // The taps may reach frames written earlier in the run: reads and writes
    // keep their order.
    float v[kRunFrames];
    for (int k = 0; k < n; ++k) {
      const double a = line[static_cast<size_t>(s.tapA[k])];
      const double b = line[static_cast<size_t>(s.tapB[k])];
      v[k] = toFloat(toFloat(a * (1.0 - s.frac[k]) + b * s.frac[k]) + guard);
      line[static_cast<size_t>(writeIndex)] = run[2 * k];
      writeIndex = writeIndex + 1 == kLineLength ? 0 : writeIndex + 1;
    }
    // Wraps like the processor's 32-bit counter after about 13 hours.
    frameCount = static_cast<int32_t>(static_cast<uint32_t>(frameCount) + static_cast<uint32_t>(n));
    mix(run, v, n, mixMode);
  }
  return 1;
}

template <typename S, typename Self>
void ModulatedDelay::state(S& s, Self& d) {
  s.value(d.params);
  s.value(d.writeIndex);
  s.value(d.frameCount);
  // A tap of a delay under half a frame reads the oldest write: the whole line can be read.
  s.array(d.line);
}
bool ModulatedDelay::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool ModulatedDelay::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeModulatedDelay(const DeviceInit& init) { return std::make_unique<ModulatedDelay>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"flange-rate", "speed of the sweep, 0 Hz to 9.96 Hz in steps of 0.039 Hz", ColumnRole::Parameter, Unit::Hz,
     [](uint8_t b) { return sweepStep(b) * kSampleRateD / (2 * kPi); }, 6},
    {"flange-depth",
     "scale of the delay, 0 ms to 5.8 ms: the sweep runs from 0.1 to 2.1 times it (at most 12.1 ms), around 1.1 "
     "times it",
     ColumnRole::Parameter, Unit::Ms, [](uint8_t b) { return samplesToMs(depthSamples(b)); }, 100},
    {"mix-mode",
     "how the swept copy of the left input meets each channel: 0 replaces it, 1 adds (flanger), 2 subtracts, "
     "3 subtracts the channel from it, 4 multiplies; above 4 the sound passes",
     ColumnRole::Parameter, Unit::None, nullptr, 1},
};
}  // namespace

const KindDescriptor kModulatedDelayKind{
    .kind = 8,
    .name = "modulated-delay",
    .summary =
        "Flanger: a short delay of the left channel, swept by a sine and added to, subtracted from or multiplied with "
        "both channels",
    .role = KindRole::Effect,
    .gate = Gate::Input,
    .fixedColumns = 3,
    .perChannelColumns = 0,
    .readsVoices = false,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeModulatedDelay,
};

}  // namespace qm
