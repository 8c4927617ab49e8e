// Kind 20: construction draws, note dispatch, glide, envelopes, unison weights
// and detune, cutoff limits, render against the plain rule renderReference
// (and the rows' handling against a plain statement of it), the parameters'
// names, and the device inside a loaded graph.
#include "devices/instruments/unison_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "devices/filter_corner.h"
#include "dsp/biquad.h"
#include "dsp/osc_shapes.h"
#include "dsp/vector_isa.h"
#include "engine/engine.h"
#include "engine/song_image.h"
#include "image_builder.h"

namespace qm {
namespace {

constexpr int kMaxInt = std::numeric_limits<int32_t>::max();

// One pattern row: parameter columns 0xFF (unchanged) unless set, note columns 0.
struct Row {
  explicit Row(int channels) : bytes(static_cast<size_t>(kUnisonParamCount + channels), 0xFF) {
    std::fill(bytes.begin() + kUnisonParamCount, bytes.end(), 0);
  }
  Row& set(int column, int value) {
    bytes[static_cast<size_t>(column)] = static_cast<uint8_t>(value);
    return *this;
  }
  Row& note(int channel, int value) { return set(kUnisonParamCount + channel, value); }
  std::vector<uint8_t> bytes;
};

// Every parameter column, by name (0..254: a byte 255 leaves a column unchanged).
struct Patch {
  int unison = 3, shape1 = kShapeSaw, level1 = 200, transpose1 = 128;
  int shape2 = kShapeSquare, level2 = 150, transpose2 = 140;
  int shape3 = kShapeSine, level3 = 120, transpose3 = 116;
  int detune = 128, filterType = kBiquadLowPass, cutoff = 110, q = 30;
  int ampAttack = 2, ampDecay = 3, ampSustain = 160, ampHold = 1, ampRelease = 3;
  int filterAttack = 1, filterDecay = 4, filterSustain = 90, filterHold = 1, filterRelease = 2;
  int filterEnvAmount = 170, lfoRate = 80, lfoAmount = 150, glide = 0, spread = 90;

  Row row(int channels) const {
    const std::pair<UnisonParam, int> values[] = {
        {kUnisonUnisonCount, unison},
        {kUnisonShape1, shape1},
        {kUnisonLevel1, level1},
        {kUnisonTranspose1, transpose1},
        {kUnisonShape2, shape2},
        {kUnisonLevel2, level2},
        {kUnisonTranspose2, transpose2},
        {kUnisonShape3, shape3},
        {kUnisonLevel3, level3},
        {kUnisonTranspose3, transpose3},
        {kUnisonUnisonDetune, detune},
        {kUnisonFilterType, filterType},
        {kUnisonFilterCutoff, cutoff},
        {kUnisonFilterQ, q},
        {kUnisonAmpAttack, ampAttack},
        {kUnisonAmpDecay, ampDecay},
        {kUnisonAmpSustain, ampSustain},
        {kUnisonAmpHold, ampHold},
        {kUnisonAmpRelease, ampRelease},
        {kUnisonFilterAttack, filterAttack},
        {kUnisonFilterDecay, filterDecay},
        {kUnisonFilterSustain, filterSustain},
        {kUnisonFilterHold, filterHold},
        {kUnisonFilterRelease, filterRelease},
        {kUnisonFilterEnvAmount, filterEnvAmount},
        {kUnisonLfoRate, lfoRate},
        {kUnisonLfoAmount, lfoAmount},
        {kUnisonGlide, glide},
        {kUnisonStereoSpread, spread},
    };
    static_assert(std::size(values) == kUnisonParamCount);
    Row r(channels);
    for (const auto& [column, value] : values) r.set(column, value);
    return r;
  }
};

// A synth built from rows the way the loader builds it: column-major block,
// shared context with its own random source.
struct Harness {
  Harness(const std::vector<Row>& rows, int voices) : context(std::make_unique<EngineContext>()) {
    const size_t columns = static_cast<size_t>(kindDescriptor(20).columnCount(voices));
    for (size_t j = 0; j < columns; ++j)
      for (const Row& r : rows) pattern.push_back(r.bytes[j]);
    const DeviceInit init = deviceInit(context.get(), 20, static_cast<int>(rows.size()), voices,
        {pattern.data(), pattern.size()});
    synth = std::make_unique<UnisonSynth>(init);
  }
  std::vector<float> render(int frames) {
    std::vector<float> block(2 * static_cast<size_t>(frames), 9.0f);
    result = synth->render(block.data(), frames);
    return block;
  }
  std::unique_ptr<EngineContext> context;
  std::vector<uint8_t> pattern;
  std::unique_ptr<UnisonSynth> synth;
  int result = -1;
};

// The envelope stated by its stages rather than by the unit's steps: position
// p counts samples since the note (or since the release began). The level
// rises as p / attack, falls from 1 to the sustain level over the decay,
// holds it until p = attack + decay + hold (that sample is the hold's last),
// and the release then scales the last level down by 1 - p / release until p
// passes the release (a release of 0 gives silence at once).
float referenceStepEnvelope(VoiceEnvelope& e) {
  if (e.released == 1) {
    if (e.envPos > e.release) return 0.0f;
    const int32_t p = e.envPos++;
    if (e.release == 0) return 0.0f;
    return toFloat(e.lastLevel * (1.0 - static_cast<double>(p) / e.release));
  }
  const int32_t p = e.envPos++;
  const int32_t decayStart = e.attack, holdStart = e.attack + e.decay, releaseStart = holdStart + e.hold;
  double level = e.sustainLevel;
  if (p < decayStart)
    level = static_cast<double>(p) / e.attack;
  else if (p < holdStart)
    level = e.sustainLevel + (1.0 - e.sustainLevel) * (1.0 - static_cast<double>(p - decayStart) / e.decay);
  e.lastLevel = toFloat(level);
  if (p >= releaseStart) {
    e.envPos = 0;
    e.released = 1;
  }
  return e.lastLevel;
}

bool referenceFinished(const VoiceEnvelope& e) { return e.released == 1 && e.envPos > e.release; }

// The device's handling of rows written out plainly: construction draws,
// rows, note dispatch, glide and restarts. It shares nothing with the device
// but the voice record and the note table's formula; rendering it leaves to
// the device (the voices take the rendered state before each row).
struct ReferenceSynth {
  ReferenceSynth(const std::vector<Row>& patternRows, int voicesByte) : rows(patternRows) {
    channels = std::min(voicesByte, kMaxChannels);
    for (int i = 0; i < kNoteTableSize; ++i) {
      const int k = 12 * (i >> 4) + (i & 15) - 1;
      frequencies[static_cast<size_t>(i)] = toFloat(static_cast<double>(powF(2.0f, toFloat(k / 12.0))) * 16.3516);
    }
    voices.resize(static_cast<size_t>(2 * channels));  // all fields 0
    for (UnisonVoice& v : voices) {
      v.ampEnv.envPos = v.filterEnv.envPos = kMaxInt;
      v.ampEnv.released = v.filterEnv.released = 1;
      v.silent = 1;
      for (int j = 0; j < kUnisonMaxCopies; ++j) {
        v.osc[0].phase[j] = random.randomUnit();
        v.osc[1].phase[j] = random.randomUnit();
        v.osc[2].phase[j] = random.randomUnit();
      }
    }
  }

