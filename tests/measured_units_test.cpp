// Every value a song writes in a unit is the quantity heard: each row
// compiles a small song with the value written as a musician would, renders
// it through the engine and measures the sound: a pitch from its spectrum,
// a filter's corner from a known input (white noise, or a saw's harmonics)
// against the same input unfiltered, a level from RMS. The measurement must
// match what the column table says the compiled byte does (and so what
// `songtool columns`, `dump --units` and the docs print).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/kind.h"
#include "platform/resources.h"
#include "song_listening.h"
#include "songtool/columns/values.h"
#include "songtool/language/song_lexer.h"

namespace qm {
namespace {

// 24 rows at 120 beats per minute, 4 rows a beat: 3 s. The measured stretch
// starts after a second, when the reverbs' tails have built up.
constexpr const char* kHeader = "tempo 120\nrows-per-beat 4\nlength 24\n";
constexpr int kRows = 24;
constexpr size_t kFrom = 44100, kCount = 65536;
constexpr size_t kDrumFrom = 2205, kDrumCount = 32768;

// White noise from the unison synth's noise shape, at a third of full scale
// (and quieter where a row asks, to stay below a clipper), unfiltered.
std::string noiseSource(int level) {
  return "device src unison-synth {\n  0: shape1 4 level1 " + std::to_string(level) +
         " filter-type 0 amp-attack 0 amp-decay 0 amp-sustain 254 note A-4\n}\n";
}

enum class Measure {
  Pitch,       // the fundamental, in Hz
  StartPitch,  // the fundamental over a drum's first 93 ms, in Hz
  LowCorner,   // the highest frequency where the gain falls through -3 dB
  HighCorner,  // the lowest frequency where it rises through -3 dB
  Centre,      // the deepest point of a notch
  Level,       // the RMS level against the input, in dB
  Top,         // the gain at 16 to 20 kHz, in dB
};

struct Row {
  const char* kind;
  const char* column;
  const char* written;
  Measure what;
  // The song: {src} stands for the noise source, {v} for the written value.
  // Rendered twice: with "{v}" as written and with `reference` in its place;
  // what is measured is the first against the second (for a pitch and a
  // level in full scale, the first alone).
  const char* song;
  const char* reference;
  double factor;     // the measurement against the column's value (a corner of another mode)
  double tolerance;  // relative, or in dB for levels, or in cents for pitches
};

// The song's output as the player writes it, scaled to +-1: the mean of the
// channels, and each channel.
struct Heard {
  std::vector<double> mid, left, right;
  std::string warnings;
};

Heard listen(const std::string& body) {
  Heard out;
  const test::CompiledSource song = test::compileSource(std::string(kHeader) + body, "units.song");
  EXPECT_TRUE(song.ok) << song.errors << body;
  if (!song.ok) return out;
  out.warnings = song.warnings;
  Engine engine;
  PlatformResources resources;
  std::string error;
  if (!engine.load(song.input.image, platformLoadOptions(song.input.bankPath, &resources), &error)) {
    ADD_FAILURE() << error;
    return out;
  }
  std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
  std::vector<int16_t> pcm(block.size());
  for (int row = 0; row < kRows; ++row) {
    engine.startRow();
    const int frames = engine.samplesPerRow();
    engine.mixBlock(block.data(), frames);
    engine.blockToPcm(block.data(), pcm.data(), 2 * static_cast<size_t>(frames));
    for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
      out.left.push_back(pcm[2 * i] / 32768.0);
      out.right.push_back(pcm[2 * i + 1] / 32768.0);
      out.mid.push_back(0.5 * (out.left.back() + out.right.back()));
    }
  }
  return out;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Averaged over Hann-windowed segments: sum of Y X* over sum of |X|², the
// gain of whatever turned x into y, at one frequency.
double gainAt(const std::vector<double>& x, const std::vector<double>& y, double hz) {
  constexpr size_t kSegment = 8192;
  std::complex<double> cross = 0;
  double power = 0;
  const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * hz / 44100.0);
  for (size_t start = kFrom; start + kSegment <= kFrom + kCount; start += kSegment / 2) {
    std::complex<double> sx = 0, sy = 0, turn = 1;
    for (size_t i = 0; i < kSegment; ++i, turn *= step) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kSegment);
      sx += w * x[start + i] * turn;
      sy += w * y[start + i] * turn;
    }
    cross += sy * std::conj(sx);
    power += std::norm(sx);
  }
  return std::abs(cross) / power;
}

