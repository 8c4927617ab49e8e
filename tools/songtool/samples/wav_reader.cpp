// WAV reading for the sample player's samples.
#include "songtool/samples/wav_reader.h"

#include <cmath>
#include <cstring>

#include "engine/song_image.h"

namespace qm::song {

namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
constexpr uint32_t kExtensibleFormatBytes = 40;
// The sub-format GUID of WAVE_FORMAT_EXTENSIBLE is the plain format tag in
// its first two bytes followed by these 14.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint16_t kMaxChannels = 256;
// The sampler chunk: a 36-byte header (the unity note at 12, the loop count
// at 28), then 24 bytes per loop (start at 8, end at 12).
constexpr uint32_t kSamplerHeaderBytes = 36;
constexpr uint32_t kSamplerLoopBytes = 24;
constexpr uint32_t kMaxKey = 127;

// Reads what the sampler chunk says, or why it cannot be taken.
std::string readSampler(const uint8_t* body, uint32_t length, size_t frames, WavSound* sound) {
  if (length < kSamplerHeaderBytes) return "shorter than " + std::to_string(kSamplerHeaderBytes) + " bytes";
  const uint32_t note = readU32(body + 12);
  if (note > kMaxKey) return "unity note " + std::to_string(note) + " (0 to 127)";
  const uint32_t loops = readU32(body + 28);
  if (loops > (length - kSamplerHeaderBytes) / kSamplerLoopBytes)
    return std::to_string(loops) + " loops counted in " + std::to_string(length) + " bytes";
  std::optional<WavLoop> loop;
  if (loops > 0) {
    const uint8_t* first = body + kSamplerHeaderBytes;
    loop = WavLoop{readU32(first + 8), readU32(first + 12)};
    if (loop->start > loop->end || loop->end >= frames)
      return "loop " + std::to_string(loop->start) + ".." + std::to_string(loop->end) + " outside the " +
             std::to_string(frames) + " frames of data";
  }
  sound->unityNote = static_cast<int>(note);
  sound->loop = loop;
  return "";
}

int32_t readSigned(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  const int shift = 32 - 8 * bytes;  // sign-extend from the top stored bit
  return static_cast<int32_t>(v << shift) >> shift;
}

// One stored sample on the 16-bit scale.
double sampleValue(const uint8_t* p, uint16_t bits, bool floating) {
  if (floating) {
    double v = 0;
    if (bits == 32) {
      float f;
      std::memcpy(&f, p, sizeof f);
      v = f;
    } else {
      std::memcpy(&v, p, sizeof v);
    }
    return std::isfinite(v) ? v * 32768.0 : 0.0;
  }
  switch (bits) {
    case 8:
      return (static_cast<int>(p[0]) - 128) * 256.0;  // 8-bit WAV samples are unsigned
    case 16:
      return readSigned(p, 2);
    case 24:
      return readSigned(p, 3) / 256.0;
    default:
      return readSigned(p, 4) / 65536.0;
  }
}

}  // namespace

std::string WavSound::describe() const {
  const std::string layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
  return std::to_string(sampleRate) + " Hz " + layout + " " + std::to_string(bits) + "-bit" +
         (floating ? " float" : "");
}

