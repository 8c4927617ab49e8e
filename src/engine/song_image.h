// The song image in one place: its byte layout as typed records, the reader
// that walks an image into them with bounds checks (the loader and the tools
// share it), and the writer that turns them back into bytes.
//
// An image is its header (signature, tempo, rows per beat, song rows, N
// device kinds, the render order of N device indices, S sends of source,
// destination and amount), then one record per device in index order. The
// master's record is its table: a 16-bit row count and three columns of that
// many bytes. Every other kind with a device has a 7-byte header (first row,
// last row, row count, voices), its kind's extra block if it has one, and a
// pattern block of its columns, each column's rows in turn. Kinds without a
// device take no bytes. Numbers are little-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dsp/rates.h"
#include "engine/kind.h"

namespace qm {

constexpr uint8_t kImageSignature[4] = {'M', 'V', 'M', 0};
constexpr int kHeaderSize = 12;  // signature, tempo, rows per beat, song rows, N, (S after the kinds)
constexpr int kRecordHeaderSize = 7;
constexpr int kMasterTableHeaderSize = 2;  // the row count
constexpr int kMasterColumns = 3;          // volume, rows per beat, tempo
constexpr int kSampleFormatSize = 20;
constexpr int kSampleEntryHeaderSize = 9 + kSampleFormatSize;  // slot, data length, decoded length, format
constexpr int kGranularBlockSize = 14;
// The granular block's flags byte.
constexpr uint8_t kGranularLoopModeBits = 0x03;
constexpr uint8_t kGranularForwardOnlyBit = 0x04;
// The engine counts rows in signed 32 bits; the header's field is unsigned.
constexpr int32_t kMaxSongRows = 0x7FFFFFFF;

// The image's byte order, written once (the tools read their wave and bank
// files with the same two readers).
inline uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void appendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void appendU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ---- Typed records -------------------------------------------------------
// Records that the reader fills view the image they were read from (their
// spans point into it): keep it alive and in place while they are used.

struct ImageHeader {
  int tempo = 0;  // beats per minute
  int rowsPerBeat = 0;
  uint32_t songRows = 0;
};

struct SendRecord {
  uint8_t source;
  uint8_t destination;
  uint8_t amount;  // the source's share in the destination: amount / 255
};

// The master's record: per row a volume, rows per beat and tempo (0xFF keeps).
struct MasterTable {
  int rows = 0;
  std::span<const uint8_t> volume;
  std::span<const uint8_t> rowsPerBeat;
  std::span<const uint8_t> tempo;
};

// A record's first 7 bytes.
struct RecordHeader {
  int firstRow = 0;  // the gate's row window
  int lastRow = 0;
  int rowCount = 0;  // rows of the pattern block
  int voices = 0;    // the byte as stored
};

// A pattern block: its columns in turn, each `rows` bytes.
struct PatternBlock {
  std::span<const uint8_t> bytes;
  int rows = 0;
  int columns = 0;

  uint8_t at(int row, int column) const {
    return bytes[static_cast<size_t>(column) * static_cast<size_t>(rows) + static_cast<size_t>(row)];
  }
  std::span<const uint8_t> column(int j) const {
    return bytes.subspan(static_cast<size_t>(j) * static_cast<size_t>(rows), static_cast<size_t>(rows));
  }
};

// The 20-byte wave format record of a sample entry (the decoder reads it as
// stored; its fields for the tools that print or check them).
struct SampleFormat {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t bytesPerSecond = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t extraSize = 0;
  uint16_t samplesPerBlock = 0;
};
SampleFormat readSampleFormat(std::span<const uint8_t, kSampleFormatSize> bytes);
std::array<uint8_t, kSampleFormatSize> sampleFormatBytes(const SampleFormat& format);

// One compressed sample of a sample player's extra block.
struct SampleEntryRecord {
  uint8_t slot = 0;
  uint32_t dataLength = 0;     // compressed bytes after the entry's header
  uint32_t decodedLength = 0;  // bytes of 16-bit PCM they decode to
  std::array<uint8_t, kSampleFormatSize> format{};
  std::span<const uint8_t> data;  // dataLength bytes
  size_t offset = 0;              // of the entry's first byte in its block (the reader's; the writer ignores it)
};

// A sample player's extra block, read as far as whole entries fit.
struct SampleEntries {
  int count = 0;  // the count byte (0 for an empty block)
  std::vector<SampleEntryRecord> entries;
  size_t end = 0;  // the byte after the last entry read (after the count byte when none is)

  bool complete() const { return entries.size() == static_cast<size_t>(count); }
};

// The granular sampler's extra block.
struct GranularBlock {
  uint8_t flags = 0;        // loop mode and forward-only bits; any others as stored
  int8_t rootKey = 0;       // the key at which the wave sounds as recorded
  uint32_t bankOffset = 0;  // where the wave's byte count stands in the sound bank
  uint32_t loopStart = 0;
  uint32_t loopEnd = 0;

