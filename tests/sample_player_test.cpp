// The compressed sample player: voice choice within a channel, stop, the start
// offset and delay commands, gains, interpolation and the end of a sample,
// invalid slots, and GSM samples decoded at load.
#include "devices/instruments/sample_player.h"

#include <gsm.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/math.h"
#include "engine/engine.h"
#include "engine/song_image.h"
#include "image_builder.h"
#include "platform/gsm_decoder.h"

namespace qm {
namespace {

using Row = std::vector<uint8_t>;  // 5 bytes per channel: note, slot, volume, command, value

// An entry with a GSM format record at `rate` and its data.
std::vector<uint8_t> entry(uint8_t slot, const std::vector<uint8_t>& data, uint32_t decodedBytes, uint32_t rate) {
  SampleFormat format;
  format.formatTag = 0x0031;
  format.channels = 1;
  format.sampleRate = rate;
  format.bytesPerSecond = rate * 65 / 320;
  format.blockAlign = 65;
  format.extraSize = 2;
  format.samplesPerBlock = 320;
  SampleEntryRecord e;
  e.slot = slot;
  e.decodedLength = decodedBytes;
  e.format = sampleFormatBytes(format);
  e.data = data;
  std::vector<uint8_t> out;
  writeSampleEntry(out, e);
  return out;
}

// A slot whose "compressed" data is the PCM itself, for the copying decoder.
std::vector<uint8_t> pcmEntry(uint8_t slot, const std::vector<int16_t>& pcm, uint32_t rate) {
  std::vector<uint8_t> data(2 * pcm.size());
  std::memcpy(data.data(), pcm.data(), data.size());
  return entry(slot, data, static_cast<uint32_t>(data.size()), rate);
}

size_t copyingDecoder(const uint8_t*, const uint8_t* data, size_t length, int16_t* out, size_t capacity) {
  const size_t n = std::min(length, capacity);
  std::memcpy(out, data, n);
  return n;
}

struct Fixture {
  Fixture(std::vector<std::vector<uint8_t>> entries, std::vector<Row> rows, int voices = 1,
          SampleDecoder decoder = copyingDecoder) {
    context.decodeSample = decoder;
    data.push_back(static_cast<uint8_t>(entries.size()));
    for (const auto& e : entries) data.insert(data.end(), e.begin(), e.end());
    const size_t columns = 5 * static_cast<size_t>(voices);
    for (size_t j = 0; j < columns; ++j)
      for (const Row& r : rows) data.push_back(j < r.size() ? r[j] : 0);
    const DeviceInit init = deviceInit(&context, 18, static_cast<int>(rows.size()), voices,
        {data.data(), data.size()});
    sampler = std::make_unique<CompressedSampler>(init);
  }
  std::vector<float> render(int frames) {
    std::vector<float> block(2 * static_cast<size_t>(frames), 9.0f);
    returned = sampler->render(block.data(), frames);
    return block;
  }
  SamplerVoice& voice(int i) { return sampler->voiceTable[i]; }

