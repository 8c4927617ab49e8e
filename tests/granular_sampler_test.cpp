// The granular sampler: parameter scaling, pitch from the root key, voices
// alternating per channel, releases, grain timing and random draws, the loop
// modes, the envelopes, and the bank that is absent or does not fit.
#include "devices/instruments/granular_sampler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "dsp/math.h"
#include "engine/song_image.h"

namespace qm {
namespace {

using Row = std::vector<uint8_t>;

struct Block {
  uint8_t flags = 0x05;  // loop mode 1, forward only
  int8_t rootKey = 60;
  uint32_t loopStart = 100;
  uint32_t loopEnd = 200;
};

// A bank whose waveform's byte count stands at offset 6.
constexpr uint32_t kOffset = 6;
std::vector<uint8_t> bankOf(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bank(kOffset, 0xEE);
  appendU32(bank, static_cast<uint32_t>(2 * samples.size()));
  for (int16_t s : samples) appendU16(bank, static_cast<uint16_t>(s));
  return bank;
}

// Every grain and the voice: one-frame attack and decay to a sustain of
// 254/255 that lasts long; no spray; a grain every 87 854 frames.
Row row(uint8_t note, std::initializer_list<std::pair<int, uint8_t>> changes = {}) {
  Row r = {254, 0, 0, 0, 0, 0, 0, 0, 0, 254, 254, 0, 0, 0, 254, 254, 0, note};
  for (auto [column, value] : changes) r[static_cast<size_t>(column)] = value;
  return r;
}

// A row that changes no parameter.
Row keep(uint8_t note) {
  Row r(17, 0xFF);
  r.push_back(note);
  return r;
}

struct Fixture {
  Fixture(Block block, std::vector<Row> rows, std::vector<uint8_t> bankBytes, int voices = 1)
      : bank(std::move(bankBytes)) {
    context.soundBank = bank;
    writeGranularBlock(data, {block.flags, block.rootKey, kOffset, block.loopStart, block.loopEnd});
    const size_t columns = 17 + static_cast<size_t>(voices);
    for (size_t j = 0; j < columns; ++j)
      for (const Row& r : rows) data.push_back(j < r.size() ? r[j] : 0);
    const DeviceInit init = deviceInit(&context, 23, static_cast<int>(rows.size()), voices,
        {data.data(), data.size()});
    sampler = std::make_unique<GranularSampler>(init);
  }
  std::vector<float> render(int frames) {
    std::vector<float> block(2 * static_cast<size_t>(frames), 9.0f);
    returned = sampler->render(block.data(), frames);
    return block;
  }
  GrainVoice& voice(int i) { return sampler->voiceTable[i]; }
  // Random draws the next render makes, counted against a copy of the source.
  int drawsDuring(int frames) {
    Random before = context.random;
    render(frames);
    int draws = 0;
    while (before.state != context.random.state && draws < 1000) {
      before.randomInt();
      ++draws;
    }
    return draws;
  }

