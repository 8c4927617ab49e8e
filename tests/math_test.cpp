// Math primitives, the random source and the tables, at the figures that fix them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/math.h"
#include "dsp/note_table.h"
#include "dsp/state_variable_filter.h"
#include "dsp/tables.h"

namespace qm {
namespace {

// Copies the float's four bytes into an integer, so the tests compare exact patterns: 0.0f and
// -0.0f differ here though they compare equal as floats.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Negative halves go down and positive halves go down too (-2.5 gives -3, 2.5 gives 2). The table
// expects 0 for -1e-20, so a value that close below zero does not drop to -1.
TEST(Math, FloorFromRoundToNearest) {
  struct Case {
    double x;
    int32_t floor;
  } cases[] = {{-0.5, -1}, {2.5, 2}, {-3, -3}, {0.999, 0}, {-1e-20, 0}, {1.5, 1}, {-2.5, -3}, {7.0, 7}};
  for (const Case& c : cases) EXPECT_EQ(floorD(c.x), c.floor) << c.x;
}

// The bit comparisons fix the sign of zero: powF(0, 0) must give +0 rather than 1, and powF(-0, 3)
// keeps -0. A negative base gives NaN even for the whole exponent 2, and fmodF takes the
// dividend's sign (-5 by 3 gives -2).
TEST(Math, PowAndFmodRules) {
  EXPECT_EQ(powF(2, 0.5f), toFloat(std::sqrt(2.0)));
  EXPECT_EQ(bits(powF(0, 0)), bits(0.0f));
  EXPECT_EQ(bits(powF(-0.0f, 3)), bits(-0.0f));
  EXPECT_TRUE(std::isnan(powF(-8, 2)));
  EXPECT_EQ(powF(2, 10), 1024.0f);
  EXPECT_EQ(powF(0.5f, 2), 0.25f);
  EXPECT_EQ(fmodF(-5, 3), -2.0f);
  EXPECT_EQ(fmodF(5.5f, 2), 1.5f);
  EXPECT_TRUE(std::isnan(fmodF(1, 0)));
  // absInt leaves INT32_MIN as it is, since its positive does not fit in int32_t.
  EXPECT_EQ(absInt(std::numeric_limits<int32_t>::min()), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(absInt(-7), 7);
}

// Ties go to the even neighbour on both sides of zero. Anything outside int32_t, such as 3e9, and
// NaN all give INT32_MIN.
TEST(Math, ConversionRoundsToEvenAndSaturatesToMinimum) {
  EXPECT_EQ(roundToInt(2.5), 2);
  EXPECT_EQ(roundToInt(3.5), 4);
  EXPECT_EQ(roundToInt(-2.5), -2);
  EXPECT_EQ(roundToInt(3e9), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(roundToInt(std::nan("")), std::numeric_limits<int32_t>::min());
}

TEST(Random, SequenceAndUnitRange) {
  Random r;
  // The first four draws of a default-constructed Random are fixed, so any change to its seed or
  // step shows here.
  EXPECT_EQ(r.randomInt(), 41);
  EXPECT_EQ(r.randomInt(), 18467);
  EXPECT_EQ(r.randomInt(), 6334);
  EXPECT_EQ(r.randomInt(), 26500);
  // randomUnit is randomInt / 32767: find states that give 0 and 32767.
  Random z;
  // The search repeats the generator's step inline from state 0, so randomUnit must advance state
  // exactly as that expression does for the found state to yield the intended draw.
  z.state = 0;
  while (((z.state * 214013u + 2531011u) >> 16 & 32767u) != 0) z.state++;
  EXPECT_EQ(z.randomUnit(), 0.0f);
  Random o;
  o.state = 0;
  while (((o.state * 214013u + 2531011u) >> 16 & 32767u) != 32767) o.state++;
  EXPECT_EQ(o.randomUnit(), 1.0f);
}

TEST(Tables, SineTableAndLookup) {
  Random random;
  WaveTables w;
  w.build(random);
  // Entry 512, a quarter of the 2048, is the peak; sineLookup keeps only the phase's fraction, so
  // 0.25, 1.25 and -0.75 all reach that entry, and infinity gives NaN.
  EXPECT_EQ(w.tables[0][0], 0.0f);
  EXPECT_EQ(w.tables[0][1], 0.0030664014630019665f);
  EXPECT_EQ(w.tables[0][512], 0.9999997019767761f);
  EXPECT_EQ(w.tables[0][1024], 0.0015925479819998145f);
  EXPECT_EQ(w.tables[0][2047], -0.006251596380025148f);
  EXPECT_EQ(w.sineLookup(0.25f), 0.9999997019767761f);
  EXPECT_EQ(w.sineLookup(1.25f), 0.9999997019767761f);
  EXPECT_EQ(w.sineLookup(-0.75f), 0.9999997019767761f);
  EXPECT_TRUE(std::isnan(w.sineLookup(std::numeric_limits<float>::infinity())));
  // Building drew 2048 values: the generator is where the noise buffer starts.
  Random expected;
  // A fresh generator stepped the same number of times must reach the identical state; one draw
  // more or less in build would shift every later random value.
  for (int i = 0; i < 2048; ++i) expected.randomInt();
  EXPECT_EQ(random.state, expected.state);
}

TEST(Tables, CurvesAndBlend) {
  CurveTables c;
  c.build();
  EXPECT_EQ(c.rootCurve[0], 65535);
  EXPECT_EQ(c.rootCurve[1], 55793);
  EXPECT_EQ(c.rootCurve[1024], 10427);
  EXPECT_EQ(c.rootCurve[2047], 8);
  EXPECT_EQ(c.cubeCurve[1024], 57343);
  EXPECT_EQ(c.cubeCurve[2047], 96);
  // The blend cases fix exact outputs at and just outside the 0..1 argument: -0.0002 against 65535
  // gives the same 65534/65535 as (0, 0.0), while -0.001 against 0 gives 0.
  EXPECT_EQ(c.curveBlend(0, 0.0f), toFloat(65534 / 65535.0));
  EXPECT_EQ(c.curveBlend(0, 1.0f), 0.0f);
  EXPECT_EQ(c.curveBlend(65535, -0.0002f), toFloat(65534 / 65535.0));
  EXPECT_EQ(c.curveBlend(0, -0.001f), 0.0f);
}

TEST(Tables, NoiseStreamWraps) {
  Random random;
  NoiseBuffer n;
  n.build(random);
  // noiseNext advances before it reads, so the first call returns values[1]; after a full cycle
  // position rests at size-1 and the next call wraps to values[0].
  EXPECT_EQ(n.noiseNext(), n.values[1]);
  for (int i = 2; i < kNoiseBufferSize; ++i) n.noiseNext();
  EXPECT_EQ(n.position, kNoiseBufferSize - 1);
  EXPECT_EQ(n.noiseNext(), n.values[0]);
}

TEST(NoteTable, EntriesFromTheLowestC) {
  const NoteFrequencyTable t = buildNoteFrequencyTable();
  // The expected values fit 12 × high nibble + low nibble − 1 semitones above 16.3516: 0x41 gives
  // 48, 0x4A gives 57 (440 Hz), 0 gives −1.
  EXPECT_NEAR(t[0x41], 261.6256f, 0.0005f);
  EXPECT_EQ(t[0x41], toFloat(powF(2, toFloat(48 / 12.0)) * 16.3516));
  EXPECT_EQ(t[0], toFloat(powF(2, toFloat(-1 / 12.0)) * 16.3516));
  EXPECT_NEAR(t[0x4A], 440.0f, 0.01f);
}

// A constant input of 1 through low-pass for 20000 samples settles at 1 − resonance in every case
// (0 gives 1, 0.2 gives 0.8), with high and band decayed to near zero.
TEST(StateVariableFilter, SettlesAtQTimesInput) {
  struct Case {
    float resonance;
    float expected;
  } cases[] = {{0.0f, 1.0f}, {0.5f, 0.5f}, {0.2f, 0.8f}};
  for (const Case& c : cases) {
    StateVariableFilter f;
    initFilter(f);
    setFilterCoefficients(f, 1000.0f, c.resonance);
    float out = 0;
    for (int i = 0; i < 20000; ++i) out = runFilter(f, kFilterLow, 1.0f);
    EXPECT_NEAR(out, c.expected, 2e-6) << c.resonance;
    EXPECT_NEAR(f.high, 0.0f, 1e-5);
    EXPECT_NEAR(f.band, 0.0f, 1e-5);
  }
}

// addGuard skips the addition only where it would leave the value as it is:
// every exponent and sign, and every value near its threshold.
TEST(StateVariableFilter, GuardSkipsOnlyWhereItChangesNothing) {
  // Reads the pattern as a float, adds the guard in double and rounds to float as the plain rule
  // does; addGuard must return identical bits, or NaN wherever the plain sum is NaN.
  const auto check = [](uint32_t pattern) {
    float y;
    std::memcpy(&y, &pattern, 4);
    const float plain = toFloat(static_cast<double>(y) + kDenormalGuard);
    const float fast = addGuard(y);
    if (std::isnan(plain)) return std::isnan(fast);
    return bits(fast) == bits(plain);
  };
  // A stride of 4099 walks the whole 32-bit space in about a million patterns, reaching every
  // exponent and sign.
  for (uint64_t p = 0; p <= 0xFFFFFFFFu; p += 4099) ASSERT_TRUE(check(static_cast<uint32_t>(p))) << p;
  // A dense sweep of 70000 patterns on each side of kGuardNoEffect's bits, for both signs, where
  // skipping and adding change over.
  for (uint32_t sign : {0u, 0x80000000u})
    for (uint32_t p = bits(kGuardNoEffect) - 70000; p < bits(kGuardNoEffect) + 70000; ++p)
      ASSERT_TRUE(check(sign | p)) << (sign | p);
}

// The fused update keeps the rule's two roundings: where the sum rounded to
// double lands on a tie between two floats it takes the plain value.
TEST(StateVariableFilter, FusedUpdateKeepsTheDoubleRounding) {
  const double f = 0x1.0002p-24;  // 2^-24 (1 + 2^-15): f x = 2^-24 - 2^-54 for the x below
  struct Case {
    float base, x;
    double f;
    bool tie;  // the single rounding differs from the rule's two
  } cases[] = {{0x1.000002p0f, 0x1.fffcp-1f, f, true},  {-0x1.000002p0f, -0x1.fffcp-1f, f, true},
               {0x1.000004p0f, 0x1.fffcp-1f, f, false}, {0.75f, -0.5f, 0.3f, false},
               {0.0f, -0.0f, 0.5, false},              {NAN, 1.0f, 0.5, false}};
  // First checks the case's premise: a single float fma differs from the twice-rounded plain value
  // only on ties or NaN; then both template variants must match the plain value bit for bit.
  for (const Case& c : cases) {
    const float plain = toFloat(c.base + c.f * c.x);
    EXPECT_EQ(std::fma(static_cast<float>(c.f), c.x, c.base) != plain, c.tie || std::isnan(plain)) << c.base;
    for (float got : {updateState<true>(c.f, c.x, c.base), updateState<false>(c.f, c.x, c.base)})
      EXPECT_TRUE(bits(got) == bits(plain) || (std::isnan(got) && std::isnan(plain))) << c.base;
  }
}

// The block loops, plain and fused (where the processor has it), beside
// runFilter: every mode, a signal that falls silent so the states decay
// through every magnitude, and the states after the block.
TEST(StateVariableFilter, BlockLoopsMatchRunFilter) {
  // Two interleaved channels: 700 frames of sine, then silence to 6000 frames. The samples at 3
  // and 8 push the states to huge and tiny magnitudes as they decay.
  std::vector<float> input(2 * 6000, 0.0f);
  for (size_t i = 0; i < 2 * 700; ++i) input[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 3.0);
  input[3] = 1e30f;
  input[8] = -1e-30f;
  const bool fusedToo = fusedMultiplyAddAvailable();
  for (float cutoff : {300.0f, 9000.0f, 40000.0f})
    for (float resonance : {0.0f, 0.6f, 0.99f})
      for (int mode = 0; mode <= 7; ++mode)
        for (bool fused : {false, true}) {
          if (fused && !fusedToo) continue;
          StateVariableFilter ref[2], pair[2];
          for (StateVariableFilter* s : {&ref[0], &ref[1]}) {
            initFilter(*s);
            setFilterCoefficients(*s, cutoff, resonance);
          }
          // The pair starts from copies of the reference states, so any difference comes from the
          // block loop.
          pair[0] = ref[0];
          pair[1] = ref[1];
          std::vector<float> expected = input, actual = input;
          // The reference runs sample by sample, the index's parity choosing the channel.
          for (size_t i = 0; i < expected.size(); ++i) expected[i] = runFilter(ref[i % 2], mode, expected[i]);
          // Two calls, 2500 frames and then 3500 frames from float 5000, so the state carried
          // between blocks must also match.
          runFilterPair(pair[0], pair[1], mode, actual.data(), 2500, fused);
          runFilterPair(pair[0], pair[1], mode, actual.data() + 5000, 3500, fused);
          const auto label = testing::Message() << cutoff << " " << resonance << " mode " << mode << " fused " << fused;
          // memcmp demands identical bits, signed zeros and NaNs included.
          ASSERT_EQ(0, std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(float))) << label;
          for (int c = 0; c < 2; ++c)
            EXPECT_EQ(0, std::memcmp(&ref[c], &pair[c], sizeof ref[c])) << label << " channel " << c;
        }
}

TEST(StateVariableFilter, BypassAndConstantModes) {
  StateVariableFilter f;
  initFilter(f);
  const StateVariableFilter before = f;
  EXPECT_EQ(bits(runFilter(f, kFilterBypass, 0.3f)), bits(0.3f));
  // Modes above 5 pass the input through and, as the memcmp after shows, leave the state
  // untouched.
  EXPECT_EQ(bits(runFilter(f, 9, -0.7f)), bits(-0.7f));  // above 5: like bypass
  EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
  EXPECT_EQ(runFilter(f, kFilterOne, 0.5f), 1.0f);
  // Never-set coefficients multiply the input by 0: only guard-sized values.
  EXPECT_LT(std::fabs(f.low) + std::fabs(f.high), 1e-20f);
  // A cutoff of 44100 with resonance 0 must give f and q of exactly 1.
  setFilterCoefficients(f, 44100.0f, 0.0f);
  EXPECT_EQ(f.f, 1.0f);
  EXPECT_EQ(f.q, 1.0f);
  f.notch = 0.25f;
  // resetFilter clears low but keeps notch, and one reads 1 after it.
  resetFilter(f);
  EXPECT_EQ(f.notch, 0.25f);
  EXPECT_EQ(f.one, 1.0f);
  EXPECT_EQ(f.low, 0.0f);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The inline rounding against the library's nearbyint, with its range check
// stated plainly, over halves, their neighbours and every magnitude.
TEST(Math, RoundToIntMatchesNearbyintEverywhere) {
  // Rounds in the current rounding mode. NaN fails both comparisons, so it maps to INT32_MIN like
  // out-of-range values.
  auto plain = [](double v) {
    const double r = std::nearbyint(v);
    return r >= -2147483648.0 && r <= 2147483647.0 ? static_cast<int32_t>(r) : INT32_MIN;
  };
  // Bounds of int32_t on both sides, 2^51 and 2^52 where doubles run out of fraction bits, the
  // infinities and NaN.
  std::vector<double> values = {0.0, -0.0, 2147483647.4, 2147483647.5, -2147483648.5, -2147483648.49, 0x1p51, 0x1p52,
                                -0x1p51 - 1.0, INFINITY, -INFINITY, std::nan("")};
  uint64_t seed = 17;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // 24 high seed bits scaled by 2^-8 to 2^31, plus 0.5; the neighbours one step toward zero sit
    // just below each tie.
    const double half = std::ldexp(static_cast<double>(seed >> 40), static_cast<int>(seed % 40) - 8) + 0.5;
    values.insert(values.end(), {half, -half, std::nextafter(half, 0.0), std::nextafter(-half, 0.0)});
  }
  int mismatches = 0;
  for (double v : values) mismatches += roundToInt(v) != plain(v);
  EXPECT_EQ(mismatches, 0);
}

// The table sine's inline index against its plain statement (the library's
// nearest integer and floor), over phases of every size, huge ones too.
TEST(Math, SineLookupIndexesAsThePlainStatement) {
  WaveTables w;
  Random random;
  w.build(random);
  // Rounds phase × 2048 to float, wraps the nearest integer into 0..2047 by floor division,
  // interpolates toward the next entry (wrapping at the end) by a − i, then adds the guard; a
  // non-finite product gives NaN.
  auto plain = [&w](float phase) {
    const float a = toFloat(static_cast<double>(phase) * 2048.0);
    if (!std::isfinite(a)) return std::numeric_limits<float>::quiet_NaN();
    const double i = std::nearbyint(static_cast<double>(a));
    const int index = static_cast<int>(i - 2048.0 * std::floor(i / 2048.0));
    const float s0 = w.tables[0][static_cast<size_t>(index)];
    const float s1 = w.tables[0][static_cast<size_t>((index + 1) & (kWaveTableSize - 1))];
    const float v = toFloat(s0 + (static_cast<double>(s1) - s0) * (a - i));
    return toFloat(static_cast<double>(v) + kDenormalGuard);
  };
  uint32_t seed = 23;
  int mismatches = 0;
  for (int i = 0; i < 300000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // 24-bit fractions centred on zero, scaled by 2^-10 up to 2^59, so the phases reach sizes
    // where floats hold no fraction.
    const float phase = std::ldexp(static_cast<float>(seed >> 8) / 16777216.0f - 0.5f, static_cast<int>(seed % 70) - 10);
    const float a = plain(phase), b = w.sineLookup(phase);
    mismatches += std::memcmp(&a, &b, sizeof a) != 0;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace qm