  void refresh(UnisonVoice& v) const {
    const uint8_t* p = params;
    for (auto [e, c] : {std::pair{&v.ampEnv, kUnisonAmpAttack}, std::pair{&v.filterEnv, kUnisonFilterAttack}}) {
      e->attack = p[c] * 441;
      e->decay = p[c + 1] * 441;
      e->sustainLevel = toFloat(p[c + 2] / 255.0);
      e->hold = p[c + 3] * 4410;
      e->release = p[c + 4] * 441;
    }
    v.lfoStep = p[kUnisonLfoRate] / 255.0 / 44100.0 * 32.0;
    v.stereoSpread = toFloat(p[kUnisonStereoSpread] / 255.0);
    v.unisonCount = std::clamp<int>(p[kUnisonUnisonCount], 1, 32);
    for (int k = 0; k < 3; ++k) {
      v.osc[k].shape = p[kUnisonShape1 + 3 * k];
      v.osc[k].level = toFloat(p[kUnisonLevel1 + 3 * k] / 255.0);
      v.osc[k].transpose = p[kUnisonTranspose1 + 3 * k] - 128;
    }
    v.filterType = p[kUnisonFilterType];
    v.cutoffBase = toFloat(static_cast<double>(powF(toFloat(p[kUnisonFilterCutoff] / 255.0), 2.0f)) * 22050.0);
    v.filterEnvAmount = toFloat(p[kUnisonFilterEnvAmount] / 255.0 * 44100.0 - 22050.0);
    v.q = toFloat(p[kUnisonFilterQ] / 255.0 * 10.0);
    v.unisonSpread = p[kUnisonUnisonDetune] / 255.0 * 0.00019999999494757503;
    v.lfoAmount = toFloat(p[kUnisonLfoAmount] / 255.0 * 44100.0 - 22050.0);
    v.glideTime = p[kUnisonGlide];
  }

  void note(UnisonVoice& v, int n) const {
    if (n == 0xFF) {
      for (VoiceEnvelope* e : {&v.ampEnv, &v.filterEnv})
        if (e->released == 0) {
          e->envPos = 0;
          e->released = 1;
        }
      return;
    }
    const int b = 12 * (n >> 4) + (n & 15);
    float target[3];
    for (int k = 0; k < 3; ++k) {
      const int x = std::clamp(b + v.osc[k].transpose, 0, 191);
      target[k] =
          toFloat(static_cast<double>(frequencies[static_cast<size_t>(16 * (x / 12) + x % 12)]) * 0.5 / 44100.0);
    }
    if (v.glideTime != 0 && !referenceFinished(v.ampEnv)) {
      v.glideCounter = v.glideTime * 510;
      v.silent = 0;
      const double m = toFloat(v.glideCounter);
      for (int k = 0; k < 3; ++k) v.osc[k].glideDelta = (target[k] - static_cast<double>(v.osc[k].step)) / m;
      for (VoiceEnvelope* e : {&v.ampEnv, &v.filterEnv})
        if (e->released == 0 && e->envPos > e->attack + e->decay) e->envPos = e->attack + e->decay;
      return;
    }
    v.filterLeft = v.filterRight = BiquadFilter{};
    for (int k = 0; k < 3; ++k) {
      v.osc[k].step = target[k];
      v.osc[k].glideDelta = 0.0;
    }
    v.glideCounter = 0;
    v.silent = 0;
    for (VoiceEnvelope* e : {&v.ampEnv, &v.filterEnv}) {
      e->envPos = 0;
      e->released = 0;
    }
  }

  void tick() {
    if (current >= rows.size()) return;
    const std::vector<uint8_t>& row = rows[current++].bytes;
    for (int k = 0; k < kUnisonParamCount; ++k)
      if (row[static_cast<size_t>(k)] != 0xFF) params[k] = row[static_cast<size_t>(k)];
    for (int c = 0; c < channels; ++c) {
      const uint8_t n = row[static_cast<size_t>(kUnisonParamCount + c)];
      if (n != 0) pendingNotes[c] = n;
      refresh(voices[static_cast<size_t>(2 * c)]);
      refresh(voices[static_cast<size_t>(2 * c + 1)]);
    }
    for (int c = 0; c < channels; ++c) {
      const int n = pendingNotes[c], t = nextVoice[c];
      UnisonVoice* pair = &voices[static_cast<size_t>(2 * c)];
      if (n == 0xFF) {
        for (int i = 0; i < 2; ++i)
          if (!pair[i].silent) note(pair[i], 0xFF);
      } else if (n != 0) {
        if (params[kUnisonGlide] != 0) {
          note(pair[t], n);
        } else {
          note(pair[t], 0xFF);
          note(pair[1 - t], n);
          nextVoice[c] = static_cast<uint8_t>(1 - t);
        }
        pendingNotes[c] = 0;
      }
    }
  }

  std::vector<Row> rows;
  size_t current = 0;
  int channels = 0;
  uint8_t params[kUnisonParamCount] = {};
  uint8_t pendingNotes[kMaxChannels] = {};
  uint8_t nextVoice[kMaxChannels] = {};
  NoteFrequencyTable frequencies{};
  std::vector<UnisonVoice> voices;
  Random random;
};

// Empty blocks compare equal without handing memcmp a null pointer.
bool sameBits(const void* a, const void* b, size_t bytes) { return bytes == 0 || std::memcmp(a, b, bytes) == 0; }
template <typename T>
bool same(const T& a, const T& b) {
  return sameBits(&a, &b, sizeof a);
}

bool sameEnvelope(const VoiceEnvelope& a, const VoiceEnvelope& b) {
  return a.attack == b.attack && a.decay == b.decay && a.hold == b.hold && a.release == b.release &&
         same(a.sustainLevel, b.sustainLevel) && same(a.lastLevel, b.lastLevel) && a.envPos == b.envPos &&
         a.released == b.released;
}

// Every field, bit for bit (the records have padding, so not by memcmp).
bool sameVoice(const UnisonVoice& a, const UnisonVoice& b) {
  bool equal = sameEnvelope(a.ampEnv, b.ampEnv) && sameEnvelope(a.filterEnv, b.filterEnv) &&
               same(a.lfoPhase, b.lfoPhase) && same(a.lfoStep, b.lfoStep) && same(a.stereoSpread, b.stereoSpread) &&
               a.unisonCount == b.unisonCount && a.filterType == b.filterType && same(a.cutoffBase, b.cutoffBase) &&
               same(a.filterEnvAmount, b.filterEnvAmount) && same(a.q, b.q) && same(a.unisonSpread, b.unisonSpread) &&
               same(a.lfoAmount, b.lfoAmount) && a.silent == b.silent && a.glideTime == b.glideTime &&
               a.glideCounter == b.glideCounter && same(a.filterLeft, b.filterLeft) &&
               same(a.filterRight, b.filterRight);
  for (int k = 0; k < kUnisonOscCount; ++k) {
    const UnisonOsc &x = a.osc[k], &y = b.osc[k];
    equal = equal && x.shape == y.shape && x.transpose == y.transpose && same(x.level, y.level) &&
            same(x.step, y.step) && same(x.glideDelta, y.glideDelta) && same(x.phase, y.phase);
  }
  return equal;
}

float stepFor(const UnisonSynth& s, int semitone) {
  const float entry = s.frequencies[static_cast<size_t>(16 * (semitone / 12) + semitone % 12)];
  return toFloat(static_cast<double>(entry) * 0.5 / 44100.0);
}

TEST(UnisonSynth, ConstructionDrawsPhasesInterleavedPerVoice) {
  struct Case {
    int voicesByte, channels;
  } cases[] = {{1, 1}, {2, 2}, {12, 10}, {0, 0}};
  for (const Case& c : cases) {
    Harness h({Row(c.voicesByte)}, c.voicesByte);
    UnisonSynth& s = *h.synth;
    ASSERT_EQ(s.channelCount, c.channels);
    Random expected;
    for (int i = 0; i < s.voiceCount(); ++i) {
      const UnisonVoice& v = s.voice(i);
      for (int j = 0; j < kUnisonMaxCopies; ++j)
        for (int k = 0; k < kUnisonOscCount; ++k)
          ASSERT_EQ(v.osc[k].phase[j], expected.randomUnit()) << "voice " << i << " copy " << j << " oscillator " << k;
      EXPECT_EQ(v.silent, 1);
      EXPECT_EQ(v.ampEnv.envPos, kMaxInt);
      EXPECT_EQ(v.ampEnv.released, 1);
      EXPECT_EQ(v.filterEnv.envPos, kMaxInt);
      EXPECT_EQ(v.filterEnv.released, 1);
    }
    EXPECT_EQ(h.context->random.state, expected.state) << "96 draws per voice, no more";
    // Every voice silent: the block is cleared, and the device still reports
    // output unless it has no channel at all.
    const std::vector<float> block = h.render(64);
    EXPECT_EQ(h.result, c.channels >= 1 ? 1 : 0);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.0f; }));
  }
}

