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

}  // namespace qm