  EngineContext context;
  std::vector<uint8_t> data;
  std::unique_ptr<CompressedSampler> sampler;
  int returned = -1;
};

std::vector<int16_t> ramp(size_t count, int16_t start = 100, int16_t step = 100) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(start + step * static_cast<int>(i));
  return s;
}

// One frame of a voice as the player computes it: gain, interpolation, volume.
float expectedFrame(const std::vector<int16_t>& s, float position, float volumeGain) {
  const int i = static_cast<int>(std::floor(position));
  const size_t j = std::min(static_cast<size_t>(i) + 1, s.size() - 1);
  const float a = toFloat(1.0 * s[static_cast<size_t>(i)] / 32767.0), b = toFloat(1.0 * s[j] / 32767.0);
  const float frac = toFloat(static_cast<double>(position) - i);
  return toFloat(static_cast<double>(toFloat(a + (static_cast<double>(b) - a) * frac)) * volumeGain);
}

TEST(SamplePlayer, NotesAlternateBetweenTheChannelsVoicesAsTheySound) {
  // Row 0 starts A; row 1 (A still sounding) starts B; row 2 restarts B; after
  // A ends, row 3 starts A again.
  Fixture f({pcmEntry(0, ramp(400), 44100)},
            {{65, 0, 0, 0, 0}, {65, 0, 0, 0, 0}, {65, 0, 0, 0, 0}, {65, 0, 0, 0, 0}});
  f.sampler->tick();
  EXPECT_EQ(f.voice(0).active, 1);
  EXPECT_EQ(f.sampler->wasSounding[0], 1);
  f.render(100);
  f.sampler->tick();
  EXPECT_EQ(f.voice(1).active, 1);
  EXPECT_EQ(f.voice(0).position, 100.0f);  // A sounds on
  f.render(100);
  EXPECT_EQ(f.voice(1).position, 100.0f);
  f.sampler->tick();  // A still sounds: B is cut off and restarted
  EXPECT_EQ(f.voice(1).position, 0.0f);
  EXPECT_EQ(f.voice(0).position, 200.0f);
  f.render(250);  // A passes the end (400) and stops; B is at 250
  EXPECT_EQ(f.voice(0).active, 0);
  EXPECT_EQ(f.sampler->wasSounding[0], 0);
  f.sampler->tick();
  EXPECT_EQ(f.voice(0).active, 1);
  EXPECT_EQ(f.voice(0).position, 0.0f);
  EXPECT_EQ(f.voice(1).position, 250.0f);
}

TEST(SamplePlayer, StopEndsBothVoicesAndNoteZeroChangesNothing) {
  Fixture f({pcmEntry(0, ramp(1000), 44100)}, {{65, 0, 0, 0, 0},
                                               {65, 0, 0, 0, 0},
                                               {0, 3, 77, 9, 100},  // no note: the other bytes do nothing
                                               {255, 0, 0, 0, 0},
                                               {255, 0, 0, 0, 0}});
  f.sampler->tick();
  f.render(10);
  f.sampler->tick();
  f.render(10);
  f.sampler->tick();
  EXPECT_EQ(f.voice(0).active, 1);
  EXPECT_EQ(f.voice(0).position, 20.0f);
  EXPECT_EQ(f.voice(1).position, 10.0f);
  EXPECT_EQ(f.voice(1).volume, 128);
  f.sampler->tick();
  EXPECT_EQ(f.voice(0).active, 0);
  EXPECT_EQ(f.voice(1).active, 0);
  EXPECT_EQ(f.voice(0).position, 0.0f);
  std::vector<float> block = f.render(10);
  EXPECT_EQ(f.returned, 0);
  for (float v : block) EXPECT_EQ(v, 0.0f);
  f.sampler->tick();  // a stop on silent voices is harmless
  EXPECT_EQ(f.voice(0).active, 0);
}

TEST(SamplePlayer, StepFollowsTheNoteAndTheSampleRate) {
  struct Case {
    uint32_t rate;
    uint8_t note;
    float step;
  } cases[] = {{22050, 65, 0.5f}, {22050, 0x4D, 1.0f}, {44100, 65, 1.0f}, {11025, 65, 0.25f}, {44100, 0x31, 0.5f}};
  for (const Case& c : cases) {
    Fixture f({pcmEntry(0, ramp(64), c.rate)}, {{c.note, 0, 0, 0, 0}});
    f.sampler->tick();
    EXPECT_NEAR(f.voice(0).step, c.step, 2e-6) << c.rate << " " << int{c.note};
  }
}

TEST(SamplePlayer, VolumeByteSetsTheVoiceGain) {
  const std::vector<int16_t> pcm(16, 16384);
  struct Case {
    uint8_t volume;
    float gain;
  } cases[] = {{0, 1.0f}, {128, 1.0f}, {64, 0.5f}, {255, 1.9921875f}, {32, 0.25f}};
  for (const Case& c : cases) {
    Fixture f({pcmEntry(0, pcm, 44100)}, {{65, 0, c.volume, 0, 0}});
    f.sampler->tick();
    EXPECT_EQ(f.voice(0).gain, c.gain);
    const std::vector<float> block = f.render(4);
    EXPECT_EQ(f.returned, 1);
    const float expected = toFloat(static_cast<double>(toFloat(16384 / 32767.0)) * c.gain);
    for (float v : block) EXPECT_EQ(v, expected) << int{c.volume};
  }
}

TEST(SamplePlayer, StartOffsetAndStartDelayCommands) {
  struct Case {
    uint8_t command, value;
    float position;
    int32_t delay;
  } cases[] = {{9, 128, 2570.0f, 0}, {9, 255, 0.0f, 0},   {9, 16, 321.0f, 0}, {237, 14, 0.0f, 3570},
               {237, 255, 0.0f, 0},  {255, 100, 0.0f, 0}, {5, 100, 0.0f, 0}};
  for (const Case& c : cases) {
    Fixture f({pcmEntry(0, ramp(5120, 1, 1), 44100)}, {{65, 0, 0, c.command, c.value}});
    f.sampler->tick();
    EXPECT_EQ(f.voice(0).position, c.position) << int{c.command} << " " << int{c.value};
    EXPECT_EQ(f.voice(0).delay, c.delay) << int{c.command} << " " << int{c.value};
  }

  // The delayed voice stays silent for 3570 rendered frames, then starts at sample 0.
  Fixture f({pcmEntry(0, ramp(5120, 1000, 1), 44100)}, {{65, 0, 0, 237, 14}});
  f.sampler->tick();
  const std::vector<float> block = f.render(3572);
  EXPECT_EQ(f.returned, 1);
  for (int i = 0; i < 2 * 3570; ++i) ASSERT_EQ(block[static_cast<size_t>(i)], 0.0f) << i;
  EXPECT_EQ(block[2 * 3570], toFloat(1000 / 32767.0));
  EXPECT_EQ(block[2 * 3571 + 1], toFloat(1001 / 32767.0));
}

TEST(SamplePlayer, InterpolatesBetweenNeighboursAndEndsPastTheLastSample) {
  // Step 0.25: frame k reads position k / 4. 12 samples: the voice ends at the
  // frame whose new position exceeds 12, and the frames after get nothing.
  const std::vector<int16_t> s = {0, 3000, -2000, 7000, 100, -30000, 32767, 5, 6, 7, 1000, -1000};
  Fixture f({pcmEntry(0, s, 11025)}, {{65, 0, 0, 0, 0}});
  f.sampler->tick();
  const std::vector<float> block = f.render(60);
  for (int k = 0; k <= 48; ++k) {
    const float position = toFloat(k * 0.25);
    const float expected = k == 48 ? 0.0f : expectedFrame(s, position, 1.0f);  // position 12 reads index 12 as 0
    EXPECT_EQ(block[2 * static_cast<size_t>(k)], expected) << k;
    EXPECT_EQ(block[2 * static_cast<size_t>(k) + 1], expected) << k;
  }
  // Position 10.25: s[10] + (s[11] - s[10]) x 0.25; at 11.5 the neighbour is the last sample itself.
  EXPECT_NEAR(block[2 * 41], (1000 + (-1000 - 1000) * 0.25) / 32767.0, 1e-7);
  EXPECT_EQ(block[2 * 46], toFloat(-1000 / 32767.0));
  for (size_t i = 2 * 49; i < block.size(); ++i) EXPECT_EQ(block[i], 0.0f) << i;  // cleared, nothing added
  EXPECT_EQ(f.voice(0).active, 0);
  EXPECT_EQ(f.sampler->wasSounding[0], 0);
}

TEST(SamplePlayer, InvalidOrEmptySlotsStopAtOnceButCountAsSound) {
  // Entry 1 names slot 12, which does not exist: it is not stored anywhere.
  Fixture f({pcmEntry(0, ramp(100), 44100), pcmEntry(12, ramp(100), 22050)},
            {{65, 10, 0, 9, 128, 65, 3, 0, 0, 0, 65, 12, 0, 0, 0}}, 3);
  EXPECT_EQ(f.sampler->sampleCount, 2);
  for (int s = 1; s < kSamplerSlots; ++s) EXPECT_FALSE(f.sampler->slots[s].hasPcm) << s;
  // Three channels: slot 10, empty slot 3, slot 12.
  f.sampler->tick();
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(f.voice(2 * m).active, 1);
    EXPECT_EQ(f.voice(2 * m).step, 0.0f) << m;  // no rate
    EXPECT_EQ(f.voice(2 * m).position, 0.0f) << m;  // sample count 0 for the offset
  }
  const std::vector<float> block = f.render(8);
  EXPECT_EQ(f.returned, 1);
  for (float v : block) EXPECT_EQ(v, 0.0f);
  for (int m = 0; m < 3; ++m) EXPECT_EQ(f.voice(2 * m).active, 0);
  f.render(8);
  EXPECT_EQ(f.returned, 0);
}