// Where the gain crosses -3 dB: a grid even in log frequency brackets it,
// halving places it.
double measuredCrossing(const std::vector<double>& x, const std::vector<double>& y, bool falling) {
  constexpr double kLevel = 0.70710678118654752;
  constexpr int kGrid = 120;
  constexpr double kLow = 20.0, kHigh = 21000.0;
  auto at = [](int i) { return kLow * std::pow(kHigh / kLow, static_cast<double>(i) / kGrid); };
  int bracket = -1;
  if (falling) {
    for (int i = kGrid - 1; i >= 0 && bracket < 0; --i)
      if (gainAt(x, y, at(i)) >= kLevel) bracket = i;
  } else {
    for (int i = 1; i <= kGrid && bracket < 0; ++i)
      if (gainAt(x, y, at(i)) >= kLevel) bracket = i - 1;
  }
  if (bracket < 0 || bracket >= kGrid) return 0;
  double low = at(bracket), high = at(bracket + 1);
  for (int k = 0; k < 16; ++k) {
    const double middle = std::sqrt(low * high);
    (falling == (gainAt(x, y, middle) >= kLevel) ? low : high) = middle;
  }
  return std::sqrt(low * high);
}

// The same over a saw's harmonics, where its input has power: between the
// last harmonic above -3 dB and the next, level in dB against log frequency.
double harmonicCrossing(const std::vector<double>& x, const std::vector<double>& y, double fundamental) {
  constexpr double kLevelDb = -3.0103;
  double previousHz = 0, previousDb = 0;
  int last = -1;
  const int harmonics = static_cast<int>(20000 / fundamental);
  std::vector<double> db(static_cast<size_t>(harmonics) + 1);
  for (int k = 1; k <= harmonics; ++k) {
    db[static_cast<size_t>(k)] = 20 * std::log10(gainAt(x, y, k * fundamental));
    if (db[static_cast<size_t>(k)] >= kLevelDb) last = k;
  }
  if (last < 1 || last >= harmonics) return 0;
  previousHz = last * fundamental;
  previousDb = db[static_cast<size_t>(last)];
  const double nextHz = (last + 1) * fundamental, nextDb = db[static_cast<size_t>(last) + 1];
  const double t = (previousDb - kLevelDb) / (previousDb - nextDb);
  return previousHz * std::pow(nextHz / previousHz, t);
}

double measuredNotch(const std::vector<double>& x, const std::vector<double>& y, double near) {
  // The deepest point within a third of an octave either way, to 0.1%.
  double best = near, bestGain = 1e9;
  for (double hz = near / 1.26; hz <= near * 1.26; hz *= 1.001)
    if (const double g = gainAt(x, y, hz); g < bestGain) bestGain = g, best = hz;
  return best;
}

// Over both channels: a reverb's channels are not alike.
double rms(const Heard& h) {
  double sum = 0;
  for (size_t i = kFrom; i < kFrom + kCount; ++i) sum += h.left[i] * h.left[i] + h.right[i] * h.right[i];
  return std::sqrt(sum / (2 * kCount));
}

const ColumnInfo* columnOf(const char* kind, const char* name) {
  const KindDescriptor* k = findKind(kind);
  if (!k) return nullptr;
  for (const ColumnInfo& c : k->fixed)
    if (c.name && std::string(c.name) == name) return &c;
  return nullptr;
}

