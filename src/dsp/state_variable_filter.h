// Two-pole state-variable filter (Chamberlin form): low, high, band and notch
// from one update. A plain value embedded in the device that owns it.
#pragma once

#include "dsp/math.h"

namespace qm {

enum FilterMode : int { kFilterBypass = 0, kFilterLow, kFilterHigh, kFilterBand, kFilterNotch, kFilterOne };

struct StateVariableFilter {
  float f = 0.0f;
  float q = 0.0f;
  float low = 0.0f;
  float high = 0.0f;
  float band = 0.0f;
  float notch = 0.0f;
  float one = 0.0f;
};

// pi / 88200 at single precision (bits 0x38156593).
constexpr float kFilterCutoffScale = 3.5618967e-5f;

inline void initFilter(StateVariableFilter& s) {
  s.low = s.high = s.band = 0.0f;
  s.one = 1.0f;
}

inline void resetFilter(StateVariableFilter& s) { s.low = s.high = s.band = 0.0f; }

inline void setFilterCoefficients(StateVariableFilter& s, float cutoff, float resonance) {
  const float a = toFloat(static_cast<double>(cutoff) * kFilterCutoffScale);
  s.f = toFloat(static_cast<double>(sinF(a)) + kDenormalGuard);
  s.q = toFloat(static_cast<double>(toFloat(1.0 - resonance)) + kDenormalGuard);
}

// Modes above 5 behave like mode 0: the input passes and nothing changes.
inline float runFilter(StateVariableFilter& s, int mode, float input) {
  if (mode <= kFilterBypass || mode > kFilterOne) return input;
  const double guard = kDenormalGuard;
  s.low = toFloat(static_cast<double>(toFloat(s.low + static_cast<double>(s.f) * s.band)) + guard);
  const float x = toFloat(static_cast<double>(input) + guard);
  // The input is scaled by q as well as the band feedback.
  const float h = toFloat(static_cast<double>(s.q) * x - s.low - static_cast<double>(s.q) * s.band);
  s.high = toFloat(static_cast<double>(h) + guard);
  s.band = toFloat(static_cast<double>(toFloat(s.band + static_cast<double>(s.f) * s.high)) + guard);
  s.notch = toFloat(guard + toFloat(static_cast<double>(s.high) + s.low));
  switch (mode) {
    case kFilterLow: return s.low;
    case kFilterHigh: return s.high;
    case kFilterBand: return s.band;
    case kFilterNotch: return s.notch;
    default: return s.one;
  }
}

// toFloat(y + kDenormalGuard) for a float y, without the addition where it
// cannot change y: from 2^-40 up the guard is far below half a unit in the
// last place, even of the next smaller binade. Being a predictable branch
// rather than an addition, the test stays off the chain of dependent
// operations that bounds the filter's speed. NaN takes the addition.
constexpr float kGuardNoEffect = 9.094947e-13f;  // 2^-40
inline float addGuard(float y) {
  if (std::fabs(y) >= kGuardNoEffect) return y;
  return toFloat(static_cast<double>(y) + kDenormalGuard);
}

// runFilter's update on a copy of the states held in locals, for the block
// loops of the devices: there the states stay in registers (a store to the
// buffer could otherwise alias them) and the output is chosen at compile
// time. Same roundings in the same order as runFilter; the notch is only an
// output, so outside mode 4 it is brought up to date once, by storeTo.
struct FilterLane {
  double f, q;
  float low, high, band, notch;

  explicit FilterLane(const StateVariableFilter& s)
      : f(s.f), q(s.q), low(s.low), high(s.high), band(s.band), notch(s.notch) {}

  template <int Mode>
  float run(float input) {
    static_assert(Mode >= kFilterLow && Mode <= kFilterOne);
    low = addGuard(toFloat(low + f * band));
    const float x = toFloat(static_cast<double>(input) + kDenormalGuard);
    high = addGuard(toFloat(q * x - low - q * band));
    band = addGuard(toFloat(band + f * high));
    if constexpr (Mode == kFilterLow) return low;
    if constexpr (Mode == kFilterHigh) return high;
    if constexpr (Mode == kFilterBand) return band;
    if constexpr (Mode == kFilterNotch) return notchOutput();
    return 1.0f;
  }

  float notchOutput() const { return addGuard(toFloat(static_cast<double>(high) + low)); }

  // After at least one run: the block's last notch is that of the final states.
  void storeTo(StateVariableFilter& s) const {
    s.low = low;
    s.high = high;
    s.band = band;
    s.notch = notchOutput();
  }
};

// runFilter over a block of interleaved stereo frames, one filter per channel
// in the same mode; both channels run side by side.
template <int Mode>
inline void runFilterPair(StateVariableFilter& left, StateVariableFilter& right, float* buffer, int frames) {
  if (frames <= 0) return;
  FilterLane l(left), r(right);
  for (int i = 0; i < frames; ++i) {
    float* const frame = buffer + 2 * i;
    const float outL = l.run<Mode>(frame[0]);
    const float outR = r.run<Mode>(frame[1]);
    frame[0] = outL;
    frame[1] = outR;
  }
  l.storeTo(left);
  r.storeTo(right);
}

// The same with the mode chosen at run time; the modes in which runFilter
// passes the input leave the block and the states alone.
inline void runFilterPair(StateVariableFilter& left, StateVariableFilter& right, int mode, float* buffer,
                          int frames) {
  switch (mode) {
    case kFilterLow: return runFilterPair<kFilterLow>(left, right, buffer, frames);
    case kFilterHigh: return runFilterPair<kFilterHigh>(left, right, buffer, frames);
    case kFilterBand: return runFilterPair<kFilterBand>(left, right, buffer, frames);
    case kFilterNotch: return runFilterPair<kFilterNotch>(left, right, buffer, frames);
    case kFilterOne: return runFilterPair<kFilterOne>(left, right, buffer, frames);
    default: return;
  }
}

}  // namespace qm
