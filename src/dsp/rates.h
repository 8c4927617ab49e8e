// The sample rate, once, and what the engine derives from it.
#pragma once

#include <cmath>

namespace qm {

constexpr int kSampleRate = 44100;                       // frames per second everywhere
constexpr double kSampleRateD = kSampleRate;             // the same, for double arithmetic
constexpr int kFramesPerMinute = 60 * kSampleRate;       // 2 646 000: a row lasts this / (tempo × rows per beat)
constexpr int kMaxBlockFrames = 2 * kSampleRate;         // a mix buffer and a row hold at most two seconds
constexpr double kNyquistHz = kSampleRateD / 2;          // 22 050 Hz

// The frames of one row. The header's tempo x rows per beat may be 0 in a
// malformed image; the check refuses it, and the engine then keeps rows of
// one frame rather than divide by 0.
inline int rowFrames(int tempo, int rowsPerBeat) {
  const int beats = tempo * rowsPerBeat;
  return beats > 0 ? kFramesPerMinute / beats : 1;
}

// Conversions for showing a column's value in its unit.
inline double samplesToMs(double samples) { return samples * 1000.0 / kSampleRateD; }
inline double samplesToSeconds(double samples) { return samples / kSampleRateD; }
// A linear gain in decibels; a gain of 0 is minus infinity.
inline double gainToDb(double gain) { return 20.0 * std::log10(gain); }

}  // namespace qm