TEST(UnisonSynth, ChannelByteAboveTenPlaysTenChannels) {
  Patch p;
  std::vector<Row> rows = {p.row(12).note(9, 0x41).note(10, 0x41).note(11, 0x41)};
  Harness h(rows, 12);
  h.synth->tick();
  for (int i = 0; i < 18; ++i) EXPECT_EQ(h.synth->voice(i).silent, 1) << i;
  EXPECT_EQ(h.synth->voice(19).silent, 0);
  EXPECT_EQ(h.synth->voice(19).osc[0].step, stepFor(*h.synth, 12 * 4 + 1));
}

TEST(UnisonSynth, RowsApplyByTheFFRule) {
  Patch p;
  Row changed(1);
  changed.set(kUnisonLevel1, 7).set(kUnisonGlide, 0);
  Harness h({p.row(1), Row(1), changed}, 1);
  UnisonSynth& s = *h.synth;
  s.tick();
  EXPECT_EQ(s.params[kUnisonLevel1], 200);
  EXPECT_EQ(s.params[kUnisonFilterQ], 30);
  s.tick();
  EXPECT_EQ(s.params[kUnisonLevel1], 200);
  s.tick();
  EXPECT_EQ(s.params[kUnisonLevel1], 7);
  EXPECT_EQ(s.params[kUnisonFilterQ], 30);
  EXPECT_EQ(s.voice(0).osc[0].level, toFloat(7 / 255.0)) << "every voice is refreshed on every row";
  s.tick();  // past the last row: nothing changes
  EXPECT_EQ(s.currentRow, 3);
  EXPECT_EQ(s.params[kUnisonLevel1], 7);
}

TEST(UnisonSynth, NoteStepsComeFromTheNoteTable) {
  struct Case {
    int note, transpose1, transpose2, transpose3;
    int semitone1, semitone2, semitone3;
  } cases[] = {
      // clang-format off
      {0x41, 128, 140, 116, 49, 61, 37},
      {0x0C, 128, 128, 128, 12, 12, 12},
      {0x1C, 129, 128, 127, 25, 24, 23},  // across an octave boundary
      {0xFE, 254, 200, 128, 191, 191, 191},
      {0x01, 0, 120, 129, 0, 0, 2},
      // clang-format on
  };
  for (const Case& c : cases) {
    Patch p;
    p.transpose1 = c.transpose1;
    p.transpose2 = c.transpose2;
    p.transpose3 = c.transpose3;
    Harness h({p.row(1).note(0, c.note)}, 1);
    h.synth->tick();
    const UnisonVoice& v = h.synth->voice(1);
    EXPECT_EQ(v.osc[0].step, stepFor(*h.synth, c.semitone1)) << std::hex << c.note;
    EXPECT_EQ(v.osc[1].step, stepFor(*h.synth, c.semitone2)) << std::hex << c.note;
    EXPECT_EQ(v.osc[2].step, stepFor(*h.synth, c.semitone3)) << std::hex << c.note;
  }
  // Note 0x41 untransposed: the oscillator runs at half the entry, 130.81 Hz;
  // transpose 140 is one octave above.
  Patch p;
  Harness h({p.row(1).note(0, 0x41)}, 1);
  h.synth->tick();
  const UnisonVoice& v = h.synth->voice(1);
  EXPECT_EQ(v.osc[0].step, toFloat(static_cast<double>(h.synth->frequencies[0x41]) * 0.5 / 44100.0));
  EXPECT_NEAR(v.osc[0].step * 44100.0, 130.8128, 0.001);
  EXPECT_NEAR(v.osc[1].step / v.osc[0].step, 2.0, 1e-6);
}

TEST(UnisonSynth, VoicesAlternateAndNoteOffRepeatsHarmlessly) {
  Patch p;
  p.ampHold = 10;
  std::vector<Row> rows = {p.row(1).note(0, 0x41), Row(1).note(0, 0x45), Row(1).note(0, 0xFF), Row(1),
                           Row(1).note(0, 0x48)};
  Harness h(rows, 1);
  UnisonSynth& s = *h.synth;
  UnisonVoice& v0 = s.voice(0);
  UnisonVoice& v1 = s.voice(1);

  s.tick();
  EXPECT_EQ(v0.silent, 1);
  EXPECT_EQ(v1.silent, 0);
  EXPECT_EQ(v1.ampEnv.released, 0);
  EXPECT_EQ(s.nextVoice[0], 1);
  EXPECT_EQ(s.pendingNotes[0], 0);
  h.render(100);

  s.tick();  // the second note takes the other voice; the first releases
  EXPECT_EQ(v0.silent, 0);
  EXPECT_EQ(v0.ampEnv.released, 0);
  EXPECT_EQ(v0.ampEnv.envPos, 0);
  EXPECT_EQ(v1.ampEnv.released, 1);
  EXPECT_EQ(v1.ampEnv.envPos, 0);
  EXPECT_EQ(v1.filterEnv.released, 1);
  EXPECT_EQ(s.nextVoice[0], 0);
  h.render(100);

  s.tick();  // note off releases both, and stays pending
  EXPECT_EQ(v0.ampEnv.released, 1);
  EXPECT_EQ(v0.ampEnv.envPos, 0);
  EXPECT_EQ(v1.ampEnv.envPos, 100) << "an envelope already releasing goes on";
  EXPECT_EQ(s.pendingNotes[0], 0xFF);
  h.render(50);

  s.tick();  // no event: the pending note off repeats and changes nothing
  EXPECT_EQ(s.pendingNotes[0], 0xFF);
  EXPECT_EQ(v0.ampEnv.envPos, 50);
  EXPECT_EQ(v1.ampEnv.envPos, 150);

  s.tick();  // a note clears it and goes to the voice nextVoice names
  EXPECT_EQ(s.pendingNotes[0], 0);
  EXPECT_EQ(v1.ampEnv.released, 0);
  EXPECT_EQ(v1.ampEnv.envPos, 0);
  EXPECT_EQ(s.nextVoice[0], 1);
}

