// The song image: its byte layout, the per-kind column table and a bounds-
// checked walk over the records that both the loader and the tools use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm {

constexpr int kKindCount = 26;
constexpr int kMaxVoices = 10;      // kinds 17, 18, 20 and 23 hold at most 10 voices
constexpr int kHeaderSize = 12;     // signature, tempo, rowsPerBeat, songRows, N, (S after the kinds)
constexpr int kRecordHeaderSize = 7;
constexpr int kSampleEntryHeaderSize = 29;
constexpr int kGranularBlockSize = 14;
// The engine counts rows in signed 32 bits; the header's field is unsigned.
constexpr int32_t kMaxSongRows = 0x7FFFFFFF;

struct KindColumnCount {
  int fixed;
  int perVoice;
};
extern const KindColumnCount kKindColumns[kKindCount];

// Readable name of a kind ("stereo-filter"); kinds without a device get "kind-N".
const char* kindName(int kind);
// Whether the loader builds a device object for the kind.
bool kindHasDevice(int kind);
// Whether the record's voices byte counts for the kind's column count.
bool kindReadsVoices(int kind);
// Generators render inside their row window; kinds 5, 16 and 22 always.
bool kindIsGenerator(int kind);
bool kindAlwaysRenders(int kind);
// Columns of a record: fixed + perVoice x (voices, or 1 where the kind ignores the byte).
int kindColumnCount(int kind, int voices);
// Row stride of the row-major copy (kinds 17, 20, 23 leave room for 10 voices).
int kindRowStride(int kind, int voices);

inline uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct SendRecord {
  uint8_t source;
  uint8_t destination;
  uint8_t amount;
};

struct DeviceRecord {
  int index = 0;
  int kind = 0;
  size_t offset = 0;      // first byte of the record
  size_t length = 0;      // bytes of the whole record (0 for kinds without a record)
  size_t dataOffset = 0;  // the byte after the 7-byte header
  int firstRow = 0;
  int lastRow = 0;
  int rowCount = 0;
  int voices = 0;         // the byte as stored
};

struct SongLayout {
  int tempo = 0;
  int rowsPerBeat = 0;
  uint32_t songRows = 0;
  int deviceCount = 0;
  size_t kindsOffset = 0;
  size_t renderOrderOffset = 0;
  int sendCount = 0;
  size_t sendsOffset = 0;
  size_t masterOffset = 0;  // the MasterTable record (device 0's), 0 when absent
  int masterRows = 0;
  std::vector<DeviceRecord> devices;
  size_t end = 0;  // the byte after the last record
};

struct ImageError {
  size_t offset = 0;
  std::string message;
};

// Walks the header and every record with bounds checks. Succeeds when every
// record fits inside the image; the walk may end before its last byte.
bool walkImage(std::span<const uint8_t> image, SongLayout* layout, ImageError* error);

// The full check of the tools: the walk ends at the last byte, render order,
// sends, tempo and sample entries are sound. Returns every fault found.
std::vector<ImageError> checkImage(std::span<const uint8_t> image);

}  // namespace qm
