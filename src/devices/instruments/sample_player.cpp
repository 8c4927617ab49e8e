// Kind 18: compressed sample player.
#include "devices/instruments/sample_player.h"

#include <algorithm>
#include <cstring>

#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {
// Note 65 plays at the sample's own rate, because step = freq[note] / freq[65] x rate /
// kSampleRateD. A sample recorded at half the output rate therefore steps 0.5 frames per output
// frame at note 65.
constexpr int kUnityNote = 65;
// A note byte of 255 stops the channel's sounding voices.
constexpr uint8_t kStop = 255;
// A 255 in either the command byte or its value cancels the command.
constexpr uint8_t kNoCommand = 255;
constexpr uint8_t kStartOffset = 9;
constexpr uint8_t kStartDelay = 237;
// A start-delay value v holds the voice silent for v x 255 frames, so value 4 gives 1020 frames.
constexpr int32_t kDelayFramesPerStep = 255;
constexpr uint8_t kUnityVolume = 128;
constexpr double kVolumeUnit = 0.0078125;  // 1/128

// A volume byte of 0 plays at unity.
uint8_t noteVolume(uint8_t volume) { return volume == 0 ? kUnityVolume : volume; }
// Byte 64 gives a gain of 0.5, byte 255 about 1.99, and byte 0 the unity gain of 128.
float volumeGain(uint8_t volume) { return toFloat(noteVolume(volume) * kVolumeUnit); }
}  // namespace

// The rate is the 32-bit word at byte 4 of the slot's format bytes.
uint32_t SampleSlot::sampleRate() const { return readU32(format + 4); }

// Rows start right after the sample-entry block. Every entry is decoded here, so all slots are
// ready before the first tick.
CompressedSampler::CompressedSampler(const DeviceInit& init) : frequencies(buildNoteFrequencyTable()) {
  const SampleEntries block = readSampleEntries({init.data, init.size});
  sampleCount = block.count;
  // Without a context there is no decoder, and every slot ends with a decoded length of 0.
  const SampleDecoder decoder = init.context ? init.context->decodeSample : nullptr;
  for (const SampleEntryRecord& entry : block.entries) {
    // Only the ten slots exist: an entry naming another slot is skipped.
    if (entry.slot >= kSamplerSlots) continue;
    SampleSlot& slot = slots[entry.slot];
    slot.compressedLength = entry.dataLength;
    slot.length = entry.decodedLength;
    std::memcpy(slot.format, entry.format.data(), kSampleFormatBytes);
    // The compressed bytes are copied only when the buffer was allocated and there is data to
    // copy.
    if (slot.compressed.allocate(entry.dataLength) && entry.dataLength > 0)
      std::memcpy(slot.compressed.data(), entry.data.data(), entry.dataLength);
    decodeSample(slot, decoder);
  }
  // copyRows gets 5 bytes per voice of the init and 5 per clamped channel, one byte for each
  // channel column.
  channelCount = std::clamp(init.voices, 0, kMaxChannels);
  copyRows(init.data + block.end, init.rowCount, 5 * init.voices, 5 * channelCount);
}

// slot.length holds the entry's decoded length on entry and is cleared first. Any early return
// therefore leaves length 0, possibly with a present, zero-filled buffer (hasPcm set).
void CompressedSampler::decodeSample(SampleSlot& slot, SampleDecoder decoder) {
  const uint32_t decodedBytes = slot.length;
  // A buffer of 2 x N bytes, zero-filled; N = 0 gives an empty but present one.
  slot.hasPcm = slot.pcm.allocate(decodedBytes);
  slot.length = 0;
  if (!decoder || !slot.hasPcm || decodedBytes == 0) return;
  const size_t capacity = 2 * static_cast<size_t>(decodedBytes);
  const size_t written =
      decoder(slot.format, slot.compressed.data(), slot.compressedLength, slot.pcm.data(), capacity);
  // The decoder's reported count is capped at the capacity it was given.
  slot.length = static_cast<uint32_t>(std::min(written, capacity));
}

// The row is copied into rowCopy, which is saved state. Channel m owns voices 2m and 2m+1. A note
// goes to 2m when that voice is not sounding, otherwise to 2m+1, cutting off whatever 2m+1 was
// playing.
void CompressedSampler::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  std::memcpy(rowCopy, row, 5 * static_cast<size_t>(channelCount));
  for (int m = 0; m < channelCount; ++m) {
    const uint8_t* bytes = rowCopy[m];
    const uint8_t note = bytes[0];
    if (note == 0) continue;
    // A stop touches only voices marked as sounding. It stores the row's volume raw, without the
    // rule that 0 means unity, and leaves wasSounding for render to clear.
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
      // The mark is set here so the new voice plays on the next render. From then on, render keeps
      // the mark equal to the voice's active flag.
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
  v.volume = noteVolume(bytes[2]);
  v.command = bytes[3];
  v.commandValue = bytes[4];
  v.delay = 0;
  v.slot = bytes[1];
  // A slot byte past the ten slots takes a sample count and a rate of 0.
  const SampleSlot* slot = v.slot < kSamplerSlots ? &slots[v.slot] : nullptr;
  const uint32_t count = slot ? slot->sampleCount() : 0;
  const uint32_t rate = slot ? slot->sampleRate() : 0;
  // A command applies only when both bytes differ from 255.
  if (v.command != kNoCommand && v.commandValue != kNoCommand) {
    if (v.command == kStartOffset)
      v.position = toFloat(static_cast<double>(count * v.commandValue / 255u));  // 32-bit, truncating
    else if (v.command == kStartDelay)
      v.delay = v.commandValue * kDelayFramesPerStep;
  }
  v.step = toFloat(static_cast<double>(frequencies[note]) / static_cast<double>(frequencies[kUnityNote]) *
                   (static_cast<double>(rate) / kSampleRateD));
  v.active = 1;
  // v.volume has already gone through noteVolume, so 0 never reaches this gain.
  v.gain = volumeGain(v.volume);
}

