/*
 * Reads and writes the song image's bytes. readSampleFormat, readSampleEntries and
 * readGranularBlock decode fixed little-endian fields, and walkImage uses them while it moves a
 * cursor through the header and then each device record in index order. checkImage runs that walk
 * first and, only if it succeeds, runs the checks on render order, sends, tempo and sample entries
 * over the resulting SongLayout. The writer functions append the same fields in the order the
 * readers expect, so writing a record and reading it back gives the same values.
 */
#include "engine/song_image.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace qm {

namespace {

// snprintf cuts any message longer than 255 characters to fit the buffer, and the returned string
// holds only what fit.
std::string format(const char* fmt, auto... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

}  // namespace

// ---- Reader ----------------------------------------------------------------

SampleFormat readSampleFormat(std::span<const uint8_t, kSampleFormatSize> bytes) {
  // The fields are 2+2+4+4+2+2+2+2 bytes at fixed offsets, which covers the 20 bytes of
  // kSampleFormatSize exactly.
  const uint8_t* p = bytes.data();
  SampleFormat f;
  f.formatTag = readU16(p);
  f.channels = readU16(p + 2);
  f.sampleRate = readU32(p + 4);
  f.bytesPerSecond = readU32(p + 8);
  f.blockAlign = readU16(p + 12);
  f.bitsPerSample = readU16(p + 14);
  f.extraSize = readU16(p + 16);
  f.samplesPerBlock = readU16(p + 18);
  return f;
}

// The block is a count byte followed by entries, each a 29-byte header (slot, data length, decoded
// length, format) and then its data. With count 2 and a first entry of 29+10 bytes, if only part
// of the second header remains, one entry is read, end is 40 and complete() is false.
SampleEntries readSampleEntries(std::span<const uint8_t> block) {
  SampleEntries out;
  if (block.empty()) return out;
  out.count = block[0];
  size_t q = 1;
  for (int e = 0; e < out.count; ++e) {
    // q never passes block.size(), because every step adds only bytes already known to fit, so
    // this subtraction cannot wrap.
    if (block.size() - q < kSampleEntryHeaderSize) break;
    const uint8_t* p = block.data() + q;
    SampleEntryRecord entry;
    entry.dataLength = readU32(p + 1);
    // Comparing against the bytes that remain, and not against q plus the length, keeps a huge
    // 32-bit length from overflowing the sum.
    if (entry.dataLength > block.size() - q - kSampleEntryHeaderSize) break;
    entry.offset = q;
    entry.slot = p[0];
    entry.decodedLength = readU32(p + 5);
    std::copy(p + 9, p + kSampleEntryHeaderSize, entry.format.begin());
    entry.data = block.subspan(q + kSampleEntryHeaderSize, entry.dataLength);
    out.entries.push_back(entry);
    q += kSampleEntryHeaderSize + entry.dataLength;
  }
  out.end = q;
  return out;
}

GranularBlock readGranularBlock(std::span<const uint8_t> block) {
  uint8_t b[kGranularBlockSize] = {};
  // Bytes missing from a short block stay 0 in the zeroed buffer. The layout is flags, root key,
  // then three 32-bit words at offsets 2, 6 and 10.
  std::copy_n(block.begin(), std::min<size_t>(block.size(), kGranularBlockSize), b);
  GranularBlock out;
  out.flags = b[0];
  out.rootKey = static_cast<int8_t>(b[1]);
  out.bankOffset = readU32(b + 2);
  out.loopStart = readU32(b + 6);
  out.loopEnd = readU32(b + 10);
  return out;
}

size_t extraBlockLength(ExtraBlock block, std::span<const uint8_t> data) {
  switch (block) {
    case ExtraBlock::None:
      return 0;
    case ExtraBlock::GranularBlock:
      return std::min<size_t>(kGranularBlockSize, data.size());
    case ExtraBlock::SampleEntries: {
      const SampleEntries entries = readSampleEntries(data);
      // An incomplete set of entries claims all of the data.
      return entries.complete() ? entries.end : data.size();
    }
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

// The three columns lie one after another, each `rows` bytes long: volume, rows per beat, tempo.
MasterTable masterTable(std::span<const uint8_t> columns, int rows) {
  const size_t m = static_cast<size_t>(rows);
  return {rows, columns.subspan(0, m), columns.subspan(m, m), columns.subspan(2 * m, m)};
}

bool walkImage(std::span<const uint8_t> image, SongLayout* layout, ImageError* error) {
  SongLayout out;
  const size_t size = image.size();
  const uint8_t* p = image.data();
  auto fail = [&](size_t offset, std::string message) {
    if (error) *error = {offset, std::move(message)};
    return false;
  };

  // The fixed part is 11 bytes: the 4-byte signature, tempo at 4, rows per beat at 5, the 32-bit
  // song rows at 6 and the device count at 10. The signature itself is checked only by checkImage.
  if (size < 11) return fail(size, format("image ends inside its header (%zu bytes, 11 needed)", size));
  out.tempo = p[4];
  out.rowsPerBeat = p[5];
  out.songRows = readU32(p + 6);
  out.deviceCount = p[10];
  const size_t n = static_cast<size_t>(out.deviceCount);
  out.kindsOffset = 11;
  out.renderOrderOffset = 11 + n;
  // The bytes needed are 11, then n kinds, n render-order entries and the send count byte. For n =
  // 3 the kinds are at 11–13, the order at 14–16, the count at 17 and the sends start at 18.
  if (size < 12 + 2 * n)
    return fail(size, format("image ends inside the device kinds and render order (%zu devices)", n));
  out.renderOrder.assign(p + out.renderOrderOffset, p + out.renderOrderOffset + n);
  const size_t sendCount = p[11 + 2 * n];
  out.sendsOffset = 12 + 2 * n;
  // Device records begin right after the sends, which take 3 bytes each.
  size_t cursor = out.sendsOffset + 3 * sendCount;
  if (cursor > size) return fail(size, format("image ends inside the %zu sends", sendCount));
  for (size_t s = 0; s < sendCount; ++s) {
    const uint8_t* send = p + out.sendsOffset + 3 * s;
    out.sends.push_back({send[0], send[1], send[2]});
  }

  for (size_t i = 0; i < n; ++i) {
    DeviceRecord r;
    r.index = static_cast<int>(i);
    r.kind = p[out.kindsOffset + i];
    r.offset = cursor;
    const KindDescriptor& kind = kindDescriptor(p[out.kindsOffset + i]);
    // The kind's descriptor picks the record's shape: a master table, a header with a body, or
    // nothing. In the last case length stays 0 and the cursor does not move.
    if (kind.role == KindRole::Master) {
      if (cursor + kMasterTableHeaderSize > size)
        return fail(cursor, format("device %zu (master): table ends inside its row count", i));
      const size_t m = readU16(p + cursor);
      // A table of m rows takes 2 + 3m bytes, so 4 rows take 14.
      if (cursor + kMasterTableHeaderSize + kMasterColumns * m > size)
        return fail(cursor, format("device %zu (master): table of %zu rows needs %zu bytes, %zu left", i, m,
                                   kMasterTableHeaderSize + kMasterColumns * m, size - cursor));
      r.length = kMasterTableHeaderSize + kMasterColumns * m;
      r.pattern = {image.subspan(cursor + kMasterTableHeaderSize, kMasterColumns * m), static_cast<int>(m),
                   kMasterColumns};
      // If more than one device has the master kind, the last one read sets masterOffset and
      // master.
      out.masterOffset = cursor;
      out.master = masterTable(r.pattern.bytes, static_cast<int>(m));
    } else if (kind.hasDevice()) {
      if (cursor + kRecordHeaderSize > size)
        return fail(cursor, format("device %zu (%s): record ends inside its 7-byte header", i, kind.name));
      r.firstRow = readU16(p + cursor);
      r.lastRow = readU16(p + cursor + 2);
      r.rowCount = readU16(p + cursor + 4);
      r.voices = p[cursor + 6];
      r.dataOffset = cursor + kRecordHeaderSize;
      const size_t rows = static_cast<size_t>(r.rowCount);
      size_t extra = 0;
      if (kind.extraBlock == ExtraBlock::SampleEntries) {
        if (r.dataOffset + 1 > size)
          return fail(r.dataOffset, format("device %zu (%s): record ends before its sample count", i, kind.name));
        SampleEntries entries = readSampleEntries(image.subspan(r.dataOffset));
        // Tells a cut-short header (the fault is placed at the entry's first byte) apart from a
        // data length that runs past the end (placed at the length field). readU32 is within
        // bounds here because the whole header fits.
        if (!entries.complete()) {
          const size_t q = r.dataOffset + entries.end;
          const size_t e = entries.entries.size();
          if (size - q < kSampleEntryHeaderSize)
            return fail(q, format("device %zu (%s): sample entry %zu ends inside its 29-byte header", i, kind.name, e));
          return fail(q + 1, format("device %zu (%s): sample entry %zu claims %zu data bytes, %zu left", i, kind.name,
                                    e, static_cast<size_t>(readU32(p + q + 1)), size - q - kSampleEntryHeaderSize));
        }
        extra = entries.end;
        r.samples = std::move(entries.entries);
      } else if (kind.extraBlock == ExtraBlock::GranularBlock) {
        // Unlike extraBlockLength, the walk always counts the full 14 bytes, so a cut-short block
        // fails the body check below.
        extra = kGranularBlockSize;
      }
      const size_t columns = static_cast<size_t>(kind.columnCount(r.voices));
      const size_t body = extra + rows * columns;
      // dataOffset is at most size because the header fit, so the subtraction on the right cannot
      // wrap.
      if (body > size - r.dataOffset)
        return fail(cursor, format("device %zu (%s): record of %zu bytes runs past the end of the image (%zu left)", i,
                                   kind.name, kRecordHeaderSize + body, size - cursor));
      r.length = kRecordHeaderSize + body;
      r.extra = image.subspan(r.dataOffset, extra);
      r.pattern = {image.subspan(r.dataOffset + extra, rows * columns), r.rowCount, static_cast<int>(columns)};
      if (kind.extraBlock == ExtraBlock::GranularBlock) r.granular = readGranularBlock(r.extra);
    }
    // Kinds without a device add 0 to the cursor.
    cursor += r.length;
    out.devices.push_back(std::move(r));
  }
  out.end = cursor;
  // The layout is written only on success, so a failed walk leaves *layout as it was.
  if (layout) *layout = std::move(out);
  return true;
}

std::vector<ImageError> checkImage(std::span<const uint8_t> image) {
  std::vector<ImageError> faults;
  SongLayout layout;
  ImageError walkError;
  // A failed walk gives exactly one fault and stops there, since every later check needs the
  // layout. After a successful walk the faults are gathered independently of one another.
  if (!walkImage(image, &layout, &walkError)) {
    faults.push_back(walkError);
    return faults;
  }
  const int n = layout.deviceCount;
  if (layout.end != image.size())
    faults.push_back({layout.end, format("%zu bytes follow the last device record", image.size() - layout.end)});
  // The walk already needed at least 11 bytes, so comparing 4 bytes stays in bounds.
  if (!std::equal(std::begin(kImageSignature), std::end(kImageSignature), image.begin()))
    faults.push_back({0, "signature is not \"MVM\" and a zero byte"});
  if (layout.songRows > kMaxSongRows)
    faults.push_back({6, format("the song lasts %u rows, more than the %d the engine counts", layout.songRows,
                                kMaxSongRows)});
  if (n == 0) faults.push_back({10, "the song has no devices (device 0 must be the master)"});
  else if (kindDescriptor(static_cast<uint8_t>(layout.devices[0].kind)).role != KindRole::Master)
    faults.push_back({layout.kindsOffset, format("device 0 is not the master (kind %d)", kMasterKindNumber)});

  // Render order: every device once, the master last.
  std::vector<int> position(static_cast<size_t>(n), -1);
  // position maps each device to its place in the render order. A device that is never listed
  // keeps -1, and a listing that is out of range or repeated is reported instead of being
  // recorded.
  for (int k = 0; k < n; ++k) {
    const int d = layout.renderOrder[static_cast<size_t>(k)];
    const size_t at = layout.renderOrderOffset + static_cast<size_t>(k);
    if (d >= n) faults.push_back({at, format("render order entry %d names device %d of %d", k, d, n)});
    else if (position[static_cast<size_t>(d)] >= 0) faults.push_back({at, format("render order lists device %d twice", d)});
    else position[static_cast<size_t>(d)] = k;
  }
  if (n > 0 && layout.renderOrder.back() != 0)
    faults.push_back({layout.renderOrderOffset + n - 1, "render order does not end with the master (device 0)"});

  for (size_t s = 0; s < layout.sends.size(); ++s) {
    const size_t at = layout.sendsOffset + 3 * s;
    const int src = layout.sends[s].source, dst = layout.sends[s].destination;
    if (src >= n || dst >= n) {
      faults.push_back({at, format("send %zu connects device %d to device %d of %d", s, src, dst, n)});
      continue;
    }
    // Sends into the master are exempt. Otherwise the source must render strictly before its
    // destination, so a device that sends to itself is reported. Pairs with an unlisted device are
    // skipped.
    if (dst != 0 && position[static_cast<size_t>(src)] >= 0 && position[static_cast<size_t>(dst)] >= 0 &&
        position[static_cast<size_t>(src)] >= position[static_cast<size_t>(dst)])
      faults.push_back({at, format("send %zu: device %d renders after its destination %d", s, src, dst)});
  }

  // Tempo: rows must fit a mix buffer, in the header and after every master row.
  MasterState master{.tempo = layout.tempo, .rowsPerBeat = layout.rowsPerBeat};
  // For example, tempo 120 with 4 rows per beat gives 480 and passes, while 7 × 4 = 28 fails.
  if (master.tempo * master.rowsPerBeat < 30)
    faults.push_back({4, format("tempo %d x rows per beat %d is below 30", master.tempo, master.rowsPerBeat)});
  const size_t m = static_cast<size_t>(layout.master.rows);
  // The rows are applied in order, as MasterCursor::advance does, so each row is checked with the
  // values earlier rows left. Only the first failing row is reported, at its byte in the
  // rows-per-beat column (table start + 2 + m + r).
  for (size_t r = 0; r < m; ++r) {
    applyMasterRow(layout.master, r, master);
    if (master.tempo * master.rowsPerBeat < 30) {
      faults.push_back(
          {layout.masterOffset + kMasterTableHeaderSize + m + r,
           format("master row %zu: tempo %d x rows per beat %d is below 30", r, master.tempo, master.rowsPerBeat)});
      break;
    }
  }

  for (const DeviceRecord& r : layout.devices) {
    for (size_t e = 0; e < r.samples.size(); ++e) {
      const SampleEntryRecord& entry = r.samples[e];
      // entry.offset counts from the start of the extra block, and that block begins at
      // dataOffset.
      const size_t q = r.dataOffset + entry.offset;
      const uint32_t length = entry.dataLength, decoded = entry.decodedLength;
      if (entry.slot != e)
        faults.push_back({q, format("device %d: sample entry %zu names slot %d (entry i must fill slot i)", r.index, e,
                                    entry.slot)});
      // For example, a length of 130 must decode to 1280 bytes. The product is computed in 64 bits
      // so it cannot overflow.
      if (length % 65 != 0)
        faults.push_back({q + 1, format("device %d: sample entry %zu length %u is not a multiple of 65", r.index, e,
                                        length)});
      else if (static_cast<uint64_t>(decoded) != 640ull * length / 65)
        faults.push_back({q + 5, format("device %d: sample entry %zu decodes to %u bytes, %u expected", r.index, e,
                                        decoded, static_cast<unsigned>(640ull * length / 65))});
    }
  }
  return faults;
}

// ---- Writer ----------------------------------------------------------------

std::array<uint8_t, kSampleFormatSize> sampleFormatBytes(const SampleFormat& format) {
  // Using the same append helpers keeps the byte order the reader expects. The 20 bytes written
  // are then copied into the fixed array.
  std::vector<uint8_t> out;
  appendU16(out, format.formatTag);
  appendU16(out, format.channels);
  appendU32(out, format.sampleRate);
  appendU32(out, format.bytesPerSecond);
  appendU16(out, format.blockAlign);
  appendU16(out, format.bitsPerSample);
  appendU16(out, format.extraSize);
  appendU16(out, format.samplesPerBlock);
  std::array<uint8_t, kSampleFormatSize> bytes{};
  std::copy(out.begin(), out.end(), bytes.begin());
  return bytes;
}

// Written in the order walkImage reads it. The device count and send count are each stored as a
// single byte.
void writeHeader(std::vector<uint8_t>& out, const ImageHeader& header, std::span<const uint8_t> kinds,
                 std::span<const uint8_t> renderOrder, std::span<const SendRecord> sends) {
  out.insert(out.end(), std::begin(kImageSignature), std::end(kImageSignature));
  out.push_back(static_cast<uint8_t>(header.tempo));
  out.push_back(static_cast<uint8_t>(header.rowsPerBeat));
  appendU32(out, header.songRows);
  out.push_back(static_cast<uint8_t>(kinds.size()));
  out.insert(out.end(), kinds.begin(), kinds.end());
  out.insert(out.end(), renderOrder.begin(), renderOrder.end());
  out.push_back(static_cast<uint8_t>(sends.size()));
  // Each send takes 3 bytes: source, destination, amount.
  for (const SendRecord& s : sends) out.insert(out.end(), {s.source, s.destination, s.amount});
}

void writeRecordHeader(std::vector<uint8_t>& out, const RecordHeader& header) {
  // The 7-byte header: three 16-bit fields and the voices byte.
  appendU16(out, static_cast<uint16_t>(header.firstRow));
  appendU16(out, static_cast<uint16_t>(header.lastRow));
  appendU16(out, static_cast<uint16_t>(header.rowCount));
  out.push_back(static_cast<uint8_t>(header.voices));
}

void writeSampleEntry(std::vector<uint8_t>& out, const SampleEntryRecord& entry) {
  out.push_back(entry.slot);
  // The stored length comes from the span's size, not from dataLength, so the header always
  // matches the bytes that follow it.
  appendU32(out, static_cast<uint32_t>(entry.data.size()));
  appendU32(out, entry.decodedLength);
  out.insert(out.end(), entry.format.begin(), entry.format.end());
  out.insert(out.end(), entry.data.begin(), entry.data.end());
}

void writeSampleEntries(std::vector<uint8_t>& out, std::span<const SampleEntryRecord> entries) {
  out.push_back(static_cast<uint8_t>(entries.size()));
  for (const SampleEntryRecord& entry : entries) writeSampleEntry(out, entry);
}

// The 14 bytes in the layout readGranularBlock decodes.
void writeGranularBlock(std::vector<uint8_t>& out, const GranularBlock& block) {
  out.push_back(block.flags);
  out.push_back(static_cast<uint8_t>(block.rootKey));
  appendU32(out, block.bankOffset);
  appendU32(out, block.loopStart);
  appendU32(out, block.loopEnd);
}

void writeMasterTable(std::vector<uint8_t>& out, const MasterTable& table) {
  // The columns are listed in the order masterTable splits them, so cell(r, j) reads row r of
  // column j.
  const std::span<const uint8_t> columns[kMasterColumns] = {table.volume, table.rowsPerBeat, table.tempo};
  writeMasterTable(out, table.rows, [&](int r, int j) { return columns[j][static_cast<size_t>(r)]; });
}

}  // namespace qm