TEST(SamplePlayer, FailedOrMissingDecodeLeavesAnEmptySlotThatPlaysSilence) {
  auto failing = [](const uint8_t*, const uint8_t*, size_t, int16_t*, size_t) -> size_t { return 0; };
  Fixture f({pcmEntry(0, ramp(100), 44100)}, {{65, 0, 0, 0, 0}}, 1, failing);
  EXPECT_TRUE(f.sampler->slots[0].hasPcm);
  EXPECT_EQ(f.sampler->slots[0].length, 0u);
  f.sampler->tick();
  const std::vector<float> block = f.render(4);
  EXPECT_EQ(f.returned, 1);
  for (float v : block) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(f.voice(0).active, 0);  // it read zeros once and passed its sample count of 0

  Fixture none({pcmEntry(0, ramp(100), 44100)}, {{65, 0, 0, 0, 0}}, 1, nullptr);
  EXPECT_EQ(none.sampler->slots[0].length, 0u);
}

TEST(SamplePlayer, ChannelCountZeroClearsAndReturnsZeroAndLargeCountsAreClamped) {
  Fixture empty({}, {{}}, 0);
  empty.sampler->tick();
  const std::vector<float> block = empty.render(16);
  EXPECT_EQ(empty.returned, 0);
  for (float v : block) EXPECT_EQ(v, 0.0f);

  Row row(5 * 12, 0);
  row[5 * 9] = 65;   // channel 9, the last one used
  row[5 * 11] = 65;  // channel 11 lies beyond the ten
  Fixture wide({pcmEntry(0, ramp(100), 44100)}, {row}, 12);
  EXPECT_EQ(wide.sampler->channelCount, 10);
  wide.sampler->tick();
  EXPECT_EQ(wide.voice(18).active, 1);
  wide.render(4);
  EXPECT_EQ(wide.returned, 1);
}