TEST(UnisonSynth, ZeroNoteByteDispatchesNothing) {
  Patch p;
  Harness h({p.row(2), Row(2)}, 2);
  h.synth->tick();
  h.synth->tick();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(h.synth->voice(i).silent, 1);
  const std::vector<float> block = h.render(32);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.0f; }));
}

TEST(UnisonSynth, GlideSlidesStepsAndRestartsTheHoldStage) {
  Patch p;
  p.glide = 10;
  p.ampAttack = 1;
  p.ampDecay = 1;
  p.ampHold = 2;
  p.filterAttack = 1;
  p.filterDecay = 1;
  p.filterHold = 2;
  std::vector<Row> rows = {p.row(1).note(0, 0x41), Row(1).note(0, 0x51), Row(1).note(0, 0xFF), Row(1).note(0, 0x45),
                           Row(1).note(0, 0x41)};
  Harness h(rows, 1);
  UnisonSynth& s = *h.synth;
  UnisonVoice& v = s.voice(0);  // glide keeps the voice nextVoice names

  s.tick();
  EXPECT_EQ(v.silent, 0);
  EXPECT_EQ(s.voice(1).silent, 1);
  const float start = v.osc[0].step;
  h.render(1500);  // past attack + decay (882 samples), into the hold stage
  EXPECT_EQ(v.ampEnv.envPos, 1500);

  s.tick();
  const float target = stepFor(s, 12 * 5 + 1);
  EXPECT_EQ(v.osc[0].step, start) << "the steps slide while rendering";
  EXPECT_EQ(v.glideCounter, 5100);
  EXPECT_EQ(v.ampEnv.envPos, 882) << "the hold stage starts over";
  EXPECT_EQ(v.ampEnv.released, 0);
  EXPECT_EQ(v.filterEnv.envPos, 882);
  EXPECT_EQ(s.voice(1).silent, 1);
  h.render(2550);
  EXPECT_NEAR(v.osc[0].step, (start + target) / 2, 2e-6);
  h.render(2550);
  EXPECT_EQ(v.glideCounter, 0);
  EXPECT_NEAR(v.osc[0].step, target, 1e-5);
  const float settled = v.osc[0].step;
  h.render(100);
  EXPECT_EQ(v.osc[0].step, settled);

  s.tick();  // release
  h.render(100);
  s.tick();  // a note during the release glides and keeps fading
  EXPECT_EQ(v.ampEnv.released, 1);
  EXPECT_EQ(v.ampEnv.envPos, 100);
  EXPECT_EQ(v.glideCounter, 5100);
  h.render(1300);  // the release (1323 + 1 samples) runs out within this block...
  EXPECT_EQ(v.silent, 0);
  h.render(1);  // ...and the voice falls silent at the next
  EXPECT_EQ(v.silent, 1);
  EXPECT_NE(v.filterLeft.y1, 0.0f);

  s.tick();  // after the end: a fresh start with cleared filters
  EXPECT_EQ(v.silent, 0);
  EXPECT_EQ(v.glideCounter, 0);
  EXPECT_EQ(v.osc[0].step, stepFor(s, 12 * 4 + 1));
  EXPECT_EQ(v.ampEnv.envPos, 0);
  EXPECT_EQ(v.ampEnv.released, 0);
  const BiquadFilter cleared{};
  EXPECT_TRUE(sameBits(&v.filterLeft, &cleared, sizeof cleared)) << "all nine values 0";
  EXPECT_TRUE(sameBits(&v.filterRight, &cleared, sizeof cleared));
}

TEST(UnisonSynth, EnvelopeStageLengths) {
  struct Case {
    int attack, decay;
    float sustain;
    int hold;
    float first;       // the first sample
    float atDecayEnd;  // the sample at position attack + decay
  } cases[] = {
      {0, 441, 0.5f, 0, 1.0f, 0.5f},
      {441, 0, 0.25f, 4410, 0.0f, 0.25f},
      {0, 0, 1.0f, 0, 1.0f, 1.0f},
      {441, 441, 0.5f, 10, 0.0f, 0.5f},
  };
  for (const Case& c : cases) {
    VoiceEnvelope e{};
    e.attack = c.attack;
    e.decay = c.decay;
    e.sustainLevel = c.sustain;
    e.hold = c.hold;
    e.release = 882;
    std::vector<float> levels;
    while (!e.released) levels.push_back(UnisonSynth::stepEnvelope(e));
    ASSERT_EQ(levels.size(), static_cast<size_t>(c.attack + c.decay + c.hold + 1)) << "releases by itself";
    EXPECT_EQ(levels.front(), c.first);
    EXPECT_EQ(levels[static_cast<size_t>(c.attack + c.decay)], c.atDecayEnd);
    if (c.attack > 1) {
      EXPECT_EQ(levels[static_cast<size_t>(c.attack / 2)], toFloat((c.attack / 2) / double(c.attack)));
    }
    EXPECT_EQ(e.envPos, 0);
    // The release falls linearly from the last level to 0 in release + 1 samples.
    const float last = e.lastLevel;
    EXPECT_EQ(UnisonSynth::stepEnvelope(e), last);
    EXPECT_EQ(UnisonSynth::stepEnvelope(e), toFloat((1.0 - 1.0 / 882) * last));
    for (int k = 2; k < 882; ++k) UnisonSynth::stepEnvelope(e);
    EXPECT_FALSE(UnisonSynth::envelopeFinished(e));
    EXPECT_EQ(UnisonSynth::stepEnvelope(e), 0.0f);  // sample 882 of 0..882
    EXPECT_TRUE(UnisonSynth::envelopeFinished(e));
    EXPECT_EQ(UnisonSynth::stepEnvelope(e), 0.0f);
    EXPECT_EQ(e.envPos, 883) << "a finished envelope stops counting";
  }
  // A release of length 0 yields 0 at once and still advances.
  VoiceEnvelope e{};
  e.released = 1;
  e.lastLevel = 0.8f;
  EXPECT_EQ(UnisonSynth::stepEnvelope(e), 0.0f);
  EXPECT_EQ(e.envPos, 1);
  EXPECT_TRUE(UnisonSynth::envelopeFinished(e));
}

