// The sawtooth synthesizer: note dispatch between a channel's two voices, the
// envelope and its release, the filter sweep, and the device in the graph.
#include "devices/instruments/saw_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "devices/filter_corner.h"
#include "dsp/math.h"
#include "engine/engine.h"
#include "image_builder.h"

namespace qm {
namespace {

using Row = std::vector<uint8_t>;
constexpr uint8_t kKeep = 0xFF;

// tune, detune, attack, decay, sustain, hold, release, filter mode, cutoff,
// resonance, sweep duration, sweep curve, sweep amount. A byte 0xFF keeps the
// parameter, so 254 is the largest value a row can set.
Row params(uint8_t attack = 0, uint8_t decay = 0, uint8_t hold = 254, uint8_t release = 2) {
  return {128, 128, attack, decay, 128, hold, release, 0, 254, 0, 32, 0, 0};
}
Row withNotes(Row row, std::initializer_list<uint8_t> notes) {
  row.insert(row.end(), notes);
  return row;
}
// A row that changes nothing but the given columns.
Row change(int channels, std::initializer_list<std::pair<int, uint8_t>> columns) {
  Row row(static_cast<size_t>(kSawParamCount + channels), kKeep);
  for (int v = 0; v < channels; ++v) row[static_cast<size_t>(kSawParamCount + v)] = 0;
  for (auto [column, value] : columns) row[static_cast<size_t>(column)] = value;
  return row;
}

struct Fixture {
  explicit Fixture(std::vector<Row> rows, int voices = 1) {
    context.curves.build();
    const size_t columns = static_cast<size_t>(kindDescriptor(17).columnCount(voices));
    for (size_t j = 0; j < columns; ++j)
      for (const Row& r : rows) data.push_back(j < r.size() ? r[j] : kKeep);
    const DeviceInit init = deviceInit(&context, 17, static_cast<int>(rows.size()), voices,
        {data.data(), data.size()});
    synth = std::make_unique<SawSynth>(init);
  }
  // Renders one block and returns it; `returned` holds render's result.
  std::vector<float> render(int frames) {
    // One spare frame, so that even a block of 0 frames has an address; the
    // render must leave it alone.
    std::vector<float> block(2 * static_cast<size_t>(frames) + 2, 9.0f);
    returned = synth->render(block.data(), frames);
    EXPECT_EQ(block[block.size() - 2], 9.0f);
    EXPECT_EQ(block.back(), 9.0f);
    block.resize(2 * static_cast<size_t>(frames));
    return block;
  }
  SawVoice& voice(int i) { return synth->voiceTable[static_cast<size_t>(i)]; }

