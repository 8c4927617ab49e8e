// Kind 18: compressed sample player.
#include "devices/instruments/sample_player.h"

#include <algorithm>
#include <cstring>

#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
constexpr int kUnityNote = 65;
constexpr uint8_t kStop = 255;
constexpr uint8_t kNoCommand = 255;
constexpr uint8_t kStartOffset = 9;
constexpr uint8_t kStartDelay = 237;
constexpr double kVolumeUnit = 0.0078125;  // 1/128
}  // namespace

uint32_t SampleSlot::sampleRate() const { return readU32(format + 4); }

CompressedSampler::CompressedSampler(const DeviceInit& init) : frequencies(buildNoteFrequencyTable()) {
  const SampleEntries block = readSampleEntries({init.data, init.size});
  sampleCount = block.count;
  const SampleDecoder decoder = init.context ? init.context->decodeSample : nullptr;
  for (const SampleEntryRecord& entry : block.entries) {
    // Only the ten slots exist: an entry naming another slot is skipped.
    if (entry.slot >= kSamplerSlots) continue;
    SampleSlot& slot = slots[entry.slot];
    slot.compressedLength = entry.dataLength;
    slot.length = entry.decodedLength;
    std::memcpy(slot.format, entry.format.data(), kSampleFormatBytes);
    if (slot.compressed.allocate(entry.dataLength) && entry.dataLength > 0)
      std::memcpy(slot.compressed.data(), entry.data.data(), entry.dataLength);
    decodeSample(slot, decoder);
  }
  channelCount = std::clamp(init.voices, 0, kSamplerChannels);
  copyRows(init.data + block.end, init.rowCount, 5 * init.voices, 5 * channelCount);
}

void CompressedSampler::decodeSample(SampleSlot& slot, SampleDecoder decoder) {
  const uint32_t decodedBytes = slot.length;
  // A buffer of 2 x N bytes, zero-filled; N = 0 gives an empty but present one.
  slot.hasPcm = slot.pcm.allocate(decodedBytes);
  slot.length = 0;
  if (!decoder || !slot.hasPcm || decodedBytes == 0) return;
  const size_t capacity = 2 * static_cast<size_t>(decodedBytes);
  const size_t written =
      decoder(slot.format, slot.compressed.data(), slot.compressedLength, slot.pcm.data(), capacity);
  slot.length = static_cast<uint32_t>(std::min(written, capacity));
}

void CompressedSampler::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  std::memcpy(rowCopy, row, 5 * static_cast<size_t>(channelCount));
  for (int m = 0; m < channelCount; ++m) {
    const uint8_t* bytes = rowCopy[m];
    const uint8_t note = bytes[0];
    if (note == 0) continue;
    if (note == kStop) {
      for (int k = 2 * m; k <= 2 * m + 1; ++k) {
        if (!wasSounding[k]) continue;
        SamplerVoice& v = voiceTable[k];
        v.active = 0;
        v.position = 0;
        v.volume = bytes[2];
        v.command = bytes[3];
        v.commandValue = bytes[4];
      }
    } else if (!wasSounding[2 * m]) {
      startNote(voiceTable[2 * m], bytes);
      wasSounding[2 * m] = 1;
    } else {
      startNote(voiceTable[2 * m + 1], bytes);
      wasSounding[2 * m + 1] = 1;
    }
  }
}

void CompressedSampler::startNote(SamplerVoice& v, const uint8_t* bytes) {
  const uint8_t note = bytes[0];
  v.position = 0;
  v.volume = bytes[2];
  v.command = bytes[3];
  v.commandValue = bytes[4];
  v.delay = 0;
  v.slot = bytes[1];
  if (v.volume == 0) v.volume = 128;
  // A slot byte past the ten slots takes a sample count and a rate of 0.
  const SampleSlot* slot = v.slot < kSamplerSlots ? &slots[v.slot] : nullptr;
  const uint32_t count = slot ? slot->sampleCount() : 0;
  const uint32_t rate = slot ? slot->sampleRate() : 0;
  if (v.command != kNoCommand && v.commandValue != kNoCommand) {
    if (v.command == kStartOffset)
      v.position = toFloat(static_cast<double>(count * v.commandValue / 255u));  // 32-bit, truncating
    else if (v.command == kStartDelay)
      v.delay = v.commandValue * 255;
  }
  v.step = toFloat(static_cast<double>(frequencies[note]) / static_cast<double>(frequencies[kUnityNote]) *
                   (static_cast<double>(rate) / 44100.0));
  v.active = 1;
  v.gain = toFloat(v.volume * kVolumeUnit);
}

