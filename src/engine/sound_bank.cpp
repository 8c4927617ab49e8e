/*
 * Reads a RIFF 'DLS ' sound bank from a byte span into BankWave records. forEachChunk is the only
 * chunk walker, and it checks bounds. parseSoundBank runs it over the form, parseWave runs it over
 * each 'wave' list inside the 'wvpl' pool, and a nested walk reads each INFO name, so every read
 * lies inside a chunk already checked to fit its parent. Errors carry the byte offset where they
 * were found, through at(). After the walk, the pool table's cues renumber and sort the waves when
 * they match the waves one to one, and findBankWave looks waves up by name or by that number.
 */
#include "engine/sound_bank.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/song_image.h"

namespace qm {

namespace {

bool isId(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// Turns the four id bytes into text for messages; any byte outside printable ASCII becomes '?', so
// a damaged id cannot put control characters into an error.
std::string idText(const uint8_t* p) {
  std::string s(reinterpret_cast<const char*>(p), 4);
  for (char& c : s)
    if (c < 0x20 || c > 0x7E) c = '?';
  return s;
}

std::string at(size_t offset, const std::string& message) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "byte %zu: ", offset);
  return prefix + message;
}

// One chunk as forEachChunk found it: dataOffset is eight bytes past offset, after the 4-byte id
// and the 32-bit size.
struct Chunk {
  size_t offset;  // of the chunk's id
  const uint8_t* id;
  size_t dataOffset;
  uint32_t size;
};

// Walks the chunks between begin and end; each must fit inside them (a pad
// byte after an odd size may be missing at the very end).
bool forEachChunk(std::span<const uint8_t> bytes, size_t begin, size_t end, std::string* error, auto&& visit) {
  size_t q = begin;
  while (q < end) {
    // Fewer than 8 bytes left cannot hold an id and a size, so 1 to 7 trailing bytes are an error
    // rather than being ignored.
    if (end - q < 8) {
      *error = at(q, "chunk header runs past the end of its list");
      return false;
    }
    const Chunk c{q, bytes.data() + q, q + 8, readU32(bytes.data() + q + 4)};
    // Compares size against the room left instead of adding dataOffset and size, so a size near 4
    // GiB cannot wrap the sum.
    if (c.size > end - c.dataOffset) {
      *error = at(q, "chunk '" + idText(c.id) + "' of " + std::to_string(c.size) + " bytes runs past the end of its list");
      return false;
    }
    // A false from the visitor stops the walk; the visitor has already written its own error.
    if (!visit(c)) return false;
    q = c.dataOffset + c.size;
    // RIFF pads odd sizes to even: a chunk at 12 of size 5 has data 20 to 25, so the next chunk
    // starts at 26, or at end when that pad byte is cut off.
    if (c.size & 1) q = std::min(q + 1, end);
  }
  return true;
}

// The first four data bytes are the list type; size >= 4 guarantees they lie inside the chunk
// before they are compared.
bool isList(const Chunk& c, const uint8_t* base, const char* type) {
  return isId(c.id, "LIST") && c.size >= 4 && isId(base + c.dataOffset, type);
}

bool parseWave(std::span<const uint8_t> bytes, const Chunk& list, BankWave* wave, std::string* error) {
  const uint8_t* p = bytes.data();
  bool haveFormat = false, haveData = false;
  // The wave's chunks start after its 4-byte 'wave' type.
  const bool ok = forEachChunk(bytes, list.dataOffset + 4, list.dataOffset + list.size, error, [&](const Chunk& c) {
    const uint8_t* d = p + c.dataOffset;
    if (isId(c.id, "fmt ")) {
      if (c.size < 16) {
        *error = at(c.offset, "wave format chunk is shorter than 16 bytes");
        return false;
      }
      wave->formatTag = readU16(d);
      wave->channels = readU16(d + 2);
      wave->sampleRate = readU32(d + 4);
      wave->bitsPerSample = readU16(d + 14);
      haveFormat = true;
    } else if (isId(c.id, "wsmp")) {
      // The first field is the header's own size; it must cover the 20 fixed bytes and fit the
      // chunk, because the loop records start right after it.
      if (c.size < 20 || readU32(d) < 20 || readU32(d) > c.size) {
        *error = at(c.offset, "wave sample chunk is malformed");
        return false;
      }
      const uint32_t header = readU32(d);
      wave->rootKey = readU16(d + 4);
      const uint32_t loops = readU32(d + 16);
      if (loops > 0) {
        // Only the first loop record is read: 16 bytes, with start and length at 8 and 12.
        if (c.size - header < 16) {
          *error = at(c.offset, "wave sample chunk counts a loop that it does not hold");
          return false;
        }
        wave->hasLoop = true;
        wave->loopStart = readU32(d + header + 8);
        wave->loopLength = readU32(d + header + 12);
      }
    } else if (isId(c.id, "data")) {
      // c.offset + 4 is the data chunk's size field, so a reader at this offset finds the byte
      // count and then the samples, as waveInside expects.
      wave->dataOffset = static_cast<uint32_t>(c.offset + 4);
      wave->dataBytes = c.size;
      haveData = true;
    } else if (isList(c, p, "INFO")) {
      // Returning the nested walk's result lets a malformed INFO list fail the whole bank.
      return forEachChunk(bytes, c.dataOffset + 4, c.dataOffset + c.size, error, [&](const Chunk& info) {
        if (isId(info.id, "INAM")) {
          const char* text = reinterpret_cast<const char*>(p + info.dataOffset);
          // strnlen stops at the first NUL but never past the chunk, so an unterminated name stays
          // in bounds.
          wave->name.assign(text, strnlen(text, info.size));
        }
        return true;
      });
    }
    return true;
  });
  if (!ok) return false;
  // Both fmt and data are required; when both are missing, the message names the format chunk.
  if (!haveFormat || !haveData) {
    *error = at(list.offset, std::string("wave has no ") + (haveFormat ? "data" : "format") + " chunk");
    return false;
  }
  // Bytes per frame: stereo 16-bit gives 2 * 2 = 4, so 4000 data bytes are 1000 frames. Zero
  // channels or fewer than 8 bits give 0, and sampleCount is then 0 instead of a division by zero.
  const uint32_t frameBytes = static_cast<uint32_t>(wave->channels) * (wave->bitsPerSample / 8u);
  wave->sampleCount = frameBytes ? wave->dataBytes / frameBytes : 0;
  return true;
}

}  // namespace