// A quantity a song writes in place of a column's byte; null when none.
const DerivedColumn* derivedOf(const char* kind, const char* name) {
  const KindDescriptor* k = findKind(kind);
  if (!k) return nullptr;
  for (const DerivedColumn& d : k->derivedColumns)
    if (std::string(d.name) == name) return &d;
  return nullptr;
}

// The value the column table claims for the byte a written value compiles to.
double claimed(const ColumnInfo& column, const char* written) {
  double amount = 0;
  std::string unit;
  size_t at = 0;
  const std::string text = written;
  if (!song::readMeasure(text, &at, &amount, &unit) || !song::toColumnUnit(column, amount, unit, &amount))
    return std::nan("");
  return song::valueInUnit(column, song::nearestByte(column, amount, nullptr));
}

// What a derived quantity claims for the byte nearest to it, against the
// byte a written reference value compiles to.
double claimedAgainst(const char* kind, const DerivedColumn& derived, const char* written,
                      const char* referenceWritten) {
  double amount = 0, reference = 0;
  std::string unit;
  size_t at = 0;
  const ColumnInfo& referenceColumn = *columnOf(kind, derived.reference);
  if (!song::readMeasure(referenceWritten, &at, &reference, &unit) ||
      !song::toColumnUnit(referenceColumn, reference, unit, &reference))
    return std::nan("");
  const uint8_t in = song::nearestByte(referenceColumn, reference, nullptr);
  at = 0;
  if (!song::readMeasure(written, &at, &amount, &unit)) return std::nan("");
  uint8_t nearest = 0;
  for (int b = 1; b < kKeepByte; ++b)
    if (std::fabs(derived.value(static_cast<uint8_t>(b), in) - amount) < std::fabs(derived.value(nearest, in) - amount))
      nearest = static_cast<uint8_t>(b);
  return derived.value(nearest, in);
}

// The kick's start pitch is written against this base pitch.
constexpr const char* kKickBase = "215Hz";

constexpr double kA4 = 440.0;
constexpr double kA1 = 55.0;
const std::string kSawNote =
    "device src saw-synth {\n  0: sweep-amount 0 filter-mode {mode} base-cutoff {v} note A-1\n}\nsend src -> master "
    "255\n";

