/*
 * Produces a sawtooth one sample per call by summing its harmonics in closed form, removing their
 * mean and integrating the result. initSaw must run first, and latch refreshes the pitch-dependent
 * terms only when the phase wraps.
 */
#include "dsp/band_limited_saw.h"

#include "dsp/math.h"

namespace qm {
namespace {

constexpr float kLeakTan = 0.00031415926f;           // pi / 10000, single precision
constexpr double kTwoPi = 6.2831854820251465;        // 2 pi rounded to single precision

// Example: x = 0.01 gives P = 100, h = 50, M = 51 and a = 0.5^0.02 (about 0.986), so a^M is about
// 0.49.
void latch(BandLimitedSaw& s, double x) {
  s.latchedStep = toFloat(x);
  s.period = toFloat(1.0 / x);
  const float h = toFloat(static_cast<double>(s.period) * 0.5);
  s.termCount = toFloat(static_cast<double>(floorF(h)) + 1.0);
  const float e = toFloat(1.0 / h);
  s.harmonicRatio = powF(s.nyquistGain, e);
  s.harmonicRatioPowM = powF(s.harmonicRatio, s.termCount);
}

}  // namespace

void initSaw(BandLimitedSaw& s) {
  s.phase = 0.0f;
  s.latchedStep = 0.0f;
  s.period = 0.0f;
  s.lastPulse = 0.0f;
  s.lastOut = 0.0f;
  s.nyquistGain = 0.5f;
  // k is about 3.14e-4, so leak is about -0.99937.
  const double k = atanF(kLeakTan);
  s.leak = toFloat(-((1.0 - k) / (k + 1.0)));
  s.pulseGain = 0.5f;
}

float nextSawSample(BandLimitedSaw& s, double x) {
  if (s.phase >= 1.0f) {
    s.phase = toFloat(static_cast<double>(s.phase) - 1.0);
    latch(s, x);
  } else if (s.latchedStep == 0.0f) {
    latch(s, x);
  }

  const double a = s.harmonicRatio;
  const double aM = s.harmonicRatioPowM;
  const double p = s.period;
  const float t = toFloat(static_cast<double>(s.phase) * kTwoPi);
  const float u = toFloat(static_cast<double>(s.termCount) * t);
  const double g = cosF(t);
  const double numA = 1.0 - static_cast<double>(cosF(u)) * aM;
  const double numB = static_cast<double>(cosF(toFloat(static_cast<double>(u) - t))) * aM;
  const float n = toFloat(numA - (g - numB) * a);
  s.phase = toFloat(static_cast<double>(s.latchedStep) + s.phase);
  const float d = toFloat(((a - 2.0 * g) * a + 1.0) * p);
  // N / D is the sum of a^m cos(m t) over the M terms, divided by P; taking
  // away the step (1 / P) removes the constant term.
  const float pulse = toFloat(static_cast<double>(n) / d - s.latchedStep);

  // Trapezoidal step: the mean of this and the last pulse, plus the last output times 0.99937,
  // because subtracting the negated leak adds it.
  const float out = toFloat((static_cast<double>(s.lastPulse) + pulse) * s.pulseGain -
                            static_cast<double>(s.leak) * s.lastOut);
  s.lastPulse = pulse;
  s.lastOut = out;
  return out;
}

}  // namespace qm