// A GSM fixture encoded here with the codec's own encoder in its 65-byte
// block mode (the first frame of a block takes 32 bytes when encoding).
std::vector<uint8_t> encodeGsm(const std::vector<int16_t>& pcm) {
  gsm encoder = gsm_create();
  int wav49 = 1;
  gsm_option(encoder, GSM_OPT_WAV49, &wav49);
  std::vector<uint8_t> out(pcm.size() / 320 * 65);
  std::vector<int16_t> in = pcm;
  for (size_t b = 0; b < pcm.size() / 320; ++b) {
    gsm_encode(encoder, in.data() + 320 * b, out.data() + 65 * b);
    gsm_encode(encoder, in.data() + 320 * b + 160, out.data() + 65 * b + 32);
  }
  gsm_destroy(encoder);
  return out;
}

TEST(SamplePlayer, GsmSampleDecodesAtLoadAndPlaysAtItsRate) {
  std::vector<int16_t> tone(1280);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI * 441 / 22050));
  const std::vector<uint8_t> compressed = encodeGsm(tone);
  test::ImageBuilder b(118, 4, 4);
  std::vector<uint8_t> extra = {1};
  const std::vector<uint8_t> e = entry(0, compressed, 2560, 22050);
  extra.insert(extra.end(), e.begin(), e.end());
  b.add({.kind = 18, .rows = {{65, 0, 0, 0, 0}}, .voices = 1, .extra = extra});
  b.send(1, 0, 255);
  const std::vector<uint8_t> image = b.build();
  Engine engine;
  LoadOptions options;
  options.decodeSample = decodeGsmSample;
  ASSERT_TRUE(engine.load(image, options, nullptr));
  auto* sampler = static_cast<CompressedSampler*>(engine.device(1));
  ASSERT_NE(sampler, nullptr);
  const SampleSlot& slot = sampler->slots[0];
  ASSERT_EQ(slot.length, 2560u);
  ASSERT_EQ(slot.compressedLength, 260u);
  double error = 0, energy = 0;
  for (size_t i = 160; i < tone.size(); ++i) {
    error += std::pow(slot.pcm[i] - tone[i], 2);
    energy += std::pow(tone[i], 2);
  }
  EXPECT_GT(10 * std::log10(energy / error), 10.0);  // the codec is lossy, but the tone is there

  engine.startRow();
  std::vector<float> out(2 * 100);
  engine.mixBlock(out.data(), 100);
  EXPECT_EQ(sampler->voiceTable[0].position, 50.0f);  // 22 050 Hz at note 65: half a sample per frame
  EXPECT_EQ(out[2 * 10], toFloat(static_cast<double>(toFloat(slot.pcm[5] / 32767.0))));
}

// The volume column's value is the gain a note takes from its byte, in dB:
// byte / 128, with 0 meaning 128. The other columns are used as they stand.
TEST(SamplePlayer, VolumeColumnGivesTheNotesGain) {
  const ColumnInfo& volume = kSamplePlayerKind.perChannel[2];
  ASSERT_NE(volume.value, nullptr);
  const struct {
    uint8_t byte;
    double db;
  } cases[] = {{0, 0.0}, {128, 0.0}, {64, 20 * std::log10(0.5)}, {1, 20 * std::log10(1 / 128.0)},
               {255, 20 * std::log10(255 / 128.0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.byte});
    EXPECT_NEAR(volume.value(c.byte), c.db, 1e-6);
    Fixture f({}, {{0x41, 0, c.byte, 0, 0}});
    f.sampler->tick();
    EXPECT_NEAR(20 * std::log10(static_cast<double>(f.voice(0).gain)), volume.value(c.byte), 1e-12);
  }
  for (int k : {1, 3, 4}) EXPECT_EQ(kSamplePlayerKind.perChannel[static_cast<size_t>(k)].value, nullptr);
}

}  // namespace
}  // namespace qm
