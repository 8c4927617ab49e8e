// Which sine to use for what. Every sine in a song's rules is the library's
// (sinD, or sinF rounded to float), except the percussion's, which is the
// wave table's; the fast forms below compute the library's results bit for
// bit, each from its own error bound, and call the library where the bound
// cannot settle a result.
//
// dsp/math.h: sinD(x), sinF(x), cosF(x)
//   The library's sine and cosine (within one double ulp of the truth), out
//   of line. The definition the fast forms reproduce; the plain
//   renderReference paths, per-set coefficients (the state-variable filter)
//   and the band-limited saw's cosines call them directly.
//
// dsp/tables.h: WaveTables::sineLookup(phase)
//   Not an approximation of sinF but a rule of its own: a 2048-point table of
//   sinF over 6.28 radians (3.14 as written), read with linear interpolation,
//   plus the denormal guard. The percussion synth's tones. Never swap it for
//   the library's sine, nor the reverse.
//
// dsp/fast_sine.h, one argument at a time or in lanes:
//   approxSinCos(x) / approxSinCos2: a polynomial after reduction by pi/2,
//     relative error within kApproxSineRelError (2^-46); refuses |x| >= 2^23,
//     NaN and arguments next to a multiple of pi/2. The base of the forms
//     below.
//   sinToFloat(x), sinCosF(w), sinCosF2, sinToFloatRun: toFloat(sinD(x)),
//     sinF and cosF bit for bit (the float is taken from the polynomial only
//     where both ends of its bound round alike). The oscillators' sine shape,
//     the unison LFO frame by frame, the biquad's coefficients one set at a
//     time.
//   approxSinCosNearRun / sinToFloatNearRun: up to 16 arguments within 2^-6
//     of the first (a slow LFO's phases): one polynomial sine and cosine and
//     the angle sum, absolute error within kNearRunError (2^-45); the float
//     form is sinToFloat bit for bit, or refuses the run (then
//     sinToFloatRun). The unison LFO's batches, the modulated delay's sweep.
//   SineIntervalRun: the unrounded sinD of up to 256 angles as intervals
//     (from the forms above, or the library's value where they refuse), a
//     second run at a fixed offset by the angle sum (kOffsetSineError), and
//     applyMonotone, which gives f(sinD(angle)) bit for bit for an f monotone
//     in the sine. The chorus: its delay is a double expression of the
//     unrounded sine, so no float rounding of the sine can stand in for it.
//
// dsp/sine_table.h: SineTable::sinCos2 with floatRoundingGap2
//   Sine and cosine of angles in [0, pi] in two lanes from a 256-point table
//   of the library's values and short series, absolute error within
//   kTableSineError (2^-46): cheaper than the reduction where the angles are
//   known to lie there. The biquad's coefficient runs (cutoffs as angles),
//   which the unison filter takes per batch.
#pragma once

#include "dsp/fast_sine.h"
#include "dsp/math.h"
#include "dsp/sine_table.h"
#include "dsp/tables.h"
