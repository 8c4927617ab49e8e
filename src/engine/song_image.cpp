#include "engine/song_image.h"

#include <cstdio>
#include <string>

namespace qm {

const KindColumnCount kKindColumns[kKindCount] = {
    {5, 0},  {14, 3}, {2, 0},  {10, 1}, {3, 0},  {10, 0}, {3, 0}, {17, 1}, {3, 0},
    {9, 0},  {5, 2},  {1, 1},  {1, 1},  {3, 0},  {1, 1},  {3, 0}, {5, 0},  {13, 1},
    {0, 5},  {8, 0},  {29, 1}, {16, 1}, {5, 0},  {17, 1}, {8, 0}, {3, 0},
};

namespace {

struct KindInfo {
  const char* name;
  bool hasDevice;
  bool readsVoices;
};

constexpr KindInfo kKinds[kKindCount] = {
    {"master", false, false},
    {"percussion", true, false},
    {"drive-clipper", true, false},
    {"kind-3", false, false},
    {"stereo-filter", true, false},
    {"stereo-echo", true, false},
    {"compressor", true, true},
    {"kind-7", false, false},
    {"modulated-delay", true, false},
    {"equalizer", true, false},
    {"kind-10", false, false},
    {"kind-11", false, false},
    {"kind-12", false, false},
    {"kind-13", false, false},
    {"kind-14", false, false},
    {"wavefolder", true, true},
    {"comb-reverb", true, true},
    {"saw-synth", true, true},
    {"sample-player", true, true},
    {"glitch", true, true},
    {"unison-synth", true, true},
    {"kind-21", false, false},
    {"stereo-reverb", true, true},
    {"granular", true, true},
    {"chorus", true, true},
    {"kind-25", false, false},
};

std::string format(const char* fmt, auto... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

}  // namespace

const char* kindName(int kind) {
  static thread_local char other[16];
  if (kind >= 0 && kind < kKindCount) return kKinds[kind].name;
  std::snprintf(other, sizeof other, "kind-%d", kind);
  return other;
}

bool kindHasDevice(int kind) { return kind >= 0 && kind < kKindCount && kKinds[kind].hasDevice; }
bool kindReadsVoices(int kind) { return kind >= 0 && kind < kKindCount && kKinds[kind].readsVoices; }

bool kindIsGenerator(int kind) {
  switch (kind) {
    case 1: case 3: case 7: case 17: case 18: case 20: case 21: case 23: return true;
    default: return false;
  }
}

bool kindAlwaysRenders(int kind) { return kind == 5 || kind == 16 || kind == 22; }

int kindColumnCount(int kind, int voices) {
  if (kind < 0 || kind >= kKindCount) return 0;
  const KindColumnCount c = kKindColumns[kind];
  return c.fixed + c.perVoice * (kindReadsVoices(kind) ? voices : 1);
}

int kindRowStride(int kind, int voices) {
  switch (kind) {
    case 17: case 20: case 23: return kKindColumns[kind].fixed + kMaxVoices;
    case 18: return 5 * voices;
    default: return kindColumnCount(kind, voices);
  }
}

bool walkImage(std::span<const uint8_t> image, SongLayout* layout, ImageError* error) {
  SongLayout out;
  const size_t size = image.size();
  const uint8_t* p = image.data();
  auto fail = [&](size_t offset, std::string message) {
    if (error) *error = {offset, std::move(message)};
    return false;
  };

  if (size < 11) return fail(size, format("image ends inside its header (%zu bytes, 11 needed)", size));
  out.tempo = p[4];
  out.rowsPerBeat = p[5];
  out.songRows = readU32(p + 6);
  out.deviceCount = p[10];
  const size_t n = static_cast<size_t>(out.deviceCount);
  out.kindsOffset = 11;
  out.renderOrderOffset = 11 + n;
  if (size < 12 + 2 * n)
    return fail(size, format("image ends inside the device kinds and render order (%zu devices)", n));
  out.sendCount = p[11 + 2 * n];
  out.sendsOffset = 12 + 2 * n;
  size_t cursor = out.sendsOffset + 3 * static_cast<size_t>(out.sendCount);
  if (cursor > size) return fail(size, format("image ends inside the %d sends", out.sendCount));

  for (size_t i = 0; i < n; ++i) {
    DeviceRecord r;
    r.index = static_cast<int>(i);
    r.kind = p[out.kindsOffset + i];
    r.offset = cursor;
    if (r.kind == 0) {
      if (cursor + 2 > size) return fail(cursor, format("device %zu (master): table ends inside its row count", i));
      const size_t m = readU16(p + cursor);
      if (cursor + 2 + 3 * m > size)
        return fail(cursor, format("device %zu (master): table of %zu rows needs %zu bytes, %zu left", i, m,
                                   2 + 3 * m, size - cursor));
      out.masterOffset = cursor;
      out.masterRows = static_cast<int>(m);
      r.length = 2 + 3 * m;
    } else if (kindHasDevice(r.kind)) {
      if (cursor + kRecordHeaderSize > size)
        return fail(cursor, format("device %zu (%s): record ends inside its 7-byte header", i, kindName(r.kind)));
      r.firstRow = readU16(p + cursor);
      r.lastRow = readU16(p + cursor + 2);
      r.rowCount = readU16(p + cursor + 4);
      r.voices = p[cursor + 6];
      r.dataOffset = cursor + kRecordHeaderSize;
      const size_t rows = static_cast<size_t>(r.rowCount);
      size_t body = 0;
      if (r.kind == 18) {
        size_t q = r.dataOffset;
        if (q + 1 > size) return fail(q, format("device %zu (sample-player): record ends before its sample count", i));
        const size_t entries = p[q];
        q += 1;
        for (size_t e = 0; e < entries; ++e) {
          if (q + kSampleEntryHeaderSize > size)
            return fail(q, format("device %zu (sample-player): sample entry %zu ends inside its 29-byte header", i, e));
          const size_t length = readU32(p + q + 1);
          if (length > size - q - kSampleEntryHeaderSize)
            return fail(q + 1, format("device %zu (sample-player): sample entry %zu claims %zu data bytes, %zu left", i,
                                      e, length, size - q - kSampleEntryHeaderSize));
          q += kSampleEntryHeaderSize + length;
        }
        body = (q - r.dataOffset) + rows * 5 * static_cast<size_t>(r.voices);
      } else if (r.kind == 23) {
        body = kGranularBlockSize + rows * static_cast<size_t>(kindColumnCount(23, r.voices));
      } else {
        body = rows * static_cast<size_t>(kindColumnCount(r.kind, r.voices));
      }
      if (body > size - r.dataOffset)
        return fail(cursor, format("device %zu (%s): record of %zu bytes runs past the end of the image (%zu left)", i,
                                   kindName(r.kind), kRecordHeaderSize + body, size - cursor));
      r.length = kRecordHeaderSize + body;
    }
    cursor += r.length;
    out.devices.push_back(r);
  }
  out.end = cursor;
  if (layout) *layout = std::move(out);
  return true;
}

std::vector<ImageError> checkImage(std::span<const uint8_t> image) {
  std::vector<ImageError> faults;
  SongLayout layout;
  ImageError walkError;
  if (!walkImage(image, &layout, &walkError)) {
    faults.push_back(walkError);
    return faults;
  }
  const uint8_t* p = image.data();
  const int n = layout.deviceCount;
  if (layout.end != image.size())
    faults.push_back({layout.end, format("%zu bytes follow the last device record", image.size() - layout.end)});
  if (p[0] != 'M' || p[1] != 'V' || p[2] != 'M' || p[3] != 0)
    faults.push_back({0, "signature is not \"MVM\" and a zero byte"});
  if (layout.songRows > kMaxSongRows)
    faults.push_back({6, format("the song lasts %u rows, more than the %d the engine counts", layout.songRows,
                                kMaxSongRows)});
  if (n == 0) faults.push_back({10, "the song has no devices (device 0 must be the master)"});
  else if (p[layout.kindsOffset] != 0) faults.push_back({layout.kindsOffset, "device 0 is not the master (kind 0)"});

  // Render order: every device once, the master last.
  std::vector<int> position(static_cast<size_t>(n), -1);
  for (int k = 0; k < n; ++k) {
    const int d = p[layout.renderOrderOffset + k];
    const size_t at = layout.renderOrderOffset + static_cast<size_t>(k);
    if (d >= n) faults.push_back({at, format("render order entry %d names device %d of %d", k, d, n)});
    else if (position[static_cast<size_t>(d)] >= 0) faults.push_back({at, format("render order lists device %d twice", d)});
    else position[static_cast<size_t>(d)] = k;
  }
  if (n > 0 && p[layout.renderOrderOffset + n - 1] != 0)
    faults.push_back({layout.renderOrderOffset + n - 1, "render order does not end with the master (device 0)"});

  for (int s = 0; s < layout.sendCount; ++s) {
    const size_t at = layout.sendsOffset + 3 * static_cast<size_t>(s);
    const int src = p[at], dst = p[at + 1];
    if (src >= n || dst >= n) {
      faults.push_back({at, format("send %d connects device %d to device %d of %d", s, src, dst, n)});
      continue;
    }
    if (dst != 0 && position[static_cast<size_t>(src)] >= 0 && position[static_cast<size_t>(dst)] >= 0 &&
        position[static_cast<size_t>(src)] >= position[static_cast<size_t>(dst)])
      faults.push_back({at, format("send %d: device %d renders after its destination %d", s, src, dst)});
  }

  // Tempo: rows must fit a mix buffer, in the header and after every master row.
  int tempo = layout.tempo, rowsPerBeat = layout.rowsPerBeat;
  if (tempo * rowsPerBeat < 30)
    faults.push_back({4, format("tempo %d x rows per beat %d is below 30", tempo, rowsPerBeat)});
  if (layout.masterOffset != 0) {
    const size_t m = static_cast<size_t>(layout.masterRows);
    const size_t base = layout.masterOffset + 2;
    for (size_t r = 0; r < m; ++r) {
      if (p[base + m + r] != 0xFF) rowsPerBeat = p[base + m + r];
      if (p[base + 2 * m + r] != 0xFF) tempo = p[base + 2 * m + r];
      if (tempo * rowsPerBeat < 30) {
        faults.push_back({base + m + r, format("master row %zu: tempo %d x rows per beat %d is below 30", r, tempo,
                                               rowsPerBeat)});
        break;
      }
    }
  }

  for (const DeviceRecord& r : layout.devices) {
    if (r.kind != 18) continue;
    size_t q = r.dataOffset;
    const int entries = p[q++];
    for (int e = 0; e < entries; ++e) {
      const uint32_t length = readU32(p + q + 1), decoded = readU32(p + q + 5);
      if (p[q] != e)
        faults.push_back({q, format("device %d: sample entry %d names slot %d (entry i must fill slot i)", r.index, e,
                                    p[q])});
      if (length % 65 != 0)
        faults.push_back({q + 1, format("device %d: sample entry %d length %u is not a multiple of 65", r.index, e,
                                        length)});
      else if (static_cast<uint64_t>(decoded) != 640ull * length / 65)
        faults.push_back({q + 5, format("device %d: sample entry %d decodes to %u bytes, %u expected", r.index, e,
                                        decoded, static_cast<unsigned>(640ull * length / 65))});
      q += kSampleEntryHeaderSize + length;
    }
  }
  return faults;
}

}  // namespace qm