// Runs of the envelope and its steps against the stages, over every stage
// and every crossing between stages (stages of 0, 1 and a few samples among
// them), released early or by itself, to the end and past it.
TEST(UnisonSynth, EnvelopeRunsAndStepsMatchTheStages) {
  struct Shape {
    int32_t attack, decay, hold, release;
    float sustain;
  } const shapes[] = {{0, 0, 0, 0, 1.0f},   {1, 1, 1, 1, 0.5f},     {3, 5, 2, 7, 0.3f},    {441, 8820, 2000, 882, 0.78f},
                      {0, 45, 0, 20, 0.0f}, {17, 0, 40, 0, 0.25f}, {0, 0, 5, 3, 0.999f}};
  uint32_t seed = 5;
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (const Shape& shape : shapes) {
    for (int trial = 0; trial < 40; ++trial) {
      VoiceEnvelope stepped{};
      stepped.attack = shape.attack;
      stepped.decay = shape.decay;
      stepped.hold = shape.hold;
      stepped.release = shape.release;
      stepped.sustainLevel = shape.sustain;
      VoiceEnvelope run = stepped, staged = stepped;
      // A note off somewhere in the first stages, or none.
      const int releaseAt = trial % 3 == 0 ? -1 : static_cast<int>(next() % 60);
      int at = 0;
      while (at < 12000) {
        if (at >= releaseAt && releaseAt >= 0 && !stepped.released) {
          stepped.envPos = run.envPos = staged.envPos = 0;
          stepped.released = run.released = staged.released = 1;
        }
        const int n = 1 + static_cast<int>(next() % 16);
        float expected[16], stepLevels[16], actual[16];
        for (int k = 0; k < n; ++k) {
          expected[k] = referenceStepEnvelope(staged);
          stepLevels[k] = UnisonSynth::stepEnvelope(stepped);
        }
        UnisonSynth::envelopeRun(run, n, actual);
        const size_t bytes = sizeof(float) * static_cast<size_t>(n);
        ASSERT_EQ(std::memcmp(expected, stepLevels, bytes), 0) << "attack " << shape.attack << " at " << at;
        ASSERT_EQ(std::memcmp(expected, actual, bytes), 0)
            << "attack " << shape.attack << " at " << at << " run of " << n;
        ASSERT_EQ(std::memcmp(&staged, &stepped, sizeof staged), 0) << "state at " << at;
        ASSERT_EQ(std::memcmp(&staged, &run, sizeof staged), 0) << "state at " << at;
        at += n;
        // Long sustains are skipped over, as a note held for seconds is.
        if (!staged.released && staged.envPos > staged.attack + staged.decay + 200 &&
            staged.envPos + 300 < staged.attack + staged.decay + staged.hold)
          staged.envPos = stepped.envPos = run.envPos = staged.attack + staged.decay + staged.hold - 20;
      }
    }
  }
}

// One frame of a square-wave patch without filter, with the copies' phases
// chosen so that even copies play +1 and odd ones -1. A column byte of 255
// means "unchanged", so level, sustain and spread of 1.0 are set in the voice.
std::pair<float, float> firstFrame(int unison, float spread) {
  Patch p;
  p.unison = unison;
  p.shape1 = kShapeSquare;
  p.shape2 = p.shape3 = kShapeSilence;
  p.filterType = kBiquadNone;
  p.ampAttack = p.ampDecay = 0;
  Harness h({p.row(1).note(0, 0x41)}, 1);
  h.synth->tick();
  UnisonVoice& v = h.synth->voice(1);
  v.osc[0].level = 1.0f;
  v.ampEnv.sustainLevel = 1.0f;
  v.stereoSpread = spread;
  for (int j = 0; j < kUnisonMaxCopies; ++j) v.osc[0].phase[j] = j % 2 == 0 ? 0.1 : 0.6;
  const std::vector<float> block = h.render(1);
  return {block[0], block[1]};
}

TEST(UnisonSynth, UnisonCopiesSpreadAlternately) {
  const double x = toFloat(1.0 / 3.0);  // one copy's sample
  struct Case {
    int unison;
    float spread;
    double left, right;
  } cases[] = {
      // clang-format off
      {1, 0, x / 2, x / 2},    // a single copy is always centred
      {1, 1.0f, x / 2, x / 2},
      {2, 0, -x / 2, x / 2},   // copy 0 only on the right, copy 1 only on the left
      {2, 1.0f, 0.0, 0.0},     // both centred: +x and -x cancel
      {3, 0, -x / 6, x / 2},   // the odd count's last copy is centred
      {0, 0, x / 2, x / 2},    // count 0 is taken as 1
      // clang-format on
  };
  for (const Case& c : cases) {
    const auto [left, right] = firstFrame(c.unison, c.spread);
    EXPECT_FLOAT_EQ(left, static_cast<float>(c.left)) << c.unison << " " << c.spread;
    EXPECT_FLOAT_EQ(right, static_cast<float>(c.right)) << c.unison << " " << c.spread;
  }
}

TEST(UnisonSynth, DetuneRaisesEachCopyByAFixedStep) {
  Patch p;
  p.unison = 3;
  p.detune = 254;
  Harness h({p.row(1).note(0, 0x41)}, 1);
  h.synth->tick();
  UnisonVoice& v = h.synth->voice(1);
  double before[3];
  for (int j = 0; j < 3; ++j) before[j] = v.osc[0].phase[j];
  h.render(1);
  const double hz[3] = {0.0, 2.928, 5.857};
  for (int j = 0; j < 3; ++j) {
    const double extra = v.osc[0].phase[j] - before[j] - v.osc[0].step;
    EXPECT_NEAR(extra, j * 0.0002 * 254 / 255 / 3, 1e-11) << j;
    EXPECT_NEAR(extra * 44100, hz[j], 0.01) << j;
  }
}

TEST(UnisonSynth, CutoffStaysWithinItsLimits) {
  struct Case {
    int cutoff, envAmount, lfoAmount;
    float expected;
  } cases[] = {{254, 254, 254, 22000.0f}, {0, 0, 0, 10.0f}, {200, 254, 254, 22000.0f}, {30, 0, 0, 10.0f}};
  for (const Case& c : cases) {
    Patch p;
    p.cutoff = c.cutoff;
    p.filterEnvAmount = c.envAmount;
    p.lfoAmount = c.lfoAmount;
    p.lfoRate = 0;  // the LFO stays at its middle value 0.5
    Harness h({p.row(1).note(0, 0x41)}, 1);
    h.synth->tick();
    for (int n = 0; n < 5; ++n) {
      h.render(300);
      const BiquadFilter& f = h.synth->voice(1).filterLeft;
      const BiquadCoefficients e = biquadCoefficients(kBiquadLowPass, c.expected, toFloat(30 / 255.0 * 10));
      EXPECT_EQ(f.c0, e.c0) << c.cutoff << " " << c.envAmount << " " << c.lfoAmount;
      EXPECT_EQ(f.c3, e.c3);
      EXPECT_EQ(f.c4, e.c4);
    }
  }
}

// A hash of the samples' bits, recorded so that builds can be compared.
class SampleHash {
 public:
  void add(const float* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &values[i], 4);
      for (int k = 0; k < 4; ++k) {
        hash_ ^= (bits >> (8 * k)) & 0xFF;
        hash_ *= 1099511628211ull;
      }
    }
  }
  void record(const char* key) const {
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
    ::testing::Test::RecordProperty(key, text);
  }

 private:
  uint64_t hash_ = 14695981039346656037ull;
};

