// Kind 18: the compressed sample player, a small tracker-style sampler of
// GSM-compressed samples decoded once at load.
#pragma once

#include <cstdint>

#include "dsp/note_table.h"
#include "engine/device.h"

namespace qm {

constexpr int kSamplerVoices = 2 * kMaxChannels;
constexpr int kSamplerSlots = 10;
constexpr int kSampleFormatBytes = 20;

struct SampleSlot {
  SharedArray<int16_t> pcm;
  bool hasPcm = false;  // an entry filled the slot and its buffer exists (it may hold 0 samples)
  SharedArray<uint8_t> compressed;
  uint32_t length = 0;  // decoded bytes
  uint32_t compressedLength = 0;
  uint8_t format[kSampleFormatBytes] = {};

  uint32_t sampleCount() const { return length >> 1; }
  uint32_t sampleRate() const;
};

struct SamplerVoice {
  int32_t active = 0;
  int32_t delay = 0;
  uint8_t slot = 0;
  uint8_t volume = 0;
  uint8_t command = 0;
  uint8_t commandValue = 0;
  float position = 0;
  float step = 0;
  float gain = 0;
};

class CompressedSampler : public Device {
 public:
  explicit CompressedSampler(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  uint8_t rowCopy[kMaxChannels][5] = {};
  int32_t channelCount = 0;
  SamplerVoice voiceTable[kSamplerVoices];
  int32_t wasSounding[kSamplerVoices] = {};
  NoteFrequencyTable frequencies;
  SampleSlot slots[kSamplerSlots];
  int32_t sampleCount = 0;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
  void startNote(SamplerVoice& voice, const uint8_t* bytes);
  void renderVoice(SamplerVoice& voice, float* buffer, int frames);
  void decodeSample(SampleSlot& slot, SampleDecoder decoder);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kSamplePlayerKind;
std::unique_ptr<Device> makeSamplePlayer(const DeviceInit& init);

}  // namespace qm
