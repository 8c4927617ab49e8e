// The column tables of the instrument kinds: every column named, explained
// and mapped, and the default bytes playing A-4 at 440 Hz where the tuning
// columns can.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "devices/instruments/granular_sampler.h"
#include "devices/instruments/percussion_synth.h"
#include "devices/instruments/sample_player.h"
#include "devices/instruments/saw_synth.h"
#include "devices/instruments/unison_synth.h"
#include "engine/engine.h"
#include "dsp/osc_shapes.h"
#include "dsp/rates.h"
#include "engine/kind.h"

namespace qm {
namespace {

constexpr uint8_t kA4 = 0x4A;

const KindDescriptor* const kInstruments[] = {&kPercussionSynthKind, &kSawSynthKind, &kSamplePlayerKind,
                                              &kUnisonSynthKind, &kGranularSamplerKind};

TEST(InstrumentKindTables, EveryColumnIsNamedExplainedAndMapped) {
  for (const KindDescriptor* kind : kInstruments) {
    SCOPED_TRACE(kind->name);
    EXPECT_EQ(kind->role, KindRole::Instrument);
    EXPECT_EQ(kindDescriptor(static_cast<uint8_t>(kind->kind)).perChannel.data(), kind->perChannel.data());
    EXPECT_FALSE(std::string(kind->summary).empty());
    ASSERT_EQ(static_cast<int>(kind->fixed.size()), kind->fixedColumns);
    ASSERT_EQ(static_cast<int>(kind->perChannel.size()), kind->perChannelColumns);
    for (auto columns : {kind->fixed, kind->perChannel}) {
      for (const ColumnInfo& c : columns) {
        ASSERT_NE(c.name, nullptr);
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(std::string(c.name).empty());
        ASSERT_NE(c.meaning, nullptr);
        EXPECT_GE(std::string(c.meaning).size(), 20u) << "a meaning says what the column does";
        if (c.unit != Unit::None) {
          EXPECT_NE(c.value, nullptr) << "a unit needs a mapping";
        }
        if (c.role == ColumnRole::Note) {
          EXPECT_EQ(c.defaultByte, 0) << "a note column starts with no event";
        }
        if (c.role == ColumnRole::Trigger) {
          EXPECT_EQ(c.defaultByte, kKeepByte) << "a trigger must not fire by itself";
        }
        if (!c.value) continue;
        EXPECT_TRUE(std::isfinite(c.value(c.defaultByte)));
        for (int b = 0; b < 256; ++b) EXPECT_FALSE(std::isnan(c.value(static_cast<uint8_t>(b)))) << "byte " << b;
      }
    }
  }
}

// A device of `kind` from the kind's default bytes, with `note` on its first
// channel and `triggers` in its trigger columns (in column order, the rest
// 255), then a row that keeps every parameter and turns the note off. It has
// played its first row for 100 ms.
struct DefaultDevice {
  DefaultDevice(const KindDescriptor& kind, uint8_t note, std::vector<uint8_t> triggers = {}) {
    context.waves.build(context.random);
    context.curves.build();
    context.noise.build(context.random);
    std::vector<uint8_t> first, second;
    size_t trigger = 0;
    for (auto columns : {kind.fixed, kind.perChannel}) {
      for (const ColumnInfo& c : columns) {
        uint8_t b = c.defaultByte;
        if (c.role == ColumnRole::Note) b = note;
        if (c.role == ColumnRole::Trigger) b = trigger < triggers.size() ? triggers[trigger++] : kKeepByte;
        first.push_back(b);
        second.push_back(kKeepByte);  // keeps a parameter, turns a note off
      }
    }
    for (size_t j = 0; j < first.size(); ++j) data.insert(data.end(), {first[j], second[j]});
    const DeviceInit init = deviceInit(&context, static_cast<uint8_t>(kind.kind), 2, 1, {data.data(), data.size()});
    device = kind.make(init);
    device->tick();
    for (float x : render(kSampleRate / 10)) peak = std::max(peak, std::fabs(x));
  }
  std::vector<float> render(int frames) {
    std::vector<float> block(2 * static_cast<size_t>(frames));
    device->render(block.data(), frames);
    return block;
  }
  EngineContext context;
  std::vector<uint8_t> data;
  std::unique_ptr<Device> device;
  float peak = 0.0f;
};

// The saws of both synths have a period of one phase cycle, so a phase step
// of x cycles a sample sounds at x × 44 100 Hz.
TEST(InstrumentKindTables, DefaultsPlayA4At440Hz) {
  ASSERT_EQ(kUnisonSynthKind.fixed[1].defaultByte, kShapeSaw);
  DefaultDevice unison(kUnisonSynthKind, kA4);
  // The first note of a channel goes to its second voice.
  const UnisonVoice& u = static_cast<UnisonSynth&>(*unison.device).voice(1);
  EXPECT_NEAR(u.osc[0].step * 44100.0, 440.0, 0.01);

  DefaultDevice saw(kSawSynthKind, kA4);
  const SawVoice& s = static_cast<SawSynth&>(*saw.device).voiceTable[0];
  EXPECT_NEAR(s.step1 * static_cast<double>(s.pitchFactor) * 44100.0, 440.0, 0.01);
  EXPECT_NEAR(s.step2 * static_cast<double>(s.pitchFactor) * 44100.0, 440.0, 0.01);
}

// Clearly audible without clipping (a peak between -26 dB and 0 dB in the
// first 100 ms), and silent again 300 ms after the note off. The percussion
// parts are hit one at a time, at full level.
TEST(InstrumentKindTables, DefaultsSoundAtAModerateLevelAndEnd) {
  const struct {
    const KindDescriptor& kind;
    uint8_t note;
    std::vector<uint8_t> triggers;
  } cases[] = {{kUnisonSynthKind, kA4, {}},           {kSawSynthKind, kA4, {}},
               {kPercussionSynthKind, 0, {254}},      {kPercussionSynthKind, 0, {0, 254}},
               {kPercussionSynthKind, 0, {0, 0, 254}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind.name << " " << c.triggers.size());
    DefaultDevice d(c.kind, c.note, c.triggers);
    EXPECT_GT(d.peak, 0.05f);
    EXPECT_LT(d.peak, 1.0f);
    d.device->tick();
    d.render(3 * kSampleRate / 10);
    for (float x : d.render(kSampleRate / 10)) ASSERT_EQ(x, 0.0f);
  }
}

}  // namespace
}  // namespace qm