  int loopMode() const { return flags & kGranularLoopModeBits; }  // 0 none, 1 loop, 2 back and forth, 3 none
  bool forwardOnly() const { return (flags & kGranularForwardOnlyBit) != 0; }
};

struct DeviceRecord : RecordHeader {
  int index = 0;
  int kind = 0;
  size_t offset = 0;                       // first byte of the record
  size_t length = 0;                       // bytes of the whole record (0 for kinds without a record)
  size_t dataOffset = 0;                   // the byte after the 7-byte header
  std::span<const uint8_t> extra;          // the kind's extra block
  PatternBlock pattern;                    // the master's: its table's three columns
  std::vector<SampleEntryRecord> samples;  // ExtraBlock::SampleEntries
  GranularBlock granular;                  // ExtraBlock::GranularBlock
};

struct SongLayout : ImageHeader {
  int deviceCount = 0;
  size_t kindsOffset = 0;
  size_t renderOrderOffset = 0;
  std::vector<uint8_t> renderOrder;  // device indices as stored (checkImage tells whether they are sound)
  size_t sendsOffset = 0;
  std::vector<SendRecord> sends;
  size_t masterOffset = 0;  // the master's table record, 0 when absent
  MasterTable master;
  std::vector<DeviceRecord> devices;
  size_t end = 0;  // the byte after the last record
};

struct ImageError {
  size_t offset = 0;
  std::string message;
};

// ---- The master table, row by row ------------------------------------------
// Every reader of the table (the engine's row clock, the scheduler's longest
// row, the check, the library, the tools) applies it through these.

// The master volume before the table sets one.
constexpr uint8_t kDefaultMasterVolume = 254;

// The master's values as the table's rows so far have left them.
struct MasterState {
  int tempo = 0;  // beats per minute
  int rowsPerBeat = 0;
  uint8_t volume = kDefaultMasterVolume;
};

// Takes row `row` of the table: a byte of 255 (kKeepByte) keeps its value; a
// row past the table's end changes nothing.
inline void applyMasterRow(const MasterTable& table, size_t row, MasterState& state) {
  if (row >= static_cast<size_t>(std::max(table.rows, 0))) return;
  if (table.volume[row] != kKeepByte) state.volume = table.volume[row];
  if (table.rowsPerBeat[row] != kKeepByte) state.rowsPerBeat = table.rowsPerBeat[row];
  if (table.tempo[row] != kKeepByte) state.tempo = table.tempo[row];
}

// The song's row clock: the rows started so far and what the master table
// made of them.
struct MasterCursor {
  MasterTable table;
  int32_t songRow = 0;  // rows started
  MasterState state;
  int32_t samplesPerRow = 0;  // frames of the row last started (the header's before any)

  // Before row 0: the header's tempo and rows per beat.
  static MasterCursor start(const SongLayout& layout) {
    MasterCursor cursor;
    cursor.table = layout.master;
    cursor.state.tempo = layout.tempo;
    cursor.state.rowsPerBeat = layout.rowsPerBeat;
    cursor.samplesPerRow = rowFrames(cursor.state.tempo, cursor.state.rowsPerBeat);
    return cursor;
  }
  // Starts the next row: its entry in the table applies, if it has one.
  void advance() {
    if (songRow < table.rows) {
      applyMasterRow(table, static_cast<size_t>(songRow), state);
      samplesPerRow = rowFrames(state.tempo, state.rowsPerBeat);
    }
    ++songRow;
  }
};

// ---- Reader ----------------------------------------------------------------

// Walks the header and every record with bounds checks. Succeeds when every
// record fits inside the image; the walk may end before its last byte.
bool walkImage(std::span<const uint8_t> image, SongLayout* layout, ImageError* error);

// The full check of the tools: the walk ends at the last byte, render order,
// sends, tempo and sample entries are sound. Returns every fault found.
std::vector<ImageError> checkImage(std::span<const uint8_t> image);

// The extra blocks on their own, as a device reads the data after its
// record's header. A block cut short reads as far as it goes: the granular
// block's missing bytes as 0, the sample entries up to the first that does
// not fit.
SampleEntries readSampleEntries(std::span<const uint8_t> block);
GranularBlock readGranularBlock(std::span<const uint8_t> block);

// Bytes of a kind's extra block at the start of a record's data (after the
// 7-byte header); 0 for kinds without one. A block that does not fit `data`
// counts as far as it fits.
size_t extraBlockLength(ExtraBlock block, std::span<const uint8_t> data);

// The master table of a 3-column block of `rows` rows.
MasterTable masterTable(std::span<const uint8_t> columns, int rows);

// ---- Writer ----------------------------------------------------------------
// Each part appends to `out`; an image is its header, then per device the
// master table, or a record header, the kind's extra block and the pattern
// block, or nothing, as the kind's descriptor says.

// The signature, header, kinds (one per device), render order and sends.
void writeHeader(std::vector<uint8_t>& out, const ImageHeader& header, std::span<const uint8_t> kinds,
                 std::span<const uint8_t> renderOrder, std::span<const SendRecord> sends);
void writeRecordHeader(std::vector<uint8_t>& out, const RecordHeader& header);
// One entry (its header takes its data's length), and a whole block: the
// count byte and the entries.
void writeSampleEntry(std::vector<uint8_t>& out, const SampleEntryRecord& entry);
void writeSampleEntries(std::vector<uint8_t>& out, std::span<const SampleEntryRecord> entries);
void writeGranularBlock(std::vector<uint8_t>& out, const GranularBlock& block);

// A pattern block of `rows` x `columns` bytes; cell(row, column) gives each.
template <typename Cell>
void writePatternBlock(std::vector<uint8_t>& out, int rows, int columns, Cell cell) {
  for (int j = 0; j < columns; ++j)
    for (int r = 0; r < rows; ++r) out.push_back(static_cast<uint8_t>(cell(r, j)));
}

// The master table: its row count and three columns; cell(row, column) gives
// each byte (column 0 the volume, 1 rows per beat, 2 tempo).
template <typename Cell>
void writeMasterTable(std::vector<uint8_t>& out, int rows, Cell cell) {
  appendU16(out, static_cast<uint16_t>(rows));
  writePatternBlock(out, rows, kMasterColumns, cell);
}
void writeMasterTable(std::vector<uint8_t>& out, const MasterTable& table);

}  // namespace qm