int CompressedSampler::render(float* buffer, int frames, float gain) {
  std::memset(buffer, 0, 2 * static_cast<size_t>(frames) * sizeof(float));
  int produced = 0;
  for (int k = 0; k < 2 * channelCount; ++k) {
    SamplerVoice& v = voiceTable[k];
    if (v.active && wasSounding[k]) {
      renderVoice(v, buffer, frames, gain);
      produced = 1;
    }
    wasSounding[k] = v.active;
  }
  return produced;
}

void CompressedSampler::renderVoice(SamplerVoice& v, float* buffer, int frames, float g) {
  if (v.slot >= kSamplerSlots || !slots[v.slot].hasPcm) {
    v.active = 0;
    return;
  }
  const SampleSlot& slot = slots[v.slot];
  const int64_t count = slot.sampleCount();
  const int16_t* samples = slot.pcm.data();
  // Outside the decoded samples (j = -1 on an empty slot, index count at the
  // very end) a read gives the buffer's zero fill.
  auto sampleAt = [&](int64_t i) { return i >= 0 && i < count ? static_cast<double>(samples[i]) : 0.0; };
  const double gain = g;
  for (int f = 0; f < frames; ++f) {
    if (v.delay > 0) {
      --v.delay;
      continue;
    }
    const int32_t i = floorD(v.position);
    const int64_t j = std::min<int64_t>(static_cast<int64_t>(i) + 1, count - 1);
    const float a = toFloat(gain * sampleAt(i) / 32767.0);
    const float b = toFloat(gain * sampleAt(j) / 32767.0);
    const float frac = toFloat(static_cast<double>(v.position) - i);
    const float x = toFloat(a + (static_cast<double>(b) - a) * frac);
    const float out = toFloat(static_cast<double>(x) * v.gain);
    buffer[2 * f] = toFloat(static_cast<double>(buffer[2 * f]) + out);
    buffer[2 * f + 1] = toFloat(static_cast<double>(buffer[2 * f + 1]) + out);
    v.position = toFloat(static_cast<double>(v.position) + v.step);
    if (static_cast<double>(v.position) > static_cast<double>(count)) {
      v.active = 0;
      break;
    }
  }
}

std::unique_ptr<Device> makeSamplePlayer(const DeviceInit& init) { return std::make_unique<CompressedSampler>(init); }

namespace {
constexpr ColumnInfo kChannelColumns[] = {
    {"note", "", ColumnRole::Note, Unit::None, nullptr, 0},
    {"slot", "", ColumnRole::Raw, Unit::None, nullptr, 0},
    {"volume", "", ColumnRole::Raw, Unit::None, nullptr, 0},
    {"command", "", ColumnRole::Raw, Unit::None, nullptr, 0},
    {"value", "", ColumnRole::Raw, Unit::None, nullptr, 0},
};
}  // namespace

const KindDescriptor kSamplePlayerKind{
    .kind = 18,
    .name = "sample-player",
    .summary = "Plays the compressed samples stored in the song, one note column per channel",
    .role = KindRole::Instrument,
    .gate = Gate::Window,
    .fixedColumns = 0,
    .perChannelColumns = 5,
    .readsVoices = true,
    .rowsHoldAllChannels = false,
    .fixed = {},
    .perChannel = kChannelColumns,
    .extraBlock = ExtraBlock::SampleEntries,
    .make = makeSamplePlayer,
    .sampleSlots = kSamplerSlots,
    .slotColumn = "slot",
};

}  // namespace qm