const Row kRows_[] = {
    // Semitones from concert pitch, on A-4.
    {"unison-synth", "transpose1", "+7st", Measure::Pitch,
     "device s unison-synth { 0: transpose1 {v} note A-4 }\nsend s -> master 255\n", "", 1, 2},
    {"unison-synth", "transpose1", "-12st", Measure::Pitch, "device s unison-synth { 0: transpose1 {v} note A-4 }\n",
     "", 1, 2},
    {"unison-synth", "transpose2", "+4st", Measure::Pitch,
     "device s unison-synth { 0: level1 0 shape2 1 level2 254 transpose2 {v} note A-4 }\nsend s -> master 255\n", "", 1,
     2},
    // The triangle sounds an octave below what its transpose says.
    {"unison-synth", "transpose3", "+12st", Measure::Pitch,
     "device s unison-synth { 0: level1 0 shape3 5 level3 254 transpose3 {v} note A-4 }\nsend s -> master 255\n", "",
     0.5, 2},
    {"saw-synth", "tune", "+0.5st", Measure::Pitch,
     "device s saw-synth { 0: tune {v} note A-4 }\nsend s -> master 255\n", "", 1, 2},
    {"saw-synth", "tune", "-7st", Measure::Pitch, "device s saw-synth { 0: tune {v} note A-4 }\nsend s -> master 255\n",
     "", 1, 2},
    {"percussion", "base-pitch", "150Hz", Measure::Pitch,
     "device s percussion { 0: base-pitch {v} sweep-time 0 tone-time 254 tone-trigger 254 }\nsend s -> master 255\n",
     "", 1, 10},

    // A kick's start pitch, against its base pitch: the cubic sweep of about
    // a second holds it for the first 93 ms within a tenth of a hertz.
    {"percussion", "sweep-start", "300Hz", Measure::StartPitch,
     "device s percussion { 0: sweep-start {v} base-pitch {base} sweep-time 254 sweep-shape 0 tone-time 254 "
     "tone-shape 0 tone-trigger 254 }\nsend s -> master 255\n",
     "", 1, 10},

    // Corners: the stereo filter at resonance 0, its low-pass the column's
    // meaning and the other modes where the meaning puts them.
    {"stereo-filter", "cutoff", "2kHz", Measure::LowCorner,
     "{src}device f stereo-filter { 0: mode 1 cutoff {v} }\nsend src -> f 255\nsend f -> master 255\n",
     "{src}send src -> master 255\n", 1, 0.01},
    {"stereo-filter", "cutoff", "330Hz", Measure::LowCorner,
     "{src}device f stereo-filter { 0: mode 1 cutoff {v} }\nsend src -> f 255\nsend f -> master 255\n",
     "{src}send src -> master 255\n", 1, 0.02},
    {"stereo-filter", "cutoff", "1kHz", Measure::HighCorner,
     "{src}device f stereo-filter { 0: mode 2 cutoff {v} }\nsend src -> f 255\nsend f -> master 255\n",
     "{src}send src -> master 255\n", 0.61, 0.02},
    {"stereo-filter", "cutoff", "1kHz", Measure::Centre,
     "{src}device f stereo-filter { 0: mode 4 cutoff {v} }\nsend src -> f 255\nsend f -> master 255\n",
     "{src}send src -> master 255\n", 0.77, 0.01},
    {"saw-synth", "base-cutoff", "1kHz", Measure::LowCorner, "", "", 1, 0.03},
    {"saw-synth", "base-cutoff", "4kHz", Measure::LowCorner, "", "", 1, 0.03},
    {"unison-synth", "filter-cutoff", "1.5kHz", Measure::LowCorner,
     "device s unison-synth { 0: shape1 4 amp-attack 0 amp-decay 0 amp-sustain 254 filter-type 1 filter-cutoff {v} "
     "filter-env-amount 127 filter-sustain 127 note A-4 }\nsend s -> master 255\n",
     "device s unison-synth { 0: shape1 4 amp-attack 0 amp-decay 0 amp-sustain 254 filter-type 0 note A-4 }\nsend s -> "
     "master 255\n",
     1, 0.01},
    {"unison-synth", "filter-cutoff", "6kHz", Measure::LowCorner,
     "device s unison-synth { 0: shape1 4 amp-attack 0 amp-decay 0 amp-sustain 254 filter-type 1 filter-cutoff {v} "
     "filter-env-amount 127 filter-sustain 127 note A-4 }\nsend s -> master 255\n",
     "device s unison-synth { 0: shape1 4 amp-attack 0 amp-decay 0 amp-sustain 254 filter-type 0 note A-4 }\nsend s -> "
     "master 255\n",
     1, 0.01},
    // An amount adds to the corner: cutoff 1 kHz plus 2 kHz at full envelope
    // (the LFO's half of lfo-amount 127 and 128 cancel within 0.2 Hz).
    {"unison-synth", "filter-env-amount", "+2kHz", Measure::LowCorner,
     "device s unison-synth { 0: shape1 4 amp-attack 0 amp-decay 0 amp-sustain 254 filter-type 1 filter-cutoff 1kHz "
     "filter-env-amount {v} filter-sustain 254 lfo-amount 128 note A-4 }\nsend s -> master 255\n",
     "device s unison-synth { 0: shape1 4 amp-attack 0 amp-decay 0 amp-sustain 254 filter-type 0 note A-4 }\nsend s -> "
     "master 255\n",
     1, 0.03},
    {"equalizer", "low-cutoff", "150Hz", Measure::HighCorner,
     "{src}device e equalizer { 0: low-gain 0 low-cutoff {v} }\nsend src -> e 255\nsend e -> master 255\n",
     "{src}send src -> master 255\n", 1, 0.02},
    {"equalizer", "mid-cutoff", "1kHz", Measure::Centre,
     "{src}device e equalizer { 0: mid-gain 0 mid-cutoff {v} }\nsend src -> e 255\nsend e -> master 255\n",
     "{src}send src -> master 255\n", 1, 0.01},
    {"equalizer", "high-cutoff", "5kHz", Measure::LowCorner,
     "{src}device e equalizer { 0: high-gain 0 high-cutoff {v} }\nsend src -> e 255\nsend e -> master 255\n",
     "{src}send src -> master 255\n", 1, 0.02},

    // Levels against the input, in dB.
    {"stereo-reverb", "wet", "-12dB", Measure::Level,
     "{src}device r stereo-reverb { 0: dry 0 wet {v} }\nsend src -> r 255\nsend r -> master 255\n",
     "{src}send src -> master 255\n", 1, 0.5},
    {"comb-reverb", "wet", "-12dB", Measure::Level,
     "{src}device r comb-reverb { 0: dry 0 wet {v} }\nsend src -> r 255\nsend r -> master 255\n",
     "{src}send src -> master 255\n", 1, 0.5},
    {"stereo-reverb", "dry", "-6dB", Measure::Level,
     "{src}device r stereo-reverb { 0: dry {v} wet 0 }\nsend src -> r 255\nsend r -> master 255\n",
     "{src}send src -> master 255\n", 1, 0.05},
    {"stereo-echo", "echo-l", "-6dB", Measure::Level,
     "{src}device e stereo-echo { 0: dry-l 0 dry-r 0 echo-l {v} echo-r {v} length-r 32 feedback-l 0 feedback-r 0 }\n"
     "send src -> e 255\nsend e -> master 255\n",
     "{src}send src -> master 255\n", 1, 0.1},
    {"compressor", "output-gain", "+6dB", Measure::Level,
     "{src}device c compressor { 0: output-gain {v} }\nsend src -> c 255\nsend c -> master 255\n",
     "{src}send src -> master 255\n", 1, 0.05},
    {"drive-clipper", "drive", "+12dB", Measure::Level,
     "{quiet}device d drive-clipper { 0: drive {v} }\nsend src -> d 255\nsend d -> master 255\n",
     "{quiet}send src -> master 255\n", 1, 0.05},
    {"master", "volume", "-10dB", Measure::Level, "{src}send src -> master 255\nmaster { 0: volume {v} }\n",
     "{src}send src -> master 255\nmaster { 0: volume 254 }\n", 1, 0.05},
    // The stereo filter's high-pass lifts its pass band, as its meaning says.
    {"stereo-filter", "cutoff", "162", Measure::Top,
     "{src}device f stereo-filter { 0: mode 2 cutoff {v} }\nsend src -> f 255\nsend f -> master 255\n",
     "{src}send src -> master 255\n", 7.8, 0.3},
    {"stereo-filter", "cutoff", "46", Measure::Top,
     "{src}device f stereo-filter { 0: mode 2 cutoff {v} }\nsend src -> f 255\nsend f -> master 255\n",
     "{src}send src -> master 255\n", 1.5, 0.3},
};

