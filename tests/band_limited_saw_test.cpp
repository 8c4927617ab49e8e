// The band-limited sawtooth: latching at cycle starts, its constants and its waveform.
#include "dsp/band_limited_saw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/math.h"

namespace qm {
namespace {

BandLimitedSaw freshSaw() {
  BandLimitedSaw s;
  initSaw(s);
  return s;
}

TEST(BandLimitedSaw, InitSetsGainsAndLeak) {
  const BandLimitedSaw s = freshSaw();
  EXPECT_EQ(s.nyquistGain, 0.5f);
  EXPECT_EQ(s.pulseGain, 0.5f);
  EXPECT_EQ(s.latchedStep, 0.0f);
  EXPECT_EQ(s.phase, 0.0f);
  // Pole (1 - k) / (1 + k) with k = atan(pi / 10000): a corner near 4.41 Hz.
  EXPECT_NEAR(s.leak, -0.99937189, 1e-7);
}

TEST(BandLimitedSaw, StepOfOneHundredthLatchesItsConstants) {
  BandLimitedSaw s = freshSaw();
  const float first = nextSawSample(s, 0.01);
  EXPECT_EQ(s.latchedStep, 0.01f);
  EXPECT_EQ(s.period, 100.0f);
  EXPECT_EQ(s.termCount, 51.0f);
  EXPECT_NEAR(s.harmonicRatio, 0.98623270, 1e-7);
  EXPECT_NEAR(s.harmonicRatioPowM, 0.4931162, 2e-7);
  // At phase 0 the train peaks at (1 - a^M) / ((1 - a) P); the first output
  // is half of that pulse less the step, the integrator starting from rest.
  const double a = s.harmonicRatio, aM = s.harmonicRatioPowM;
  const double peak = (1.0 - aM) / ((1.0 - a) * 100.0);
  EXPECT_NEAR(first, 0.5 * (peak - 0.01), 1e-6);
  EXPECT_EQ(s.lastOut, first);
}

TEST(BandLimitedSaw, SettledWaveRepeatsEveryPeriodWithinItsRange) {
  BandLimitedSaw s = freshSaw();
  for (int i = 0; i < 44100; ++i) nextSawSample(s, 0.01);  // about 28 time constants
  std::vector<float> wave(1000);
  for (float& v : wave) v = nextSawSample(s, 0.01);
  // The float phase drifts by well under a millionth of a cycle per cycle, so
  // the wave repeats after 100 samples to within a few 1e-4 at its steep jump,
  // while a lag of one sample more or less misses the jump entirely.
  auto lagDifference = [&](size_t lag) {
    float worst = 0.0f;
    for (size_t i = 0; i + lag < wave.size(); ++i) worst = std::max(worst, std::fabs(wave[i] - wave[i + lag]));
    return worst;
  };
  EXPECT_LT(lagDifference(100), 5e-4f);
  EXPECT_GT(lagDifference(99), 0.1f);
  EXPECT_GT(lagDifference(101), 0.1f);
  const auto [lo, hi] = std::minmax_element(wave.begin(), wave.end());
  EXPECT_NEAR(*lo, -0.221, 0.001);
  EXPECT_NEAR(*hi, 0.226, 0.001);
}

TEST(BandLimitedSaw, StepChangeWaitsForTheCycleStart) {
  BandLimitedSaw steady = freshSaw();
  BandLimitedSaw changed = freshSaw();
  for (int i = 0; i < 40; ++i) nextSawSample(steady, 0.01), nextSawSample(changed, 0.01);
  // Mid-cycle: the new step is ignored until the phase wraps.
  int sample = 40;
  while (changed.phase < 1.0f) {
    ASSERT_EQ(nextSawSample(changed, 0.025), nextSawSample(steady, 0.01)) << sample;
    EXPECT_EQ(changed.latchedStep, 0.01f);
    ++sample;
  }
  EXPECT_GE(sample, 99);
  EXPECT_LE(sample, 101);
  nextSawSample(changed, 0.025);
  nextSawSample(steady, 0.01);
  EXPECT_EQ(changed.latchedStep, 0.025f);
  EXPECT_EQ(changed.period, 40.0f);
  EXPECT_EQ(changed.termCount, 21.0f);
  EXPECT_NE(changed.lastOut, steady.lastOut);
}

// The oscillator written out step by step, each rounding where it falls, so
// that a rounding moved or dropped in the unit shows as a differing sample.
struct PlainSaw {
  float phase = 0, nyquistGain = 0.5f, step = 0, period = 0, terms = 0, ratio = 0, ratioPowM = 0;
  float lastPulse = 0, lastOut = 0, leak = 0;