// render against renderReference, in each vector build, over patches that
// cover every shape, filter type and out-of-range byte, through alternation,
// glide, note offs and releases that run out, in blocks of uneven length: the
// same samples, voices and draws.
TEST(UnisonSynth, RenderMatchesTheReferenceBitForBit) {
  struct Case {
    const char* what;
    Patch patch;
    bool sounds;
  };
  auto with = [](auto change) {
    Patch p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"saw, square, sine, low-pass", Patch{}, true},
      {"two noises interleave, high-pass", with([](Patch& p) {
         p.shape1 = kShapeNoise;
         p.shape2 = kShapeTriangle;
         p.shape3 = kShapeNoise;
         p.unison = 4;
         p.filterType = kBiquadHighPass;
       }),
       true},
      {"one noise, band-pass Q", with([](Patch& p) {
         p.shape2 = kShapeNoise;
         p.unison = 5;
         p.filterType = kBiquadBandPassPeakQ;
         p.spread = 0;
       }),
       true},
      {"glide, band-pass, self release", with([](Patch& p) {
         p.glide = 10;
         p.unison = 6;
         p.filterType = kBiquadBandPass;
         p.ampHold = 0;
         p.filterHold = 0;
       }),
       true},
      {"notch, one copy", with([](Patch& p) {
         p.filterType = kBiquadNotch;
         p.unison = 1;
         p.detune = 254;
       }),
       true},
      {"all-pass, count clamped to 32", with([](Patch& p) {
         p.filterType = kBiquadAllPass;
         p.unison = 40;
         p.spread = 254;
       }),
       true},
      {"no filter", with([](Patch& p) { p.filterType = kBiquadNone; }), true},
      {"unknown filter type, count 0", with([](Patch& p) {
         p.filterType = 9;
         p.unison = 0;
       }),
       false},
      {"Q 0", with([](Patch& p) { p.q = 0; }), false},
      {"unknown shape, mute sine, release 0", with([](Patch& p) {
         p.shape1 = 7;
         p.level2 = 0;
         p.shape2 = kShapeSine;
         p.ampRelease = 0;
         p.filterRelease = 0;
       }),
       true},
      {"cutoff above the ceiling", with([](Patch& p) {
         p.cutoff = 254;
         p.filterEnvAmount = 254;
         p.lfoAmount = 254;
       }),
       true},
      {"cutoff below the floor", with([](Patch& p) {
         p.cutoff = 0;
         p.filterEnvAmount = 0;
         p.lfoAmount = 0;
       }),
       true},
      {"mute noise still draws, two noises interleave", with([](Patch& p) {
         p.shape1 = kShapeNoise;
         p.level1 = 0;
         p.shape2 = kShapeSaw;
         p.level2 = 0;
         p.shape3 = kShapeNoise;
         p.unison = 3;
       }),
       true},
      {"one mute noise beside a sine", with([](Patch& p) {
         p.shape2 = kShapeNoise;
         p.level2 = 0;
         p.unison = 2;
       }),
       true},
      {"triangle, extreme transposes, fast LFO", with([](Patch& p) {
         p.shape1 = kShapeTriangle;
         p.transpose1 = 0;
         p.transpose3 = 254;
         p.lfoRate = 254;
         p.lfoAmount = 30;
       }),
       true},
  };
  constexpr int kChannels = 2;
  const int blocks[] = {500, 0, 1, 699};
  SampleHash hash;
  for (VectorIsa isa : {VectorIsa::kBaseline, VectorIsa::kAvx2}) {
    ScopedVectorIsa scope(isa);
    if (!scope.taken()) continue;  // no AVX2 on this processor or build
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << vectorIsaName(isa));
      std::vector<Row> rows = {c.patch.row(kChannels).note(0, 0x41).note(1, 0x35),
                               Row(kChannels),
                               Row(kChannels).note(0, 0x48),
                               Row(kChannels).note(1, 0xFF),
                               Row(kChannels),
                               Row(kChannels).note(0, 0x43).note(1, 0x3A),
                               Row(kChannels).note(0, 0xFF),
                               Row(kChannels),
                               Row(kChannels).note(1, 0x51)};
      Harness fast(rows, kChannels), plain(rows, kChannels);
      float peak = 0.0f;
      for (size_t r = 0; r < rows.size(); ++r) {
        fast.synth->tick();
        plain.synth->tick();
        for (int frames : blocks) {
          std::vector<float> actual(2 * static_cast<size_t>(frames), 5.0f), expected(actual.size(), 3.0f);
          ASSERT_EQ(fast.synth->render(actual.data(), frames), 1);
          ASSERT_EQ(plain.synth->renderReference(expected.data(), frames), 1);
          ASSERT_TRUE(sameBits(actual.data(), expected.data(), actual.size() * sizeof(float)))
              << "row " << r << ", block " << frames;
          for (int i = 0; i < fast.synth->voiceCount(); ++i)
            ASSERT_TRUE(sameVoice(fast.synth->voice(i), plain.synth->voice(i))) << "row " << r << ", voice " << i;
          ASSERT_EQ(fast.context->random.state, plain.context->random.state) << "row " << r;
          if (isa == VectorIsa::kBaseline) hash.add(actual.data(), actual.size());
          for (float x : actual) {
            ASSERT_TRUE(std::isfinite(x));
            peak = std::max(peak, std::fabs(x));
          }
        }
      }
      if (c.sounds)
        EXPECT_GT(peak, 0.001f);
      else
        EXPECT_EQ(peak, 0.0f);
    }
  }
  hash.record("render_hash");
}

// Random patterns through render, renderReference and the plain statement of
// the rows' handling: every column at any byte with its extremes often (count
// 0 and above 32, unknown shapes and filter types, Q 0, zero levels with
// noise, release 0), 1 to 13 channels, notes, note offs and glides, rows
// rendered in blocks of 0 or more frames.
TEST(UnisonSynth, RandomPatternsMatchTheReferenceBitForBit) {
  uint32_t seed = 2024;
  auto below = [&seed](int n) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  auto parameter = [&below](int column) {
    constexpr int kExtremes[] = {0, 1, 254};
    if (const int e = below(10); e < 3) return kExtremes[e];
    if (column == kUnisonUnisonCount) return below(40);
    if (column == kUnisonShape1 || column == kUnisonShape2 || column == kUnisonShape3) return below(8);
    if (column == kUnisonFilterType) return below(9);
    if (column == kUnisonAmpHold || column == kUnisonFilterHold) return below(2);
    if (column == kUnisonGlide) return below(2) != 0 ? 0 : below(12);
    const bool time = column == kUnisonAmpAttack || column == kUnisonAmpDecay || column == kUnisonAmpRelease ||
                      column == kUnisonFilterAttack || column == kUnisonFilterDecay || column == kUnisonFilterRelease;
    if (time) return below(4) != 0 ? below(3) : below(255);  // mostly short, so envelopes end
    return below(255);
  };
  long soundingSamples = 0;
  for (int scenario = 0; scenario < 40; ++scenario) {
    const int voicesByte = below(5) == 0 ? below(14) : 1 + below(3);
    std::vector<Row> rows;
    const int rowCount = 2 + below(6);
    for (int r = 0; r < rowCount; ++r) {
      Row row(voicesByte);
      for (int k = 0; k < kUnisonParamCount; ++k)
        if (r == 0 || below(4) == 0) row.set(k, parameter(k));
      for (int c = 0; c < voicesByte; ++c) {
        const int event = below(20);
        row.note(c, event < 9 ? 0 : event < 12 ? 0xFF : 1 + below(254));
      }
      rows.push_back(row);
    }
    Harness fast(rows, voicesByte), plain(rows, voicesByte);
    ReferenceSynth model(rows, voicesByte);
    SCOPED_TRACE(testing::Message() << "scenario " << scenario);
    ASSERT_EQ(plain.context->random.state, model.random.state);
    for (int i = 0; i < plain.synth->voiceCount(); ++i)
      ASSERT_TRUE(sameVoice(plain.synth->voice(i), model.voices[static_cast<size_t>(i)])) << "voice " << i;
    for (int r = 0; r < rowCount + 1; ++r) {
      // The model takes over the rendered voices, then reads the row.
      for (int i = 0; i < plain.synth->voiceCount(); ++i) model.voices[static_cast<size_t>(i)] = plain.synth->voice(i);
      fast.synth->tick();
      plain.synth->tick();
      model.tick();
      ASSERT_TRUE(sameBits(plain.synth->params, model.params, sizeof model.params)) << "row " << r;
      ASSERT_TRUE(sameBits(plain.synth->pendingNotes, model.pendingNotes, sizeof model.pendingNotes)) << "row " << r;
      ASSERT_TRUE(sameBits(plain.synth->nextVoice, model.nextVoice, sizeof model.nextVoice)) << "row " << r;
      for (int i = 0; i < plain.synth->voiceCount(); ++i)
        ASSERT_TRUE(sameVoice(plain.synth->voice(i), model.voices[static_cast<size_t>(i)]))
            << "row " << r << ", voice " << i;
      for (int block = below(3); block >= 0; --block) {
        const int frames = below(5) == 0 ? 0 : below(600);
        std::vector<float> actual(2 * static_cast<size_t>(frames), 5.0f), expected(actual.size(), 3.0f);
        ASSERT_EQ(fast.synth->render(actual.data(), frames),
                  plain.synth->renderReference(expected.data(), frames));
        ASSERT_TRUE(sameBits(actual.data(), expected.data(), actual.size() * sizeof(float)))
            << "row " << r << ", " << frames << " frames";
        ASSERT_EQ(fast.context->random.state, plain.context->random.state) << "row " << r;
        for (int i = 0; i < fast.synth->voiceCount(); ++i)
          ASSERT_TRUE(sameVoice(fast.synth->voice(i), plain.synth->voice(i))) << "row " << r << ", voice " << i;
        soundingSamples += std::count_if(actual.begin(), actual.end(), [](float x) { return x != 0.0f; });
      }
    }
  }
  EXPECT_GT(soundingSamples, 50000) << "the patterns sound";
}