TEST(MeasuredUnits, EveryValueWrittenInAUnitIsTheQuantityHeard) {
  for (const Row& row : kRows_) {
    SCOPED_TRACE(std::string(row.kind) + " " + row.column + " " + row.written);
    const DerivedColumn* derived = derivedOf(row.kind, row.column);
    const ColumnInfo* column = columnOf(row.kind, derived ? derived->column : row.column);
    ASSERT_NE(column, nullptr);
    std::string song = row.song, reference = row.reference;
    if (std::string(row.kind) == "saw-synth" && row.what == Measure::LowCorner) {
      song = replaced(kSawNote, "{mode}", "1");
      reference = replaced(replaced(kSawNote, "{mode}", "0"), "{v}", "0");
    }
    // An instrument on its own is heard straight.
    for (std::string* text : {&song, &reference})
      if (text->find("device s ") != std::string::npos && text->find("send s ") == std::string::npos)
        *text += "send s -> master 255\n";
    double value = row.what == Measure::Top ? 0
                   : derived                ? claimedAgainst(row.kind, *derived, row.written, kKickBase)
                                            : claimed(*column, row.written);
    // An amount is heard on top of the cutoff it moves.
    if (std::string(row.column) == "filter-env-amount") value += claimed(*columnOf(row.kind, "filter-cutoff"), "1kHz");
    auto fill = [&](std::string text) {
      text = replaced(text, "{src}", noiseSource(254));
      text = replaced(text, "{quiet}", noiseSource(40));
      text = replaced(text, "{base}", kKickBase);
      return replaced(text, "{v}", row.written);
    };
    const Heard heard = listen(fill(song));
    ASSERT_GE(heard.mid.size(), kFrom + kCount);
    EXPECT_EQ(heard.warnings, "");
    Heard input;
    if (!reference.empty()) {
      input = listen(fill(reference));
      ASSERT_GE(input.mid.size(), kFrom + kCount);
    }
    double measured = 0, expected = value * row.factor;
    bool relative = true;
    switch (row.what) {
      case Measure::Pitch: {
        // The drum's tone lasts under a second: measured from its start.
        const bool drum = std::string(row.kind) == "percussion";
        measured = test::pitchHz(heard.mid, drum ? kDrumFrom : kFrom, drum ? kDrumCount : kCount, 50, 4000);
        expected = kA4 * std::pow(2.0, value / 12.0) * row.factor;
        if (std::string(row.kind) == "percussion") expected = value;
        EXPECT_NEAR(test::centsFrom(measured, expected), 0.0, row.tolerance) << measured << " Hz";
        relative = false;
        break;
      }
      case Measure::StartPitch: {
        constexpr size_t kStartCount = 4096;
        measured = test::pitchHz(heard.mid, 0, kStartCount, 50, 4000);
        EXPECT_NEAR(test::centsFrom(measured, expected), 0.0, row.tolerance) << measured << " Hz";
        relative = false;
        break;
      }
      case Measure::LowCorner:
        measured = std::string(row.kind) == "saw-synth" ? harmonicCrossing(input.mid, heard.mid, kA1)
                                                        : measuredCrossing(input.mid, heard.mid, true);
        break;
      case Measure::HighCorner:
        measured = measuredCrossing(input.mid, heard.mid, false);
        break;
      case Measure::Centre:
        measured = measuredNotch(input.mid, heard.mid, expected);
        break;
      case Measure::Level:
        measured = 20 * std::log10(rms(heard) / rms(input));
        if (std::string(row.kind) == "master") expected = value - song::valueInUnit(*column, 254);
        EXPECT_NEAR(measured, expected, row.tolerance);
        relative = false;
        break;
      case Measure::Top: {
        double sum = 0;
        int n = 0;
        for (double hz = 16000; hz <= 20000; hz += 250, ++n) sum += 20 * std::log10(gainAt(input.mid, heard.mid, hz));
        measured = sum / n;
        expected = row.factor;
        EXPECT_NEAR(measured, expected, row.tolerance);
        relative = false;
        break;
      }
    }
    if (relative) {
      EXPECT_NEAR(measured / expected, 1.0, row.tolerance) << measured << " against " << expected;
    }
    std::printf("  %-14s %-18s %-7s claims %-9.5g measured %-9.5g\n", row.kind, row.column, row.written, expected,
                measured);
  }
}

}  // namespace
}  // namespace qm
