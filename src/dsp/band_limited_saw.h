// Alias-free sawtooth: a band-limited impulse train in closed form, its mean
// removed, integrated by a leaky integrator. Pitch changes wait for a cycle start.
#pragma once

namespace qm {

struct BandLimitedSaw {
  float phase = 0.0f;        // cycles, 0 up to below 1
  float nyquistGain = 0.0f;  // weight of the harmonic at the Nyquist frequency
  float latchedStep = 0.0f;  // cycles per sample taken over at the last cycle start; 0 = none yet
  float period = 0.0f;       // P = 1 / step
  float termCount = 0.0f;    // M = floor(P / 2) + 1
  float harmonicRatio = 0.0f;      // a = 0.5^(2 / P)
  float harmonicRatioPowM = 0.0f;  // a^M
  float lastPulse = 0.0f;
  float lastOut = 0.0f;
  float leak = 0.0f;  // the integrator's feedback, stored negated
  float pulseGain = 0.0f;
};

void initSaw(BandLimitedSaw& saw);
// Next sample for a phase step of x cycles per sample; x takes effect at the
// next cycle start (or on the first call). Steps of 0.5 and more run the same
// arithmetic unclamped; the phase then loses one cycle per call at most.
float nextSawSample(BandLimitedSaw& saw, double x);

}  // namespace qm