// The block is cleared and each voice is added into it. A voice plays only when it is both active
// and marked sounding. Its mark then mirrors active, so a voice that finished in this block is
// free for the next tick's note.
int CompressedSampler::render(float* buffer, int frames) {
  std::memset(buffer, 0, 2 * static_cast<size_t>(frames) * sizeof(float));
  int produced = 0;
  for (int k = 0; k < 2 * channelCount; ++k) {
    SamplerVoice& v = voiceTable[k];
    if (v.active && wasSounding[k]) {
      renderVoice(v, buffer, frames);
      // This is set for any voice that was rendered, even one that spent the whole block in its
      // delay.
      produced = 1;
    }
    wasSounding[k] = v.active;
  }
  return produced;
}

void CompressedSampler::renderVoice(SamplerVoice& v, float* buffer, int frames) {
  // A slot number past the last slot, or a slot without a buffer, ends the voice at once.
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
  for (int f = 0; f < frames; ++f) {
    // Delay frames write nothing and do not move the position, but they still count against this
    // block.
    if (v.delay > 0) {
      --v.delay;
      continue;
    }
    // This interpolates linearly between sample i and the next one, clamped to the last sample.
    // Position 2.25 gives 0.75 x s[2] + 0.25 x s[3].
    const int32_t i = floorD(v.position);
    const int64_t j = std::min<int64_t>(static_cast<int64_t>(i) + 1, count - 1);
    // Samples are scaled by 1/32767, so -32768 lands just below -1.
    const float a = toFloat(sampleAt(i) / 32767.0);
    const float b = toFloat(sampleAt(j) / 32767.0);
    const float frac = toFloat(static_cast<double>(v.position) - i);
    const float x = toFloat(a + (static_cast<double>(b) - a) * frac);
    const float out = toFloat(static_cast<double>(x) * v.gain);
    buffer[2 * f] = toFloat(static_cast<double>(buffer[2 * f]) + out);
    buffer[2 * f + 1] = toFloat(static_cast<double>(buffer[2 * f + 1]) + out);
    v.position = toFloat(static_cast<double>(v.position) + v.step);
    // The voice ends only once the position passes count, not when it reaches count. The rest of
    // the block keeps whatever the other voices added.
    if (static_cast<double>(v.position) > static_cast<double>(count)) {
      v.active = 0;
      break;
    }
  }
}

// The call order is the saved layout. Sample slots are not saved, since the constructor rebuilds
// them from the init data.
template <typename S, typename Self>
void CompressedSampler::state(S& s, Self& d) {
  s.value(d.rowCopy);
  s.value(d.channelCount);
  s.value(d.voiceTable);
  s.value(d.wasSounding);
}
bool CompressedSampler::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool CompressedSampler::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeSamplePlayer(const DeviceInit& init) { return std::make_unique<CompressedSampler>(init); }

namespace {
// Byte 64 gives a gain of 0.5, about -6 dB, and byte 0 shows unity.
double volumeDb(uint8_t b) { return gainToDb(volumeGain(b)); }

// Every byte is taken as it stands on every row (255 does not keep), and
// only a row with a note reads the other four. The defaults are what an
// unwritten column holds: slot 0 at unity volume without a command.
constexpr ColumnInfo kChannelColumns[] = {
    {"note",
     "note of this channel: 1 to 254 plays the slot's sample on one of the channel's two voices, C-4 (0x41) at "
     "its recorded pitch, each semitone 2^(1/12) faster (A-4, 0x4A, plays it 9 semitones up); off (255) stops "
     "the channel at once; 0 nothing, whatever the other bytes hold",
     ColumnRole::Note, Unit::None, nullptr, 0},
    {"slot", "sample to play: 0 to 9, the device's samples in order; an empty slot or a byte above 9 plays nothing",
     ColumnRole::Raw, Unit::None, nullptr, 0},
    {"volume",
     "volume of the note, byte / 128: 128 unity, 64 -6 dB, 255 almost twice (+6 dB); 0 means 128; not kept from "
     "row to row",
     ColumnRole::Raw, Unit::Db, volumeDb, 0},
    {"command",
     "9 starts the sample part-way in, at value / 255 of its length; 237 starts it after value x 255 frames of "
     "silence (5.8 ms steps, up to 1.47 s); any other byte does nothing",
     ColumnRole::Raw, Unit::None, nullptr, 0},
    {"value",
     "the command's amount: for 9 the start point in 255ths of the sample (128 about the middle), for 237 the "
     "delay in steps of 255 frames (5.8 ms); 255 cancels the command",
     ColumnRole::Raw, Unit::None, nullptr, 0},
};
}  // namespace

// There are five per-channel columns, one for each byte tick reads per channel.
const KindDescriptor kSamplePlayerKind{
    .kind = 18,
    .name = "sample-player",
    .summary = "Tracker-style sampler of the song's own GSM-compressed samples: per channel a note, a sample "
               "slot, a volume and a start-offset or start-delay command; up to 10 channels",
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