  std::vector<uint8_t> bank;
  EngineContext context;
  std::vector<uint8_t> data;
  std::unique_ptr<GranularSampler> sampler;
  int returned = -1;
};

const std::vector<int16_t> kRamp = [] {
  std::vector<int16_t> s(1000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i * 30);
  return s;
}();

TEST(GranularSampler, ParametersScaleWithRoundingAndCurveTimes) {
  struct Case {
    uint8_t p;
    int32_t interval, grainStart;
    uint32_t time;
  } cases[] = {{0, 1, 1, 1},
               {16, 5535, 64, 8},
               {20, 6919, 79, 18},
               {68, 23521, 267, 2231},
               {127, 43928, 498, 27134},
               {254, 87854, 994, 434123}};
  for (const Case& c : cases) {
    Fixture f({}, {row(0, {{0, c.p}, {1, c.p}, {7, c.p}, {16, c.p}})}, bankOf(kRamp));
    f.sampler->tick();
    for (int v = 0; v < 2; ++v) {
      const GrainVoice& voice = f.voice(v);
      EXPECT_EQ(voice.spawnInterval, c.interval) << int{c.p};
      EXPECT_EQ(voice.grainStart, c.grainStart) << int{c.p};  // R(997 x P1 / 255 + 1)
      EXPECT_EQ(voice.grainEnvelope.attack, c.time) << int{c.p};
      EXPECT_EQ(voice.voiceEnvelope.release, c.time) << int{c.p};
    }
  }
  Fixture f({}, {row(0, {{2, 51}, {3, 255}, {6, 254}, {9, 128}})}, bankOf(kRamp));
  f.sampler->tick();
  EXPECT_EQ(f.voice(0).positionSpray, 8820.0f);
  EXPECT_EQ(f.voice(0).panCenter, 0.0f);  // 255 keeps the byte as it was
  EXPECT_EQ(f.voice(0).pitchSpray, toFloat(254 / 255.0 * 0.1));
  EXPECT_EQ(f.voice(0).grainEnvelope.level, toFloat(128 / 255.0));
}

TEST(GranularSampler, PitchFollowsTheNoteAgainstTheRootKey) {
  Fixture reference({}, {row(0)}, bankOf(kRamp));
  const NoteFrequencyTable& f = reference.sampler->frequencies;
  struct Case {
    int8_t rootKey;
    uint8_t note;
    double pitch;
  } cases[] = {{60, 0x41, 1.0},
               {60, 0x51, 2.0},
               {66, 0x3B, std::pow(2.0, -8.0 / 12)},
               {127, 0x01, f[0] / static_cast<double>(f[65])},
               {-128, 0xFE, f[254] / static_cast<double>(f[65])},
               {61, 0x41, std::pow(2.0, -1.0 / 12)}};
  for (const Case& c : cases) {
    Fixture fx({.rootKey = c.rootKey}, {row(c.note)}, bankOf(kRamp));
    fx.sampler->tick();
    EXPECT_NEAR(fx.voice(1).pitch, c.pitch, 2e-6 * c.pitch) << int{c.rootKey} << " " << int{c.note};
  }
  EXPECT_NEAR(f[0] / f[65], 0.0590, 1e-4);
}

TEST(GranularSampler, NotesAlternateVoicesAndEachReleasesThePrevious) {
  Fixture f({}, {row(0x41), row(0x45), row(0x48)}, bankOf(kRamp));
  const uint32_t releasePoint = 1 + 1 + 434123;  // attack + decay + sustain of the voice envelope
  f.sampler->tick();
  EXPECT_EQ(f.voice(1).idle, 0);
  EXPECT_EQ(f.voice(0).idle, 1);
  f.render(10);
  EXPECT_EQ(f.voice(1).envelopePosition, 10u);
  f.sampler->tick();
  EXPECT_EQ(f.voice(1).envelopePosition, releasePoint);
  EXPECT_EQ(f.voice(1).idle, 0);
  EXPECT_EQ(f.voice(0).idle, 0);
  EXPECT_EQ(f.voice(0).envelopePosition, 0u);
  f.render(10);
  f.sampler->tick();
  EXPECT_EQ(f.voice(0).envelopePosition, releasePoint);
  EXPECT_EQ(f.voice(1).envelopePosition, 0u);
  EXPECT_NEAR(f.voice(1).pitch, std::pow(2.0, 7.0 / 12), 1e-5);
  EXPECT_EQ(f.sampler->noteState[0], 0);
}

TEST(GranularSampler, NoteOffReleasesOnceAndRepeatsHarmlessly) {
  Fixture idle({}, {row(255)}, bankOf(kRamp));
  idle.sampler->tick();
  EXPECT_EQ(idle.voice(0).envelopePosition, 0u);
  EXPECT_EQ(idle.voice(1).envelopePosition, 0u);

  // A long release (P16 = 127), so the voice still sounds when the note-off repeats.
  Fixture f({}, {row(0x41, {{16, 127}}), keep(255), keep(0), keep(0)}, bankOf(kRamp));
  const uint32_t releasePoint = 1 + 1 + 434123;
  f.sampler->tick();
  f.render(5);
  f.sampler->tick();
  EXPECT_EQ(f.voice(1).envelopePosition, releasePoint);
  f.render(7);
  EXPECT_EQ(f.voice(1).envelopePosition, releasePoint + 7);
  f.sampler->tick();  // the pending 255 applies again: no change
  EXPECT_EQ(f.voice(1).envelopePosition, releasePoint + 7);
  EXPECT_EQ(f.sampler->noteState[0], 255);
}

TEST(GranularSampler, GrainsStartOnTheFirstFrameThenEverySpawnInterval) {
  Fixture f({}, {row(0x41, {{0, 20}})}, bankOf(kRamp));
  f.sampler->tick();
  EXPECT_EQ(f.drawsDuring(1), 4);  // forward only: position, pan, pitch, amplitude
  EXPECT_EQ(f.voice(1).grains[0].active, 1);
  EXPECT_EQ(f.drawsDuring(6918), 0);
  EXPECT_EQ(f.voice(1).grains[1].active, 0);
  EXPECT_EQ(f.drawsDuring(1), 4);
  EXPECT_EQ(f.voice(1).grains[1].active, 1);

  Fixture both({.flags = 0x01}, {row(0x41, {{0, 20}})}, bankOf(kRamp));
  both.sampler->tick();
  EXPECT_EQ(both.drawsDuring(1), 5);  // and the direction

  // P0 = 0: a grain every frame until the pool of 128 is full; then no draws.
  Fixture full({}, {row(0x41, {{0, 0}})}, bankOf(kRamp));
  full.sampler->tick();
  EXPECT_EQ(full.drawsDuring(128), 4 * 128);
  EXPECT_EQ(full.drawsDuring(3), 0);
}

// A random state whose second draw is odd: the next grain moves backward.
uint32_t backwardState() {
  for (uint32_t s = 1;; ++s) {
    Random r;
    r.state = s;
    r.randomInt();
    if (r.randomInt() & 1) return s;
  }
}

TEST(GranularSampler, LoopModesMoveTheGrainWithUnsignedComparisons) {
  // Waveform of 1000 samples, loop 100..200; the grain starts at sample 1
  // (P1 = 0, no spray). Each case renders `frames` frames one at a time.
  struct Case {
    uint8_t flags;
    bool backward;
    uint8_t note;
    int frames;
    float position;
    int direction;
    bool active;
  } cases[] = {
      {0x05, false, 0x41, 198, 199.0f, 1, true},  {0x05, false, 0x41, 199, 100.0f, 1, true},
      {0x05, false, 0x41, 200, 101.0f, 1, true},
      // Back and forth: a grain below the loop start is taken to it at once.
      {0x06, false, 0x41, 1, 100.0f, 1, true},    {0x06, false, 0x41, 101, 200.0f, -1, true},
      {0x06, false, 0x41, 102, 199.0f, -1, true}, {0x06, false, 0x41, 201, 100.0f, 1, true},
      {0x06, false, 0x41, 202, 101.0f, 1, true},  {0x04, false, 0x41, 997, 998.0f, 1, true},
      {0x04, false, 0x41, 998, 999.0f, 1, false}, {0x07, false, 0x41, 998, 999.0f, 1, false},
      {0x00, true, 0x41, 1, 0.0f, -1, false},     {0x01, true, 0x41, 1, 200.0f, -1, true},
      {0x01, true, 0x41, 2, 199.0f, -1, true},
      // From 1 back by 1.498: k = -1 is larger than loopEnd, so the grain goes to loopStart.
      {0x01, true, 0x48, 1, 100.0f, -1, true},    {0x00, true, 0x48, 1, 0.0f, -1, false},
  };
  for (const Case& c : cases) {
    Fixture f({.flags = c.flags}, {row(c.note)}, bankOf(kRamp));
    if (c.backward) f.context.random.state = backwardState();
    f.sampler->tick();
    for (int i = 0; i < c.frames; ++i) f.render(1);
    const Grain& g = f.voice(1).grains[0];
    const auto label = testing::Message() << "flags " << int{c.flags} << " note " << int{c.note} << " after "
                                          << c.frames;
    EXPECT_EQ(g.direction, c.direction) << label;
    EXPECT_EQ(g.active != 0, c.active) << label;
    if (c.active) {
      EXPECT_EQ(g.position, c.position) << label;
    }
  }
}

TEST(GranularSampler, EnvelopeStages) {
  const EnvelopeShape e{4, 4, 0.5f, 2, 4};
  struct Case {
    uint32_t x;
    float value;
    bool ended;
  } cases[] = {{0, 0.0f, false},  {2, 0.5f, false},   {4, 1.0f, false},   {6, 0.75f, false}, {8, 0.5f, false},
               {9, 0.5f, false},  {10, 0.5f, false},  {12, 0.25f, false}, {13, 0.125f, false},
               {14, 0.0f, true},  {0xFFFFFFFF, 0.0f, true}};
  for (const Case& c : cases) {
    bool ended = !c.ended;
    EXPECT_EQ(e.evaluate(c.x, &ended), c.value) << c.x;
    EXPECT_EQ(ended, c.ended) << c.x;
  }
  // Runs of frames give evaluate's bits from every start and for every length,
  // across stages of none, one and several frames, odd and even.
  const EnvelopeShape shapes[] = {e, {1, 1, 0.3f, 0, 1}, {0, 3, 0.7f, 1, 5}, {7, 0, 1.0f, 0, 0}, {3, 5, 0.1f, 4, 9}};
  for (const EnvelopeShape& shape : shapes) {
    for (uint32_t x = 0; x < shape.end(); ++x) {
      for (uint32_t count = 1; x + count <= shape.end(); ++count) {
        float run[32];
        shape.run(x, static_cast<int>(count), run);
        for (uint32_t k = 0; k < count; ++k) {
          bool ended;
          ASSERT_EQ(std::bit_cast<uint32_t>(run[k]), std::bit_cast<uint32_t>(shape.evaluate(x + k, &ended)))
              << "shape ending at " << shape.end() << ", run of " << count << " from " << x << ", frame " << k;
        }
      }
    }
  }
}

TEST(GranularSampler, GrainOutputUsesTheRightDivisorPanAndEnvelopes) {
  // Every sample 16383 and amplitude 0.5: a = 16383 x 0.5 / 32766 = 0.25. Pan 0
  // sends everything left. Frame 0 is silent (both envelopes start at 0).
  Fixture f({}, {row(0x41)}, bankOf(std::vector<int16_t>(1000, 16383)));
  f.sampler->tick();
  const std::vector<float> block = f.render(3);
  EXPECT_EQ(f.returned, 1);
  EXPECT_EQ(block[0], 0.0f);
  EXPECT_EQ(block[2], 0.25f);
  EXPECT_EQ(block[3], 0.0f);
  const float level = toFloat(254 / 255.0);
  EXPECT_EQ(block[4], toFloat(static_cast<double>(toFloat(0.25 * level)) * level));
}

// render beside the plain frame-by-frame renderReference: two samplers from
// the same rows, each on its own random source, over every loop mode, random
// parameters that keep grains short and many (the pool fills when grains start
// every frame), some rows with long grains, notes, note-offs and voices that
// end part-way through a block. The samples and the random draws must match.
TEST(GranularSampler, FastPathMatchesReferenceLoop) {
  std::vector<int16_t> wave(3000);
  uint32_t state = 99;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int16_t& s : wave) s = static_cast<int16_t>(next() % 3 == 0 ? (next() & 1 ? 32767 : -32768) : next());
  const int sizes[] = {700, 0, 1, 1500, 333, 4000, 2};
  for (uint8_t flags : {0x00, 0x01, 0x02, 0x04, 0x05, 0x06}) {
    std::vector<Row> rows;
    for (int r = 0; r < 8; ++r) {
      Row p(19);
      for (int j = 0; j < 17; ++j) p[static_cast<size_t>(j)] = static_cast<uint8_t>(next() % 60);
      p[0] = static_cast<uint8_t>(next() % 6);  // a grain every 1 to 1 730 frames
      if (next() % 3 == 0) p[6] = 0xFF;         // keep a byte
      if (r % 4 == 3) p[10] = 120;              // grains of over 20 000 frames
      const uint8_t notes[] = {0x41, 0x35, 0x58, 255, 0};
      p[17] = notes[next() % 5];
      p[18] = notes[next() % 5];
      rows.push_back(p);
    }
    Fixture fast({.flags = flags, .loopStart = 100, .loopEnd = 2500}, rows, bankOf(wave), 2);
    Fixture plain({.flags = flags, .loopStart = 100, .loopEnd = 2500}, rows, bankOf(wave), 2);
    for (size_t r = 0; r < rows.size() + 2; ++r) {
      fast.sampler->tick();
      plain.sampler->tick();
      for (int k = 0; k < 3; ++k) {
        const int frames = sizes[(3 * r + static_cast<size_t>(k)) % std::size(sizes)];
        std::vector<float> a(2 * static_cast<size_t>(frames) + 2, 0.5f), b = a;  // 2 spare: data() never null
        EXPECT_EQ(fast.sampler->render(a.data(), frames), plain.sampler->renderReference(b.data(), frames));
        ASSERT_EQ(a, b) << "flags " << int{flags} << " row " << r << " block " << k;
        ASSERT_EQ(fast.context.random.state, plain.context.random.state) << "flags " << int{flags} << " row " << r;
      }
    }
  }
}

TEST(GranularSampler, AbsentOrMismatchedBankIsSilent) {
  std::vector<uint8_t> shortRead = bankOf(std::vector<int16_t>(10, 77));
  shortRead[kOffset] = 200;  // claims 100 samples, holds 10
  std::vector<uint8_t> huge = bankOf({1, 2, 3});
  for (int i = 0; i < 4; ++i) huge[kOffset + static_cast<size_t>(i)] = i == 3 ? 0x02 : (i == 0 ? 2 : 0);  // 2^24 + 1 samples
  struct Case {
    const char* what;
    std::vector<uint8_t> bank;
    Block block;
    bool present;
  } cases[] = {
      {"no bank", {}, {}, false},
      {"offset past the end", std::vector<uint8_t>(kOffset + 2, 0), {}, false},
      {"one sample", bankOf({5}), {.flags = 0}, false},
      {"two samples", bankOf({5, 6}), {.flags = 0}, true},
      {"too long", huge, {.flags = 0}, false},
      {"loop end past length - 2", bankOf(std::vector<int16_t>(300)), {.loopStart = 100, .loopEnd = 299}, false},
      {"loop end at length - 2", bankOf(std::vector<int16_t>(300)), {.loopStart = 100, .loopEnd = 298}, true},
      {"empty back-and-forth loop", bankOf(std::vector<int16_t>(300)), {.flags = 2, .loopStart = 50, .loopEnd = 50},
       false},
      {"no loop: loop points unused", bankOf(std::vector<int16_t>(300)), {.flags = 0, .loopEnd = 5000}, true},
      {"short read", shortRead, {.flags = 0}, true},
  };
  for (const Case& c : cases) {
    Fixture f(c.block, {row(0x41)}, c.bank);
    EXPECT_EQ(f.sampler->hasWaveform(), c.present) << c.what;
    const std::vector<float> silent = f.render(8);  // no note yet
    EXPECT_EQ(f.returned, c.present ? 1 : 0) << c.what;
    for (float v : silent) EXPECT_EQ(v, 0.0f) << c.what;
    f.sampler->tick();
    f.render(8);
    EXPECT_EQ(f.returned, c.present ? 1 : 0) << c.what;
  }
  Fixture f({.flags = 0}, {row(0)}, shortRead);
  EXPECT_EQ(f.sampler->waveformLength, 100u);
  EXPECT_EQ(f.sampler->waveform[9], 77);
  EXPECT_EQ(f.sampler->waveform[10], 0);
  // A read that stops inside a sample fills only its low byte.
  std::vector<uint8_t> oddRead = bankOf({-2, -3});
  oddRead.pop_back();
  oddRead[kOffset] = 8;  // claims 4 samples, holds 3 bytes
  Fixture odd({.flags = 0}, {row(0)}, oddRead);
  ASSERT_EQ(odd.sampler->waveformLength, 4u);
  EXPECT_EQ(odd.sampler->waveform[0], -2);
  EXPECT_EQ(odd.sampler->waveform[1], 0xFD);
  EXPECT_EQ(odd.sampler->waveform[2], 0);
}

// The column table against the design: each case is a byte, the value the
// design's scaling gives it in the column's unit (the curve times worked out
// by hand), and how to read that value off a voice after a tick.
// The wave has 1 023 samples, so that grain-start byte b starts at 4b + 1.
TEST(GranularSampler, ColumnTableMatchesTheDesignAndTheVoice) {
  using Read = double (*)(const GrainVoice&);
  struct Case {
    int column;
    uint8_t byte;
    double expected;
    double tolerance;
    Read read;
  };
  const Case cases[] = {
      {0, 0, 1 / 44.1, 1e-12, [](const GrainVoice& v) { return v.spawnInterval / 44.1; }},
      {0, 20, 6919 / 44.1, 1e-9, [](const GrainVoice& v) { return v.spawnInterval / 44.1; }},
      {1, 51, 20.0, 1e-9, [](const GrainVoice& v) { return (v.grainStart - 1) / 1020.0 * 100; }},
      {1, 254, 100.0 * 254 / 255, 1e-9, [](const GrainVoice& v) { return (v.grainStart - 1) / 1020.0 * 100; }},
      {2, 51, 8820.0, 0.0, [](const GrainVoice& v) { return static_cast<double>(v.positionSpray); }},
      {3, 191, 100.0 * 191 / 255, 1e-5, [](const GrainVoice& v) { return 100.0 * v.panCenter; }},
      {4, 128, 100.0 * 128 / 255, 1e-5, [](const GrainVoice& v) { return 100.0 * v.panSpread; }},
      {5, 64, 100.0 * 64 / 255, 1e-5, [](const GrainVoice& v) { return 100.0 * v.amplitudeSpray; }},
      {6, 254, 100.0 * 254 / 2550, 1e-6, [](const GrainVoice& v) { return 100.0 * v.pitchSpray; }},
      {7, 16, 8 / 44.1, 1e-12, [](const GrainVoice& v) { return v.grainEnvelope.attack / 44.1; }},
      {9, 128, 100.0 * 128 / 255, 1e-5, [](const GrainVoice& v) { return 100.0 * v.grainEnvelope.level; }},
      {11, 127, 27134 / 44.1, 1e-9, [](const GrainVoice& v) { return v.grainEnvelope.release / 44.1; }},
      {12, 68, 2231 / 44.1, 1e-9, [](const GrainVoice& v) { return v.voiceEnvelope.attack / 44.1; }},
      {15, 254, 434123 / 44.1, 1e-9, [](const GrainVoice& v) { return v.voiceEnvelope.sustain / 44.1; }},
      {16, 0, 1 / 44.1, 1e-12, [](const GrainVoice& v) { return v.voiceEnvelope.release / 44.1; }},
  };
  const std::vector<uint8_t> bank = bankOf(std::vector<int16_t>(1023, 100));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << c.column << " byte " << int{c.byte});
    const ColumnInfo* info = kGranularSamplerKind.column(c.column, 1);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->value, nullptr);
    const double value = info->value(c.byte);
    EXPECT_NEAR(value, c.expected, c.tolerance);
    Fixture f({}, {row(0, {{c.column, c.byte}})}, bank);
    f.sampler->tick();
    EXPECT_NEAR(c.read(f.voice(0)), value, 1e-9 * std::fabs(value));
  }
}

}  // namespace
}  // namespace qm
