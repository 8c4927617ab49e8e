#include "devices/filter_corner.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace qm {

namespace {

using Complex = std::complex<double>;

// The state-variable filter's response at z (one sample's delay is 1 / z):
// low, band, high and notch over the shared denominator of its update.
Complex stateVariableResponse(const StateVariableFilter& s, int mode, Complex z) {
  const double f = s.f, q = s.q;
  const Complex delay = 1.0 / z;
  const Complex d = 1.0 - delay;
  const Complex denominator = d * d + q * f * delay * d + f * f * delay;
  switch (mode) {
    case kFilterLow:
      return q * f * f * delay / denominator;
    case kFilterHigh:
      return q * d * d / denominator;
    case kFilterBand:
      return q * f * d / denominator;
    case kFilterNotch:
      return q * (d * d + f * f * delay) / denominator;
    case kFilterOne:
      return 0.0;
    default:
      return 1.0;
  }
}

StateVariableFilter filterFor(float cutoff, float resonance) {
  StateVariableFilter s;
  initFilter(s);
  setFilterCoefficients(s, cutoff, resonance);
  return s;
}

Complex onCircle(double hz, double rate) { return std::polar(1.0, 2.0 * std::numbers::pi * hz / rate); }

}  // namespace

double stateVariableGain(float cutoff, float resonance, int mode, double hz, double rate) {
  return std::abs(stateVariableResponse(filterFor(cutoff, resonance), mode, onCircle(hz, rate)));
}

double interleavedGain(float cutoff, float resonance, int mode, double hz) {
  // At twice the rate a mono sound arrives as each sample twice. Split the
  // filter's impulse response h into its even and odd taps, E and O (as
  // responses at the doubled rate, z2): the left output (taken after the
  // first copy) is E + O / z2, the right one E + O z2, both at z2.
  const StateVariableFilter s = filterFor(cutoff, resonance);
  const Complex z2 = onCircle(hz, 2.0 * kSampleRateD);
  const Complex h = stateVariableResponse(s, mode, z2), mirrored = stateVariableResponse(s, mode, -z2);
  const Complex even = 0.5 * (h + mirrored), odd = 0.5 * (h - mirrored);
  const Complex left = even + odd / z2, right = even + odd * z2;
  return std::sqrt(0.5 * (std::norm(left) + std::norm(right)));
}

double biquadGain(int type, float cutoff, float q, double hz) {
  const BiquadCoefficients c = biquadCoefficients(type, cutoff, q);
  const Complex delay = 1.0 / onCircle(hz, kBiquadSampleRate);
  const Complex numerator =
      static_cast<double>(c.c0) + delay * (static_cast<double>(c.c1) + delay * static_cast<double>(c.c2));
  const Complex denominator = 1.0 + delay * (static_cast<double>(c.c3) + delay * static_cast<double>(c.c4));
  return std::abs(numerator / denominator);
}

}  // namespace qm