TEST(UnisonSynth, SoundsThroughTheGraphFromAnImage) {
  Patch p;
  std::vector<std::vector<uint8_t>> rowsA = {p.row(2).note(0, 0x41).note(1, 0x45).bytes, Row(2).bytes,
                                             Row(2).note(0, 0x48).bytes, Row(2).note(1, 0xFF).bytes};
  Patch q;
  q.glide = 4;
  q.shape1 = kShapeNoise;
  q.unison = 6;
  std::vector<std::vector<uint8_t>> rowsB = {q.row(1).note(0, 0x31).bytes, Row(1).note(0, 0x38).bytes};
  test::ImageBuilder b(118, 4, 4);
  auto device = [](std::vector<std::vector<uint8_t>> rows, int voices) {
    test::DeviceSpec d;
    d.kind = 20;
    d.rows = std::move(rows);
    d.voices = voices;
    return d;
  };
  const int first = b.add(device(rowsA, 2));
  const int second = b.add(device(rowsB, 1));
  b.send(first, 0, 255).send(second, 0, 128).order({second, first, 0});
  const std::vector<uint8_t> image = b.build();

  Engine engine;
  std::string error;
  ASSERT_TRUE(engine.load(image, LoadOptions{}, &error)) << error;
  auto* a = dynamic_cast<UnisonSynth*>(engine.device(first));
  auto* c = dynamic_cast<UnisonSynth*>(engine.device(second));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  // Constructors draw in device-index order, after the tables' draws.
  Random expected;
  for (int i = 0; i < 2048; ++i) expected.randomInt();
  for (int i = 0; i < kNoiseBufferSize; ++i) expected.randomUnit();
  EXPECT_EQ(a->voice(0).osc[0].phase[0], expected.randomUnit());
  for (int i = 1; i < 4 * 96; ++i) expected.randomInt();
  EXPECT_EQ(c->voice(0).osc[0].phase[0], expected.randomUnit());
  for (int i = 1; i < 2 * 96; ++i) expected.randomInt();
  EXPECT_EQ(engine.context().random.state, expected.state);

  std::vector<float> all;
  for (int r = 0; r < 4; ++r) {
    engine.startRow();
    std::vector<float> block(2 * static_cast<size_t>(engine.samplesPerRow()));
    engine.mixBlock(block.data(), engine.samplesPerRow());
    all.insert(all.end(), block.begin(), block.end());
  }
  float peak = 0.0f;
  double sideEnergy = 0.0;
  for (size_t i = 0; i < all.size(); i += 2) {
    ASSERT_TRUE(std::isfinite(all[i]) && std::isfinite(all[i + 1]));
    peak = std::max({peak, std::fabs(all[i]), std::fabs(all[i + 1])});
    sideEnergy += std::fabs(static_cast<double>(all[i]) - all[i + 1]);
  }
  EXPECT_GT(peak, 0.05f);
  EXPECT_LT(peak, 2.0f);
  EXPECT_GT(sideEnergy, 0.0) << "the copies are spread in stereo";
  SampleHash hash;
  hash.add(all.data(), all.size());
  hash.record("render_hash");
}

// The parameters' names are the column table's, so that code and song read
// alike: each names the column the kind's table puts at its index.
TEST(UnisonSynth, ParametersAreNamedAsTheColumnTable) {
  const std::pair<UnisonParam, const char*> names[] = {
      {kUnisonUnisonCount, "unison-count"},
      {kUnisonShape1, "shape1"},
      {kUnisonLevel1, "level1"},
      {kUnisonTranspose1, "transpose1"},
      {kUnisonShape2, "shape2"},
      {kUnisonLevel2, "level2"},
      {kUnisonTranspose2, "transpose2"},
      {kUnisonShape3, "shape3"},
      {kUnisonLevel3, "level3"},
      {kUnisonTranspose3, "transpose3"},
      {kUnisonUnisonDetune, "unison-detune"},
      {kUnisonFilterType, "filter-type"},
      {kUnisonFilterCutoff, "filter-cutoff"},
      {kUnisonFilterQ, "filter-q"},
      {kUnisonAmpAttack, "amp-attack"},
      {kUnisonAmpDecay, "amp-decay"},
      {kUnisonAmpSustain, "amp-sustain"},
      {kUnisonAmpHold, "amp-hold"},
      {kUnisonAmpRelease, "amp-release"},
      {kUnisonFilterAttack, "filter-attack"},
      {kUnisonFilterDecay, "filter-decay"},
      {kUnisonFilterSustain, "filter-sustain"},
      {kUnisonFilterHold, "filter-hold"},
      {kUnisonFilterRelease, "filter-release"},
      {kUnisonFilterEnvAmount, "filter-env-amount"},
      {kUnisonLfoRate, "lfo-rate"},
      {kUnisonLfoAmount, "lfo-amount"},
      {kUnisonGlide, "glide"},
      {kUnisonStereoSpread, "stereo-spread"},
  };
  static_assert(std::size(names) == kUnisonParamCount);
  for (const auto& [param, name] : names) {
    const ColumnInfo* info = kUnisonSynthKind.column(param, 1);
    ASSERT_NE(info, nullptr) << name;
    EXPECT_STREQ(info->name, name);
  }
  for (int k = 0; k < kUnisonOscCount; ++k) {
    const std::string n = std::to_string(k + 1);
    EXPECT_EQ(kUnisonSynthKind.column(kUnisonOscColumns[k].shape, 1)->name, "shape" + n);
    EXPECT_EQ(kUnisonSynthKind.column(kUnisonOscColumns[k].level, 1)->name, "level" + n);
    EXPECT_EQ(kUnisonSynthKind.column(kUnisonOscColumns[k].transpose, 1)->name, "transpose" + n);
  }
}

