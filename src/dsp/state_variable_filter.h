// Two-pole state-variable filter (Chamberlin form): low, high, band and notch
// from one update. A plain value embedded in the device that owns it.
#pragma once

#include <bit>
#include <cstdint>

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

// Fused multiply-add: on x86-64 an instruction set extension, so the loops
// that use it are compiled for it separately (with everything they call
// inlined, so that it is compiled for it too) and chosen when the processor
// has it; elsewhere the plain loops run.
#if defined(__x86_64__) && defined(__GNUC__)
#define QM_TARGET_FMA __attribute__((target("fma"), flatten))
inline bool fusedMultiplyAddAvailable() {
  static const bool available = __builtin_cpu_supports("fma");
  return available;
}
#else
#define QM_TARGET_FMA
inline bool fusedMultiplyAddAvailable() { return false; }
#endif

// toFloat(base + f × x) for floats base and x, f a float held as a double (so
// the product is exact in double): the rule rounds the sum to double and then
// to float. A fused multiply-add at single precision rounds it once, to the
// same float unless the double landed on a tie between two floats; the plain
// value, computed beside it, settles that case (and NaN). Only the comparison
// depends on the plain value, through a branch that is predicted, so the chain
// of dependent operations runs through the fused one alone. (Both give a zero
// of the same sign.)
template <bool Fused>
inline float updateState(double f, float x, float base) {
  const float plain = toFloat(base + f * x);
  if constexpr (Fused) {
    const float fused = std::fma(static_cast<float>(f), x, base);
    if (fused == plain) [[likely]]
      return fused;
  }
  return plain;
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

  // Fused: the two state updates by updateState's fused multiply-add (in a
  // function compiled with QM_TARGET_FMA).
  template <int Mode, bool Fused = false>
  float run(float input) {
    static_assert(Mode >= kFilterLow && Mode <= kFilterOne);
    low = addGuard(updateState<Fused>(f, band, low));
    const float x = toFloat(static_cast<double>(input) + kDenormalGuard);
    high = addGuard(toFloat(q * x - low - q * band));
    band = addGuard(updateState<Fused>(f, high, band));
    if constexpr (Mode == kFilterLow) return low;
    if constexpr (Mode == kFilterHigh) return high;
    if constexpr (Mode == kFilterBand) return band;
    if constexpr (Mode == kFilterNotch) return notchOutput();
    return 1.0f;
  }

  float notchOutput() const { return addGuard(toFloat(static_cast<double>(high) + low)); }

  // The states a sample's output depends on besides its input, bit for bit
  // (the notch is derived from them): where a sample leaves them as it found
  // them, the filter has reached a fixed point for that input.
  struct States {
    uint32_t low, high, band;
    bool operator==(const States&) const = default;
  };
  States states() const {
    return {std::bit_cast<uint32_t>(low), std::bit_cast<uint32_t>(high), std::bit_cast<uint32_t>(band)};
  }

  // After at least one run: the block's last notch is that of the final states.
  void storeTo(StateVariableFilter& s) const {
    s.low = low;
    s.high = high;
    s.band = band;
    s.notch = notchOutput();
  }
};

// runFilter over a block of interleaved stereo frames, one filter per channel
// in the same mode; both channels run side by side. Settle: the block is
// silence (every sample +0). The filters then run towards a fixed point (the
// guards keep their states from reaching zero): once a frame leaves both
// states as it found them, each later frame, with the same input and the
// same states, repeats its output, so the rest of the block is that frame.
template <int Mode, bool Fused = false, bool Settle = false>
inline void runFilterPair(StateVariableFilter& left, StateVariableFilter& right, float* buffer, int frames) {
  if (frames <= 0) return;
  FilterLane l(left), r(right);
  for (int i = 0; i < frames; ++i) {
    float* const frame = buffer + 2 * i;
    [[maybe_unused]] const FilterLane::States beforeL = l.states(), beforeR = r.states();
    const float outL = l.run<Mode, Fused>(frame[0]);
    const float outR = r.run<Mode, Fused>(frame[1]);
    frame[0] = outL;
    frame[1] = outR;
    if constexpr (Settle) {
      if (l.states() == beforeL && r.states() == beforeR) {
        for (int k = i + 1; k < frames; ++k) {
          buffer[2 * k] = outL;
          buffer[2 * k + 1] = outR;
        }
        break;
      }
    }
  }
  l.storeTo(left);
  r.storeTo(right);
}

template <int Mode, bool Settle>
QM_TARGET_FMA void runFilterPairFused(StateVariableFilter& left, StateVariableFilter& right, float* buffer,
                                      int frames) {
  runFilterPair<Mode, true, Settle>(left, right, buffer, frames);
}

// The same with the mode chosen at run time; the modes in which runFilter
// passes the input leave the block and the states alone. fused: whether to
// take the fused multiply-add loops (the caller checks that it may).
inline void runFilterPair(StateVariableFilter& left, StateVariableFilter& right, int mode, float* buffer, int frames,
                          bool fused) {
  using Loop = void (*)(StateVariableFilter&, StateVariableFilter&, float*, int);
  // Indexed by fused, then silence, then mode.
  static constexpr Loop kLoops[2][2][5] = {
      {{runFilterPair<kFilterLow>, runFilterPair<kFilterHigh>, runFilterPair<kFilterBand>,
        runFilterPair<kFilterNotch>, runFilterPair<kFilterOne>},
       {runFilterPair<kFilterLow, false, true>, runFilterPair<kFilterHigh, false, true>,
        runFilterPair<kFilterBand, false, true>, runFilterPair<kFilterNotch, false, true>,
        runFilterPair<kFilterOne, false, true>}},
      {{runFilterPairFused<kFilterLow, false>, runFilterPairFused<kFilterHigh, false>,
        runFilterPairFused<kFilterBand, false>, runFilterPairFused<kFilterNotch, false>,
        runFilterPairFused<kFilterOne, false>},
       {runFilterPairFused<kFilterLow, true>, runFilterPairFused<kFilterHigh, true>,
        runFilterPairFused<kFilterBand, true>, runFilterPairFused<kFilterNotch, true>,
        runFilterPairFused<kFilterOne, true>}}};
  if (mode < kFilterLow || mode > kFilterOne) return;
  const bool silence = isSilence(buffer, 2 * frames);
  kLoops[fused ? 1 : 0][silence ? 1 : 0][mode - kFilterLow](left, right, buffer, frames);
}

}  // namespace qm