bool readWav(std::span<const uint8_t> file, WavSound* sound, std::string* error) {
  const uint8_t* p = file.data();
  const size_t size = file.size();
  if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) {
    *error = "not a RIFF WAVE file";
    return false;
  }
  bool haveFormat = false, haveData = false;
  uint16_t blockAlign = 0;
  size_t frames = 0;
  std::optional<size_t> sampler;
  uint32_t samplerLength = 0;
  size_t at = 12;
  while (at + 8 <= size) {
    const uint32_t length = readU32(p + at + 4);
    const size_t body = at + 8;
    // Past the data only a sampler chunk is wanted: a damaged tail loses it
    // but not the sound.
    if (haveData && length > size - body) {
      if (std::memcmp(p + at, "smpl", 4) == 0) {
        sampler.reset();
        sound->samplerProblem = "sampler chunk ignored: it runs past the end of the file";
      }
      break;
    }
    if (length > size - body) {
      *error = "chunk '" + std::string(reinterpret_cast<const char*>(p + at), 4) + "' runs past the end of the file";
      return false;
    }
    if (std::memcmp(p + at, "smpl", 4) == 0) {
      sampler = body;
      samplerLength = length;
    } else if (haveData) {
      // The first data chunk is the sound: a later format or data chunk is not read.
    } else if (std::memcmp(p + at, "fmt ", 4) == 0) {
      if (length < 16) {
        *error = "format chunk shorter than 16 bytes";
        return false;
      }
      uint16_t tag = readU16(p + body);
      sound->channels = readU16(p + body + 2);
      sound->sampleRate = readU32(p + body + 4);
      blockAlign = readU16(p + body + 12);
      sound->bits = readU16(p + body + 14);
      if (tag == kTagExtensible) {
        if (length < kExtensibleFormatBytes || std::memcmp(p + body + 26, kGuidTail, sizeof kGuidTail) != 0) {
          *error = "extensible format chunk without a PCM or float sub-format";
          return false;
        }
        tag = readU16(p + body + 24);
      }
      sound->floating = tag == kTagFloat;
      const bool pcmBits = sound->bits == 8 || sound->bits == 16 || sound->bits == 24 || sound->bits == 32;
      const bool floatBits = sound->bits == 32 || sound->bits == 64;
      if (!(tag == kTagPcm && pcmBits) && !(tag == kTagFloat && floatBits)) {
        *error = "neither 8, 16, 24 or 32-bit PCM nor 32 or 64-bit float (format tag " + std::to_string(tag) + ", " +
                 std::to_string(sound->bits) + " bits)";
        return false;
      }
      if (sound->channels == 0 || sound->channels > kMaxChannels) {
        *error = std::to_string(sound->channels) + " channels (1 to " + std::to_string(kMaxChannels) + " are read)";
        return false;
      }
      if (blockAlign != sound->channels * (sound->bits / 8)) {
        *error = "block align " + std::to_string(blockAlign) + " does not fit " + std::to_string(sound->channels) +
                 " channels of " + std::to_string(sound->bits) + " bits";
        return false;
      }
      if (sound->sampleRate < kWavMinRate || sound->sampleRate > kWavMaxRate) {
        *error = "sample rate " + std::to_string(sound->sampleRate) + " Hz (" + std::to_string(kWavMinRate) + " to " +
                 std::to_string(kWavMaxRate) + " Hz are read)";
        return false;
      }
      haveFormat = true;
    } else if (std::memcmp(p + at, "data", 4) == 0) {
      if (!haveFormat) {
        *error = "data chunk before the format chunk";
        return false;
      }
      // A trailing part of a frame (a cut-off file) is left out.
      frames = length / blockAlign;
      const int bytes = sound->bits / 8;
      sound->mono.resize(frames);
      for (size_t f = 0; f < frames; ++f) {
        const uint8_t* frame = p + body + f * blockAlign;
        double sum = 0;
        for (int c = 0; c < sound->channels; ++c) sum += sampleValue(frame + c * bytes, sound->bits, sound->floating);
        sound->mono[f] = sound->channels == 1 ? sum : sum / sound->channels;
      }
      haveData = true;
    }
    at = body + length + (length & 1);
  }
  if (!haveData) {
    *error = haveFormat ? "no data chunk" : "no format chunk";
    return false;
  }
  // The loop is checked against the data, which may come before or after it.
  if (sampler) {
    const std::string problem = readSampler(p + *sampler, samplerLength, frames, sound);
    if (!problem.empty()) sound->samplerProblem = "sampler chunk ignored: " + problem;
  }
  return true;
}

}  // namespace qm::song
