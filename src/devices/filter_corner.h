// Where a unit's filter puts its corner, from the filter's own coefficients:
// the column tables give a cutoff as the corner heard, not as the number the
// coefficient formula takes. Tools only; nothing here runs while rendering.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "dsp/biquad.h"
#include "dsp/state_variable_filter.h"

namespace qm {

// Half the power: the level of a corner, relative to the input.
constexpr double kCornerGain = 0.70710678118654752;  // 1/sqrt(2), -3.01 dB

// The state-variable filter's gain (relative to its input) in `mode` at `hz`,
// run at `rate` samples a second with the coefficients setFilterCoefficients
// gives `cutoff` and `resonance`.
double stateVariableGain(float cutoff, float resonance, int mode, double hz, double rate);

// The same filter fed the left and right samples in turn, as the equalizer
// runs it: for a sound alike in both channels, the gain of the two channels'
// mean power at `hz`.
double interleavedGain(float cutoff, float resonance, int mode, double hz);

// The cookbook biquad's gain at `hz` with the coefficients it computes for
// `type`, `cutoff` and `q`.
double biquadGain(int type, float cutoff, float q, double hz);

// The frequency between 0 and `nyquist` at which a response crosses `level`:
// the highest one where it falls through it going up (a low-pass), else the
// lowest where it rises through it (a high-pass). 0 when it never reaches the
// level, `nyquist` when a low-pass stays above it.
enum class Slope : uint8_t { Falling, Rising };
template <typename Gain>
double crossingHz(const Gain& gain, double level, Slope slope, double nyquist);

// A column's values for every byte, computed once: a corner takes a search.
using ByteValues = std::array<double, 256>;
template <typename Value>
ByteValues everyByte(const Value& value) {
  ByteValues out{};
  for (int b = 0; b < 256; ++b) out[static_cast<size_t>(b)] = value(static_cast<uint8_t>(b));
  return out;
}

template <typename Gain>
double crossingHz(const Gain& gain, double level, Slope slope, double nyquist) {
  // A grid even in log frequency from 1 Hz brackets the crossing; halving
  // the bracket then places it to far below a cent.
  constexpr int kGridPoints = 600;
  constexpr double kLowestHz = 1.0;
  constexpr int kHalvings = 50;
  auto at = [&](int i) { return kLowestHz * std::pow(nyquist / kLowestHz, static_cast<double>(i) / kGridPoints); };
  int bracket = -1;  // the crossing lies between grid points bracket and bracket + 1
  if (slope == Slope::Falling) {
    if (gain(at(kGridPoints)) >= level) return nyquist;
    for (int i = kGridPoints - 1; i >= 0 && bracket < 0; --i)
      if (gain(at(i)) >= level) bracket = i;
  } else {
    if (gain(at(0)) >= level) return kLowestHz;
    for (int i = 1; i <= kGridPoints && bracket < 0; ++i)
      if (gain(at(i)) >= level) bracket = i - 1;
  }
  if (bracket < 0) return 0.0;
  double low = at(bracket), high = at(bracket + 1);
  for (int k = 0; k < kHalvings; ++k) {
    const double middle = 0.5 * (low + high);
    const bool above = gain(middle) >= level;
    ((slope == Slope::Falling) == above ? low : high) = middle;
  }
  return 0.5 * (low + high);
}

}  // namespace qm
