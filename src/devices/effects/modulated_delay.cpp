// Kind 8: modulated delay, a swept delay of the left channel mixed into both.
#include "devices/effects/modulated_delay.h"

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

}  // namespace

ModulatedDelay::ModulatedDelay(const DeviceInit& init) {
  line.allocate(kLineLength);
  copyRows(init);
}

void ModulatedDelay::tick() {
  if (const uint8_t* row = nextRow()) applyColumns(row, params.data(), kColumns);
}

int ModulatedDelay::render(float* buffer, int frames, float gain) {
  if (line.data() == nullptr) return 0;
  const float w = sweepStep(params[kFlangeRate]);
  const double depth = depthSamples(params[kFlangeDepth]);
  const int mixMode = params[kMixMode];
  const double guard = kDenormalGuard;
  const double g = gain;

  for (int n = 0; n < frames; ++n) {
    float* frame = buffer + 2 * n;
    // The phase is recomputed from the frame counter: no stored phase.
    const float d = toFloat((static_cast<double>(sinF(toFloat(frameCount * static_cast<double>(w)))) + 1.1) * depth);
    const int32_t r = roundToInt(d);
    const float frac = toFloat(static_cast<double>(d) - r);
    const int32_t ia = roundToInt(writeIndex - static_cast<double>(d) + kLineLength) % kLineLength;
    const int32_t ib = roundToInt(writeIndex - static_cast<double>(d) - 1.0 + kLineLength) % kLineLength;
    const double a = line[static_cast<size_t>(ia)];
    const double b = line[static_cast<size_t>(ib)];
    const float v = toFloat(toFloat(a * (1.0 - frac) + b * frac) + guard);
    line[static_cast<size_t>(writeIndex)] = frame[0];
    writeIndex = writeIndex + 1 == kLineLength ? 0 : writeIndex + 1;

    const double left = frame[0];
    const double right = frame[1];
    switch (mixMode) {
      case 0:
        frame[0] = v;
        frame[1] = v;
        break;
      case 1:
        frame[0] = toFloat(left + v);
        frame[1] = toFloat(right + v);
        break;
      case 2:
        frame[0] = toFloat(left - v);
        frame[1] = toFloat(right - v);
        break;
      case 3:
        frame[0] = toFloat(v - left);
        frame[1] = toFloat(v - right);
        break;
      case 4:
        frame[0] = toFloat(g * (left / g) * (v / g));
        frame[1] = toFloat(g * (right / g) * (v / g));
        break;
      default:  // no operation: the block passes unchanged
        break;
    }
    // Wraps like the processor's 32-bit counter after about 13 hours.
    frameCount = static_cast<int32_t>(static_cast<uint32_t>(frameCount) + 1u);
  }
  return 1;
}

std::unique_ptr<Device> ModulatedDelay::clone() const { return cloneOf(*this); }
void ModulatedDelay::restore(const Device& from) { restoreOf(*this, from); }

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