// The column table against the design: each case is a byte, the value the
// design's formula gives it in the column's unit, and how to read that value
// off the voice that takes over the byte. A first note, then a second that
// glides when the byte turns glide on.
// The biquad low-pass's corner (-3 dB) at the default Q for a cutoff the voice
// hands its filter.
double lowPassCornerHz(double cutoff) {
  const ColumnInfo* q = kUnisonSynthKind.column(kUnisonFilterQ, 1);
  const float defaultQ = static_cast<float>(q->value(q->defaultByte));
  return crossingHz([&](double hz) { return biquadGain(kBiquadLowPass, static_cast<float>(cutoff), defaultQ, hz); },
                    kCornerGain, Slope::Falling, 22050.0);
}

TEST(UnisonSynth, ColumnTableMatchesTheDesignAndTheVoice) {
  using Read = double (*)(const UnisonVoice&);
  struct Case {
    UnisonParam column;
    uint8_t byte;
    double expected;
    double tolerance;
    Read read;
    // The read's own tolerance, relative: 1e-9 where the table gives the
    // voice's value itself, more where it is heard through the filter.
    double readTolerance = 1e-9;
  };
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const Read ampAttackMs = [](const UnisonVoice& v) { return v.ampEnv.attack / 44.1; };
  // Cutoffs are the low-pass's corner for the cutoff the voice takes; the
  // amounts the corner's shift low in the range, where the corner grows in
  // proportion to the cutoff.
  const Read cutoff = [](const UnisonVoice& v) { return lowPassCornerHz(v.cutoffBase); };
  constexpr double kLowCutoff = 50.0;
  const Case cases[] = {
      {kUnisonUnisonCount, 0, 1, 0,
       [](const UnisonVoice& v) { return static_cast<double>(v.unisonCount); }},  // at least one copy
      {kUnisonUnisonCount, 6, 6, 0, [](const UnisonVoice& v) { return static_cast<double>(v.unisonCount); }},
      {kUnisonUnisonCount, 40, 32, 0, [](const UnisonVoice& v) { return static_cast<double>(v.unisonCount); }},
      {kUnisonLevel1, 51, 20.0, 1e-5, [](const UnisonVoice& v) { return 100.0 * v.osc[0].level; }},
      // Transposes are heard from the note's pitch: the default byte (140)
      // plays notes at their pitch, and the voice's transpose moves them.
      {kUnisonTranspose1, 116, -24, 0, [](const UnisonVoice& v) { return static_cast<double>(v.osc[0].transpose); }},
      {kUnisonTranspose3, 152, 12, 0, [](const UnisonVoice& v) { return static_cast<double>(v.osc[2].transpose); }},
      {kUnisonUnisonDetune, 254, 254 / 255.0 * 0.0002 * 44100, 1e-5,
       [](const UnisonVoice& v) { return v.unisonSpread * 44100; }},
      // Within 1 % of the cutoff the biquad takes, (byte / 255)² × 22 050 Hz.
      {kUnisonFilterCutoff, 128, 128.0 * 128 / (255 * 255) * 22050, 0.01 * 128.0 * 128 / (255 * 255) * 22050, cutoff},
      {kUnisonFilterCutoff, 40, 40.0 * 40 / (255 * 255) * 22050, 0.01 * 40.0 * 40 / (255 * 255) * 22050, cutoff},
      {kUnisonFilterCutoff, 0, 0, 0, cutoff},
      {kUnisonFilterQ, 18, 18 / 25.5, 1e-6, [](const UnisonVoice& v) { return static_cast<double>(v.q); }},
      {kUnisonAmpAttack, 3, 30, 1e-9, ampAttackMs},
      {kUnisonAmpAttack, 254, 2540, 1e-9, ampAttackMs},
      {kUnisonAmpHold, 2, 200, 1e-9, [](const UnisonVoice& v) { return v.ampEnv.hold / 44.1; }},
      {kUnisonFilterSustain, 64, 100 * 64 / 255.0, 1e-5,
       [](const UnisonVoice& v) { return 100.0 * v.filterEnv.sustainLevel; }},
      {kUnisonFilterRelease, 20, 200, 1e-9, [](const UnisonVoice& v) { return v.filterEnv.release / 44.1; }},
      {kUnisonFilterEnvAmount, 0, -22050, 0.01 * 22050,
       [](const UnisonVoice& v) { return v.filterEnvAmount * lowPassCornerHz(kLowCutoff) / kLowCutoff; }, 1e-3},
      {kUnisonFilterEnvAmount, 128, 128 / 255.0 * 44100 - 22050, 0.01 * 86,
       [](const UnisonVoice& v) { return v.filterEnvAmount * lowPassCornerHz(kLowCutoff) / kLowCutoff; }, 1e-3},
      {kUnisonLfoRate, 254, 254 / 255.0 * 32 / kTwoPi, 1e-9,
       [](const UnisonVoice& v) { return v.lfoStep * 44100 / kTwoPi; }},
      {kUnisonLfoAmount, 254, 254 / 255.0 * 44100 - 22050, 0.01 * 21877,
       [](const UnisonVoice& v) { return v.lfoAmount * lowPassCornerHz(kLowCutoff) / kLowCutoff; }, 1e-3},
      {kUnisonGlide, 10, 10 * 510 / 44.1, 1e-9, [](const UnisonVoice& v) { return v.glideCounter / 44.1; }},
      {kUnisonStereoSpread, 0, 0, 0, [](const UnisonVoice& v) { return 100.0 * v.stereoSpread; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << c.column << " byte " << int{c.byte});
    const ColumnInfo* info = kUnisonSynthKind.column(c.column, 1);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->value, nullptr);
    const double value = info->value(c.byte);
    EXPECT_NEAR(value, c.expected, c.tolerance);
    const auto readAt = [&](uint8_t byte) {
      Harness h({Row(1).set(c.column, byte).note(0, 0x41), Row(1).note(0, 0x45)}, 1);
      h.synth->tick();
      h.synth->tick();
      return c.read(h.synth->voice(0));
    };
    if (info->unit == Unit::Semitones) {
      EXPECT_NEAR(readAt(c.byte) - readAt(info->defaultByte), value - info->value(info->defaultByte), 1e-9);
    } else {
      EXPECT_NEAR(readAt(c.byte), value, c.readTolerance * std::fabs(value));
    }
  }
  // A higher cutoff byte never lowers the corner.
  const ColumnInfo* cutoffColumn = kUnisonSynthKind.column(kUnisonFilterCutoff, 1);
  for (int b = 1; b < 255; ++b)
    EXPECT_GE(cutoffColumn->value(static_cast<uint8_t>(b)), cutoffColumn->value(static_cast<uint8_t>(b - 1))) << b;
}

}  // namespace
}  // namespace qm