  EngineContext context;
  std::vector<uint8_t> data;
  std::unique_ptr<SawSynth> synth;
  int returned = -1;
};

// Index one past the last nonzero left sample.
size_t audibleLength(const std::vector<float>& block) {
  size_t end = 0;
  for (size_t i = 0; i < block.size() / 2; ++i)
    if (block[2 * i] != 0.0f) end = i + 1;
  return end;
}

TEST(SawSynth, SilentDeviceClearsItsBlockAndReturnsZero) {
  Fixture f({withNotes(params(), {0})});
  const std::vector<float> before = f.render(64);
  EXPECT_EQ(f.returned, 0);
  for (float v : before) EXPECT_EQ(v, 0.0f);
  f.synth->tick();
  f.render(64);
  EXPECT_EQ(f.returned, 0);
}

TEST(SawSynth, TuneAndDetuneSetTheOscillatorSteps) {
  struct Case {
    uint8_t tune, detune;
    double osc1Ratio;  // osc1's step over the untuned note step
    double osc2Ratio;  // osc2's step over osc1's
  } cases[] = {
      {128, 128, 1.0, 1.0},
      {248, 128, 2.0, 1.0},                                 // 12 semitones up
      {8, 128, 0.5, 1.0},                                   // 12 semitones down
      {128, 254, 1.0, std::pow(2.0, 126.0 / 128.0 / 12.0)},  // almost a semitone apart
      {128, 0, 1.0, std::pow(2.0, -1.0 / 12.0)},
  };
  for (const Case& c : cases) {
    Row row = params();
    row[kSawTune] = c.tune;
    row[kSawDetune] = c.detune;
    Fixture f({withNotes(row, {0x41})});
    f.synth->tick();
    const SawVoice& v = f.voice(0);
    // Note 0x41 is middle C; the oscillators run at half its frequency.
    EXPECT_NEAR(f.synth->frequencies[0x41], 261.6256, 1e-4);
    EXPECT_EQ(v.step1, toFloat(f.synth->frequencies[0x41] * 0.5 / 44100.0));
    f.render(1);
    EXPECT_NEAR(v.osc1.latchedStep / v.step1, c.osc1Ratio, 2e-6) << int(c.tune);
    EXPECT_NEAR(v.osc2.latchedStep / v.osc1.latchedStep, c.osc2Ratio, 2e-6) << int(c.detune);
    if (c.tune == 128 && c.detune == 128) {
      EXPECT_EQ(v.osc1.latchedStep, v.osc2.latchedStep);
    }
  }
}

TEST(SawSynth, NewNotesGoToTheSecondVoiceWhileTheFirstSounds) {
  // Release 100: 44100 samples.
  const Row note1 = withNotes(params(0, 0, 254, 100), {0x41});
  Fixture f({note1, change(1, {{13, 0x45}}), change(1, {{13, 0x48}}), change(1, {{13, 0x4A}})});
  SawVoice& a = f.voice(0);
  SawVoice& b = f.voice(1);
  auto stepOf = [&](int note) { return toFloat(f.synth->frequencies[static_cast<size_t>(note)] * 0.5 / 44100.0); };

  f.synth->tick();
  EXPECT_EQ(a.active, 1);
  EXPECT_EQ(b.active, 0);
  EXPECT_EQ(f.synth->wasSounding[0], 1);
  f.render(100);

  // Second note: the first voice releases, the second starts.
  f.synth->tick();
  EXPECT_EQ(a.releaseCounter, 44100u);
  EXPECT_EQ(b.active, 1);
  EXPECT_EQ(b.step1, stepOf(0x45));
  EXPECT_EQ(f.synth->wasSounding[1], 1);
  f.render(100);
  EXPECT_EQ(a.releaseCounter, 44000u);

  // Third note while the first still releases: the second restarts, unreleased.
  f.synth->tick();
  EXPECT_EQ(a.releaseCounter, 44000u);
  EXPECT_EQ(b.releaseCounter, 0u);
  EXPECT_EQ(b.attackCounter, 0u);
  EXPECT_EQ(b.holdCounter, 0u);
  EXPECT_EQ(b.step1, stepOf(0x48));
  EXPECT_EQ(f.synth->pendingNotes[0], 0);
  const std::vector<float> tail = f.render(44100);
  EXPECT_EQ(f.returned, 1);
  EXPECT_EQ(a.active, 0);
  EXPECT_EQ(f.synth->wasSounding[0], 0);
  EXPECT_EQ(b.active, 1);

  // The first voice has fallen silent: the next note is its again, and the
  // second voice is released.
  f.synth->tick();
  EXPECT_EQ(a.active, 1);
  EXPECT_EQ(a.step1, stepOf(0x4A));
  EXPECT_EQ(b.releaseCounter, 44100u);
  EXPECT_EQ(f.synth->wasSounding[0], 1);
  for (float v : tail) ASSERT_TRUE(std::isfinite(v));
}

TEST(SawSynth, NoteOffReleasesOnceAndIsRepeatedHarmlessly) {
  Fixture f({withNotes(params(0, 0, 254, 10), {0x41}), change(1, {{13, 0xFF}}), change(1, {}), change(1, {{13, 0xFF}})});
  SawVoice& a = f.voice(0);
  f.synth->tick();
  f.render(50);
  f.synth->tick();
  EXPECT_EQ(a.releaseCounter, 4410u);
  EXPECT_EQ(f.synth->pendingNotes[0], 0xFF);
  f.render(50);
  // A row without a note repeats the pending note-off; a new 0xFF does the same.
  for (int row = 0; row < 2; ++row) {
    f.synth->tick();
    EXPECT_EQ(a.releaseCounter, 4360u);
    EXPECT_EQ(f.synth->pendingNotes[0], 0xFF);
    EXPECT_EQ(f.voice(1).active, 0);
  }
}

TEST(SawSynth, ReleaseScalesTheHeldLevelAndStopsMidBlock) {
  // Release 2: R = 882. The same note, held in one device and released in the other.
  std::vector<Row> rows = {withNotes(params(), {0x41}), change(1, {{13, 0xFF}})};
  Fixture released(rows);
  Fixture held({rows[0], change(1, {})});
  for (Fixture* f : {&released, &held}) {
    f->synth->tick();
    f->render(300);
    f->synth->tick();
  }
  const std::vector<float> r = released.render(2000);
  const std::vector<float> h = held.render(2000);
  EXPECT_EQ(released.returned, 1);
  for (size_t k = 0; k < 881; ++k) {
    const double expected = h[2 * k] * (882.0 - k) / 882.0;
    ASSERT_NEAR(r[2 * k], expected, 1e-6 * std::fabs(h[2 * k]) + 1e-12) << k;
    ASSERT_EQ(r[2 * k], r[2 * k + 1]);
  }
  // The sample whose counter runs out is not added, nor is the rest of the block.
  EXPECT_EQ(audibleLength(r), 881u);
  const SawVoice& v = released.voice(0);
  EXPECT_EQ(v.active, 0);
  EXPECT_EQ(released.synth->wasSounding[0], 0);
  const float phase = v.osc1.phase;
  released.render(100);
  EXPECT_EQ(released.returned, 0);
  EXPECT_EQ(v.osc1.phase, phase);  // no longer rendered
}

TEST(SawSynth, EnvelopeStagesLastTheirCountedSamples) {
  // attack T_a, decay T_d, sustain held for T_h + 2 samples (the last one
  // starting the release), then R - 1 released samples. The first attack
  // sample has level 0.
  struct Case {
    uint8_t attack, decay, hold, release;
  } cases[] = {{0, 0, 1, 1}, {1, 1, 0, 2}, {2, 0, 0, 1}, {0, 3, 0, 1}};
  for (const Case& c : cases) {
    Fixture f({withNotes(params(c.attack, c.decay, c.hold, c.release), {0x41})});
    f.synth->tick();
    const std::vector<float> out = f.render(8000);
    const size_t expected = 441u * c.attack + 441u * c.decay + 4410u * c.hold + 2 + 441u * c.release - 1;
    EXPECT_EQ(audibleLength(out), expected) << int(c.attack) << " " << int(c.decay) << " " << int(c.hold);
    EXPECT_EQ(f.voice(0).active, 0);
    if (c.attack > 0) {
      EXPECT_EQ(out[0], 0.0f);
    }
  }
}

TEST(SawSynth, ZeroReleaseTime) {
  // Release 0 from the start: neither the note-off nor the end of the hold ends the note.
  Fixture endless({withNotes(params(0, 0, 0, 0), {0x41}), change(1, {{13, 0xFF}})});
  endless.synth->tick();
  endless.render(100);
  endless.synth->tick();
  const std::vector<float> out = endless.render(5000);
  EXPECT_EQ(endless.voice(0).active, 1);
  EXPECT_EQ(endless.voice(0).releaseCounter, 0u);
  EXPECT_EQ(audibleLength(out), 5000u);

  // Release time set to 0 while a release runs: the voice stops at its next sample.
  Fixture cut({withNotes(params(), {0x41}), change(1, {{13, 0xFF}}), change(1, {{kSawReleaseTime, 0}})});
  cut.synth->tick();
  cut.render(100);
  cut.synth->tick();
  EXPECT_GT(audibleLength(cut.render(100)), 0u);
  cut.synth->tick();
  const float phase = cut.voice(0).osc1.phase;
  const std::vector<float> after = cut.render(100);
  EXPECT_EQ(cut.returned, 1);
  EXPECT_EQ(audibleLength(after), 0u);
  EXPECT_EQ(cut.voice(0).active, 0);
  EXPECT_NE(cut.voice(0).osc1.phase, phase);  // that sample's oscillators ran
  for (float v : after) EXPECT_EQ(v, 0.0f);
}

TEST(SawSynth, FilterSweepAndBypass) {
  // Mode 0: the coefficients are never written.
  Fixture bypass({withNotes(params(), {0x41})});
  bypass.synth->tick();
  bypass.render(200);
  EXPECT_EQ(bypass.voice(0).filter.f, 0.0f);
  EXPECT_EQ(bypass.voice(0).filter.q, 0.0f);

  // Low-pass at the base cutoff 1000-ish Hz, sweep amount 100 (10 kHz),
  // sweep duration 0: only the first sample gets the raised cutoff.
  Row row = params();
  row[kSawFilterMode] = 1;
  row[kSawBaseCutoff] = 12;
  row[kSawFilterResonance] = 64;
  row[kSawSweepDuration] = 0;
  row[kSawSweepAmount] = 100;
  Fixture swept({withNotes(row, {0x41})});
  swept.synth->tick();
  swept.render(1);
  const float first = swept.voice(0).filter.f;
  swept.render(1);
  StateVariableFilter base;
  setFilterCoefficients(base, toFloat(12 * 86.47058868408203), toFloat(64 / 256.0));
  EXPECT_EQ(swept.voice(0).filter.f, base.f);
  EXPECT_EQ(swept.voice(0).filter.q, base.q);
  EXPECT_GT(first, 5.0f * base.f);
  EXPECT_TRUE(std::isinf(swept.voice(0).filterSweepPos));
}

// One voice written out from the formulas (oscillators, swept filter,
// envelope, release) with the parameters held constant, so that a rounding
// moved or dropped in the synthesizer shows as a differing sample.
struct PlainVoice {
  PlainVoice(const CurveTables& c, const Row& params, float frequency) : curves(c), p(params) {
    initSaw(osc1);
    initSaw(osc2);
    initFilter(filter);
    const double r = powF(1.0594631f, toFloat((p[1] - 128) * 0.0078125));
    step1 = toFloat(frequency * 0.5 / 44100);
    step2 = toFloat(toFloat(r * frequency) * 0.5 / 44100);
  }
  void noteOff() {
    if (releaseLeft == 0) releaseLeft = p[6] * 441u;
  }
  void render(std::vector<float>& out, int frames) {
    const float sweepStep = toFloat(256.0 / p[10] / 44100);
    const float cutoff = toFloat(p[8] * 86.47058868408203);
    const float resonance = toFloat(p[9] * 0.00390625);
    const float depth = toFloat(p[12] * 100.0);
    const float pitch = powF(1.0594631f, toFloat((p[0] - 128) / 10.0));
    const uint32_t R = p[6] * 441u, attack = p[2] * 441u, decay = p[3] * 441u, hold = p[5] * 4410u;
    const double sustain = toFloat(p[4] * 0.00390625);
    for (int i = 0; i < frames; ++i) {
      if (!active) {
        out.insert(out.end(), {0.0f, 0.0f});
        continue;
      }
      const float a = nextSawSample(osc1, static_cast<double>(pitch) * step1);
      const float b = nextSawSample(osc2, static_cast<double>(step2) * pitch);
      const float x = toFloat((static_cast<double>(b) + a) * 0.5);
      if (p[7] != 0) {
        const float m =
            sweepPos <= 1 ? toFloat(curves.curveBlend(p[11] * 255u, sweepPos) * static_cast<double>(depth)) : 0;
        setFilterCoefficients(filter, toFloat(static_cast<double>(m) + cutoff), resonance);
      }
      float y = runFilter(filter, p[7], x);
      if (releaseLeft != 0) {
        const uint32_t w = releaseLeft--;
        if (releaseLeft == 0) {
          active = false;
          out.insert(out.end(), {0.0f, 0.0f});
          continue;
        }
        y = toFloat(static_cast<double>(w) / R * level * y);
      } else {
        double l = sustain;
        if (attackCount < attack) {
          l = static_cast<double>(attackCount++) / attack;
        } else if (decayCount < decay) {
          l = (1 - sustain) * (1 - static_cast<double>(decayCount++) / decay) + sustain;
        } else if (holdCount <= hold) {
          ++holdCount;
        } else {
          releaseLeft = R;
        }
        level = toFloat(l);
        y = toFloat(static_cast<double>(level) * y);
      }
      out.insert(out.end(), {y, y});
      sweepPos = toFloat(static_cast<double>(sweepStep) + sweepPos);
    }
  }

