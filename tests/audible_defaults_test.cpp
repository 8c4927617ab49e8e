// What a newcomer hears from devices given nothing but notes: every pitched
// kind plays A-4 at 440 Hz, and every kind, instrument or effect, sounds at
// a level one can hear, from the defaults its row 0 starts from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kind.h"
#include "song_listening.h"

namespace qm {
namespace {

constexpr double kA4Hz = 440.0;
constexpr double kPitchToleranceCents = 2.0;
constexpr double kAudibleDbfs = -40.0;
// 16 rows at 120 beats per minute, 4 rows a beat: 2 s. The measured stretch
// is one second of the steady note, half a second after it starts.
constexpr const char* kHeader = "tempo 120\nrows-per-beat 4\nlength 32\n";
constexpr int kRows = 32;
constexpr size_t kSteadyFrom = 22050, kSteadyFrames = 3 * 44100;

// The measure itself: tones made here, whose strongest partial is the
// fundamental or a harmonic above it, are placed within a tenth of a cent.
TEST(AudibleDefaults, ThePitchMeasureFindsTheFundamental) {
  struct Case {
    double hz;
    std::vector<double> harmonics;  // amplitude of harmonic 1, 2, ...
  };
  const Case cases[] = {
      {440.0, {1.0}},
      {441.3, {1.0, 0.5, 0.33, 0.25, 0.2}},
      {110.0, {0.3, 0.5, 0.8, 1.0, 0.6}},  // a formant at the fourth harmonic
      {261.63, {0.2, 1.0, 0.1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    std::vector<double> x(44100);
    for (size_t i = 0; i < x.size(); ++i)
      for (size_t h = 0; h < c.harmonics.size(); ++h)
        x[i] += 0.1 * c.harmonics[h] *
                std::sin(2 * std::numbers::pi * c.hz * static_cast<double>(h + 1) * static_cast<double>(i) / 44100.0 + h);
    EXPECT_NEAR(test::centsFrom(test::pitchHz(x, 0, x.size(), 50, 4000), c.hz), 0.0, 0.1);
  }
}

TEST(AudibleDefaults, EveryPitchedKindPlaysA4At440Hz) {
  const test::CompiledSource song = test::compileSource(std::string(kHeader) +
                                                            "device unison unison-synth { note seq A-4 . . . }\n"
                                                            "device saw saw-synth { note seq A-4 . . . }\n"
                                                            "device grains granular { note seq A-4 . . . }\n"
                                                            "send unison -> master 255\n"
                                                            "send saw -> master 255\n"
                                                            "send grains -> master 255\n",
                                                        "a4.song");
  ASSERT_TRUE(song.ok) << song.errors;
  EXPECT_EQ(song.warnings, "");
  for (const char* name : {"unison", "saw", "grains"}) {
    SCOPED_TRACE(name);
    const test::Rendered out = test::renderSource(song.input, {name}, kRows);
    ASSERT_GE(out.mid.size(), kSteadyFrom + kSteadyFrames);
    const double hz = test::pitchHz(out.mid, kSteadyFrom, kSteadyFrames, 50, 4000);
    EXPECT_NEAR(test::centsFrom(hz, kA4Hz), 0.0, kPitchToleranceCents) << hz << " Hz";
    EXPECT_GE(test::rmsDbfs(out.mid, kSteadyFrom, kSteadyFrom + kSteadyFrames), kAudibleDbfs);
  }
}

// Each kind given only what it plays: an instrument its note or hit, an
// effect the defaults' saw synth playing A-4 into it. Its solo is audible
// while the note sounds, and not driven into the output's limit.
TEST(AudibleDefaults, EveryKindSoundsFromItsDefaults) {
  constexpr double kLoudestDbfs = -3.0;
  for (const KindDescriptor* kind : registeredKinds()) {
    if (!kind->hasDevice()) continue;
    SCOPED_TRACE(kind->name);
    std::string body;
    if (kind->role == KindRole::Effect)
      body = std::string("device src saw-synth { note A-4 }\ndevice d ") + kind->name + "\nsend src -> d 255\n";
    else if (kind->extraBlock == ExtraBlock::SampleEntries)
      body = "device d sample-player {\n sample \"samples/snare.wav\"\n note seq C-4 . . . C-4 . . . C-4 . . . C-4\n}\n";
    else if (kind->perChannelColumns > 0 && kind->perChannel[0].role == ColumnRole::Trigger)
      body = std::string("device d ") + kind->name + " {\n tone-trigger 254 every 4\n noise-trigger 254 every 4\n}\n";
    else
      body = std::string("device d ") + kind->name + " { note A-4 }\n";
    const test::CompiledSource song =
        test::compileSource(std::string(kHeader) + body + "send d -> master 255\n", QM_SOURCE_DIR "/data/kind.song");
    ASSERT_TRUE(song.ok) << song.errors;
    EXPECT_EQ(song.warnings, "");
    const test::Rendered out = test::renderSource(song.input, {"d"}, kRows);
    const double level = test::rmsDbfs(out.mid, out.rowStarts[1], out.rowStarts[12]);
    EXPECT_GE(level, kAudibleDbfs);
    EXPECT_LE(level, kLoudestDbfs);
  }
}

}  // namespace
}  // namespace qm