  PlainSaw() {
    const double k = atanF(0.00031415926f);
    leak = toFloat(-((1 - k) / (k + 1)));
  }
  void latch(double x) {
    step = toFloat(x);
    period = toFloat(1 / x);  // from the step as passed, not as latched
    const float h = toFloat(period * 0.5);
    terms = toFloat(floorF(h) + 1.0);
    ratio = powF(nyquistGain, toFloat(1 / static_cast<double>(h)));
    ratioPowM = powF(ratio, terms);
  }
  float next(double x) {
    if (phase >= 1) {
      phase = toFloat(phase - 1.0);
      latch(x);
    } else if (step == 0) {
      latch(x);
    }
    const double a = ratio, aM = ratioPowM;
    const float t = toFloat(phase * 6.2831854820251465);
    const float u = toFloat(terms * static_cast<double>(t));
    const double g = cosF(t);
    const double A = 1 - cosF(u) * aM;
    const double B = cosF(toFloat(static_cast<double>(u) - t)) * aM;
    const float n = toFloat(A - (g - B) * a);
    phase = toFloat(static_cast<double>(step) + phase);
    const float d = toFloat(((a - 2 * g) * a + 1) * period);
    const float pulse = toFloat(n / static_cast<double>(d) - step);
    const float out = toFloat((static_cast<double>(lastPulse) + pulse) * 0.5 - static_cast<double>(leak) * lastOut);
    lastPulse = pulse;
    lastOut = out;
    return out;
  }
};

TEST(BandLimitedSaw, MatchesTheStepByStepFormulasBitForBit) {
  // Steps as the synthesizer passes them: double products of two floats, so
  // that s(x) and x differ; a step that changes every 700 samples, mid-cycle.
  const double tuned = static_cast<double>(toFloat(261.6256 * 0.5 / 44100)) * 1.0594631f;
  const double deep = static_cast<double>(toFloat(16.3516 * 0.5 / 44100)) * 0.4767f;
  const double high = static_cast<double>(toFloat(8372.0 * 0.5 / 44100)) * 1.9f;
  const struct Case {
    double first, second;
  } cases[] = {{0.01, 0.01}, {tuned, tuned}, {deep, tuned}, {tuned, high}, {high, 0.7}};
  for (const Case& c : cases) {
    BandLimitedSaw saw = freshSaw();
    PlainSaw plain;
    for (int i = 0; i < 6000; ++i) {
      const double x = (i / 700) % 2 ? c.second : c.first;
      const float expected = plain.next(x);
      ASSERT_EQ(nextSawSample(saw, x), expected) << c.first << " sample " << i;
    }
  }
}

TEST(BandLimitedSaw, EveryStepGivesFiniteBoundedOutput) {
  // Low notes, the song's range, and steps of 0.5 and more (run unclamped).
  const double steps[] = {0.0001, 0.001, 0.01, 0.1, 0.3, 0.5, 0.75, 1.0, 3.7, 26.0};
  for (double step : steps) {
    BandLimitedSaw s = freshSaw();
    float peak = 0.0f;
    for (int i = 0; i < 20000; ++i) {
      const float v = nextSawSample(s, step);
      ASSERT_TRUE(std::isfinite(v)) << "step " << step << " sample " << i;
      peak = std::max(peak, std::fabs(v));
    }
    EXPECT_LT(peak, 2.0f) << step;
    EXPECT_EQ(s.latchedStep, toFloat(step));
    // Below a step of 1 one subtraction per call keeps the phase within a cycle.
    if (step < 1.0) {
      EXPECT_LT(s.phase, 1.0 + step) << step;
    }
  }
}

}  // namespace
}  // namespace qm