bool parseSoundBank(std::span<const uint8_t> bytes, std::vector<BankWave>* waves, std::string* error) {
  std::string localError;
  // With no error pointer, messages go to a local string, so the walkers can always write *error.
  if (!error) error = &localError;
  waves->clear();
  const uint8_t* p = bytes.data();
  if (bytes.size() < 12 || !isId(p, "RIFF") || !isId(p + 8, "DLS ")) {
    *error = "not a sound bank (no RIFF 'DLS ' form)";
    return false;
  }
  // Offsets are kept as uint32_t in BankWave, so a bank they could not address is refused.
  if (bytes.size() > 0xFFFFFFFFu) {
    *error = "sound bank is larger than 4 GiB";
    return false;
  }
  const uint32_t formSize = readU32(p + 4);
  // formSize counts from byte 8; it must hold the 'DLS ' type and fit the file. Bytes after the
  // form are not walked.
  if (formSize < 4 || formSize > bytes.size() - 8) {
    *error = "the RIFF form claims " + std::to_string(formSize) + " bytes, the file holds " +
             std::to_string(bytes.size() - 8);
    return false;
  }

  std::vector<uint32_t> cues;
  bool havePool = false;
  std::vector<size_t> poolOffsets;  // each wave's list, from the byte after 'wvpl'
  const bool ok = forEachChunk(bytes, 12, 8 + static_cast<size_t>(formSize), error, [&](const Chunk& c) {
    if (isId(c.id, "ptbl")) {
      // Like wsmp, the table starts with its own header size, then the cue count; the cues follow
      // that header.
      if (c.size < 8 || readU32(p + c.dataOffset) < 8 || readU32(p + c.dataOffset) > c.size) {
        *error = at(c.offset, "pool table is malformed");
        return false;
      }
      const uint32_t header = readU32(p + c.dataOffset);
      const uint32_t count = readU32(p + c.dataOffset + 4);
      // Dividing the room by 4, instead of multiplying count by 4, keeps a huge count from
      // overflowing.
      if (count > (c.size - header) / 4) {
        *error = at(c.offset, "pool table counts " + std::to_string(count) + " cues that it does not hold");
        return false;
      }
      for (uint32_t i = 0; i < count; ++i) cues.push_back(readU32(p + c.dataOffset + header + 4 * i));
    } else if (isList(c, p, "wvpl")) {
      havePool = true;
      const size_t poolData = c.dataOffset + 4;
      return forEachChunk(bytes, poolData, c.dataOffset + c.size, error, [&](const Chunk& w) {
        // Chunks in the pool other than 'wave' lists are skipped.
        if (!isList(w, p, "wave")) return true;
        BankWave wave;
        if (!parseWave(bytes, w, &wave, error)) return false;
        // Pool order is the default index, and it is kept when the cues do not map.
        wave.index = static_cast<int>(waves->size());
        waves->push_back(std::move(wave));
        // Records the list's offset measured from poolData, the frame the cues are compared in.
        poolOffsets.push_back(w.offset - poolData);
        return true;
      });
    }
    return true;
  });
  if (!ok) {
    // A failed walk leaves no partial wave list behind.
    waves->clear();
    return false;
  }
  if (!havePool) {
    *error = "sound bank has no wave pool";
    return false;
  }

  // Instruments name waves by pool table cue. Cue offsets count from the byte
  // after the 'wvpl' type; some writers count that type too.
  if (!cues.empty() && cues.size() == waves->size()) {
    // The shifts are tried in turn, and the first that gives each wave exactly one cue wins. For
    // example, a wave list at pool offset 0 matches cue 0 with shift 0, or cue 4 with shift 4.
    for (const size_t shift : {size_t{0}, size_t{4}}) {
      std::vector<int> index(waves->size(), -1);
      bool consistent = true;
      for (size_t cue = 0; cue < cues.size() && consistent; ++cue) {
        const auto hit = cues[cue] < shift ? poolOffsets.end()
                                           : std::find(poolOffsets.begin(), poolOffsets.end(), cues[cue] - shift);
        const size_t wave = static_cast<size_t>(hit - poolOffsets.begin());
        // A cue with no matching list, or a second cue for a wave already claimed, rejects this
        // shift. Because the counts are equal, a consistent pass assigns every wave.
        if (hit == poolOffsets.end() || index[wave] >= 0)
          consistent = false;
        else
          index[wave] = static_cast<int>(cue);
      }
      if (consistent) {
        for (size_t w = 0; w < waves->size(); ++w) (*waves)[w].index = index[w];
        // When neither shift is consistent, the waves keep their pool order and pool indices.
        std::sort(waves->begin(), waves->end(), [](const BankWave& a, const BankWave& b) { return a.index < b.index; });
        break;
      }
    }
  }
  return true;
}

const BankWave* findBankWave(const std::vector<BankWave>& waves, std::string_view key) {
  // Names are tried first, so a wave named with digits wins over the wave with that number.
  for (const BankWave& w : waves)
    if (w.name == key) return &w;
  // At most nine digits keeps the value below 1,000,000,000 and inside an int; for example, '12'
  // becomes 1 * 10 + 2.
  if (key.empty() || key.size() > 9 || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return nullptr;
  int index = 0;
  for (char c : key) index = index * 10 + (c - '0');
  for (const BankWave& w : waves)
    if (w.index == index) return &w;
  return nullptr;
}

}  // namespace qm