  const CurveTables& curves;
  Row p;
  BandLimitedSaw osc1, osc2;
  StateVariableFilter filter;
  float step1, step2, sweepPos = 0, level = 0;
  uint32_t attackCount = 0, decayCount = 0, holdCount = 0, releaseLeft = 0;
  bool active = true;
};

TEST(SawSynth, VoiceMatchesTheFormulasBitForBit) {
  // Held by itself (hold 0: about 1300 samples) or released by a note-off
  // after 2000 samples (hold 1), over blocks of uneven sizes.
  const struct Case {
    uint8_t mode, duration, curve, amount, resonance, tune, detune, hold;
  } cases[] = {
      {1, 4, 128, 20, 64, 128, 128, 0}, {2, 1, 254, 254, 0, 200, 30, 1}, {3, 0, 0, 100, 200, 60, 254, 0},
      {4, 16, 64, 50, 128, 128, 0, 1},  {0, 4, 128, 20, 64, 128, 200, 1},
  };
  for (const Case& c : cases) {
    Row p = {c.tune, c.detune, 1, 2, 100, c.hold, 3, c.mode, 30, c.resonance, c.duration, c.curve, c.amount};
    Fixture f({withNotes(p, {0x41}), change(1, {{13, 0xFF}})});
    PlainVoice plain(f.context.curves, p, f.synth->frequencies[0x41]);
    std::vector<float> got, expected;
    f.synth->tick();
    for (int frames : {1, 7, 992, 1000, 0}) {
      const std::vector<float> block = f.render(frames);
      got.insert(got.end(), block.begin(), block.end());
      plain.render(expected, frames);
    }
    f.synth->tick();
    plain.noteOff();
    for (int frames : {500, 2500}) {
      const std::vector<float> block = f.render(frames);
      got.insert(got.end(), block.begin(), block.end());
      plain.render(expected, frames);
    }
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << int(c.mode) << " value " << i;
    EXPECT_FALSE(plain.active);
    EXPECT_EQ(f.voice(0).active, 0);
  }
}

TEST(SawSynth, ChannelByteAboveTenPlaysTenChannels) {
  // Twelve note columns in the image; the tenth channel plays, the last two are ignored.
  Row row = withNotes(params(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0x41, 0x41});
  Fixture f({row}, 12);
  EXPECT_EQ(f.synth->channelCount, 10);
  f.synth->tick();
  EXPECT_EQ(f.voice(18).active, 1);
  EXPECT_EQ(f.synth->wasSounding[18], 1);
  const std::vector<float> out = f.render(500);
  EXPECT_EQ(f.returned, 1);
  EXPECT_EQ(audibleLength(out), 500u);
}

TEST(SawSynth, PlaysThroughTheGraph) {
  test::ImageBuilder b(150, 4, 4);
  test::DeviceSpec sawDevice;
  sawDevice.kind = 17;
  sawDevice.voices = 2;
  sawDevice.rows = {withNotes(params(), {0x41, 0}), change(2, {{14, 0x48}}), change(2, {{13, 0xFF}, {14, 0xFF}}),
               change(2, {})};
  const int synth = b.add(sawDevice);
  b.send(synth, 0, 255);
  const std::vector<uint8_t> image = b.build();
  Engine engine;
  std::string error;
  ASSERT_TRUE(engine.load(image, {}, &error)) << error;
  ASSERT_NE(engine.device(synth), nullptr);
  std::vector<float> out(2 * static_cast<size_t>(kMaxBlockFrames));
  double energy[4] = {};
  for (int row = 0; row < 4; ++row) {
    engine.startRow();
    const int frames = engine.samplesPerRow();
    engine.mixBlock(out.data(), frames);
    for (int i = 0; i < frames; ++i) {
      ASSERT_TRUE(std::isfinite(out[2 * static_cast<size_t>(i)]));
      ASSERT_EQ(out[2 * static_cast<size_t>(i)], out[2 * static_cast<size_t>(i) + 1]);
      energy[row] += out[2 * static_cast<size_t>(i)] * out[2 * static_cast<size_t>(i)];
    }
  }
  EXPECT_GT(energy[0], 1.0);
  EXPECT_GT(energy[1], energy[0]);  // two voices
  EXPECT_GT(energy[2], 0.0);        // releases of 882 samples
  EXPECT_EQ(energy[3], 0.0);
}

// The column table against the design: each case is a byte, the value the
// design's formula gives it in the column's unit, and where a voice keeps
// that value, how to read it after a note and one rendered frame.
// The low-pass's corner (-3 dB) at resonance 0 for a cutoff the voice hands its filter.
double lowPassCornerHz(double cutoff) {
  return crossingHz(
      [&](double hz) { return stateVariableGain(static_cast<float>(cutoff), 0.0f, kFilterLow, hz, 44100.0); },
      kCornerGain, Slope::Falling, 22050.0);
}

TEST(SawSynth, ColumnTableMatchesTheDesignAndTheVoice) {
  using Read = double (*)(const SawVoice&);
  struct Case {
    int column;
    uint8_t byte;
    double expected;
    double tolerance;
    Read read;
    // The read's own tolerance, relative: 1e-9 where the table gives the
    // voice's value itself, more where it is heard through the filter.
    double readTolerance = 1e-9;
  };
  // Tune is heard from the note's pitch: the default byte (248) plays notes
  // at their pitch, and the voice's factor moves them from there.
  const Read semitones = [](const SawVoice& v) { return 12.0 * std::log2(static_cast<double>(v.pitchFactor)); };
  const Read detune = [](const SawVoice& v) { return 12.0 * std::log2(static_cast<double>(v.step2) / v.step1); };
  // Cutoffs are the low-pass's corner for the cutoff the voice takes; the
  // sweep's depth the corner's shift low in the range, where the corner
  // grows in proportion to the cutoff.
  const Read corner = [](const SawVoice& v) { return lowPassCornerHz(v.cutoffBase); };
  const Read sweepCorner = [](const SawVoice& v) {
    constexpr double kLowCutoff = 50.0;
    return v.filterSweepDepth * lowPassCornerHz(kLowCutoff) / kLowCutoff;
  };
  const Case cases[] = {
      // The single-precision semitone makes an octave 1e-5 semitone wide.
      {kSawTune, 248, 0.0, 2e-5, semitones},
      {kSawTune, 8, -24.0, 2e-5, semitones},
      {kSawTune, 133, -11.5, 1e-5, semitones},
      {kSawDetune, 128, 0.0, 0.0, detune},
      {kSawDetune, 0, -1.0, 1e-5, nullptr},  // the steps' roundings blur the ratio
      {kSawDetune, 192, 0.5, 1e-5, nullptr},
      {kSawAttackTime, 3, 30.0, 1e-9, nullptr},
      {kSawDecayTime, 254, 2540.0, 1e-9, nullptr},
      {kSawHoldTime, 2, 200.0, 1e-9, nullptr},
      {kSawReleaseTime, 20, 200.0, 1e-9, nullptr},
      {kSawSustainLevel, 64, 25.0, 0.0, nullptr},  // byte / 256, not / 255
      // About a third of the cutoff the filter takes, (byte / 255) × 22 050 Hz.
      {kSawBaseCutoff, 40, 40 * 22050.0 / 255 / 3, 0.1 * 40 * 22050.0 / 255 / 3, corner},
      {kSawBaseCutoff, 100, 100 * 22050.0 / 255 / 3, 0.1 * 100 * 22050.0 / 255 / 3, corner},
      {kSawFilterResonance, 128, 50.0, 0.0, [](const SawVoice& v) { return 100.0 * v.resonanceValue; }},
      {kSawSweepDuration, 32, 125.0, 1e-4, [](const SawVoice& v) { return 1000.0 / (v.filterSweepStep * 44100.0); }},
      {kSawSweepDuration, 0, 0.0, 0.0, [](const SawVoice& v) { return 1000.0 / (v.filterSweepStep * 44100.0); }},
      {kSawSweepAmount, 30, 3000.0 / 3, 0.1 * 3000.0 / 3, sweepCorner, 1e-3},
  };
  const ColumnInfo* tune = kSawSynthKind.column(kSawTune, 1);
  ASSERT_NE(tune, nullptr);
  EXPECT_EQ(tune->defaultByte, 248);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << c.column << " byte " << int{c.byte});
    const ColumnInfo* info = kSawSynthKind.column(c.column, 1);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->value, nullptr);
    const double value = info->value(c.byte);
    EXPECT_NEAR(value, c.expected, c.tolerance);
    if (!c.read) continue;
    const auto readAt = [&](uint8_t byte) {
      Row row = params();
      row[static_cast<size_t>(c.column)] = byte;
      Fixture f({withNotes(row, {0x41})});
      f.synth->tick();
      f.render(1);
      return c.read(f.voice(0));
    };
    if (c.column == kSawTune) {
      EXPECT_NEAR(readAt(c.byte) - readAt(tune->defaultByte), value - tune->value(tune->defaultByte), 1e-9);
    } else {
      EXPECT_NEAR(readAt(c.byte), value, c.readTolerance * std::fabs(value));
    }
  }
  // A higher cutoff byte never lowers the corner.
  for (int b = 1; b < 255; ++b)
    EXPECT_GE(kSawSynthKind.column(kSawBaseCutoff, 1)->value(static_cast<uint8_t>(b)),
              kSawSynthKind.column(kSawBaseCutoff, 1)->value(static_cast<uint8_t>(b - 1)))
        << b;
}

}  // namespace
}  // namespace qm
