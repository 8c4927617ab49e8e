/*
 * Finds the first song row at which two images can play differently. Both images must walk, share
 * every byte before the records, and match in each record's index, kind, window, voices and extra
 * block; any other difference returns 0. The function then takes the earliest row where any
 * pattern column differs, including the master table's three columns.
 */
#include "engine/image_diff.h"

#include <algorithm>
#include <cstring>

#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

// The first row at which two column-major blocks of `columns` columns differ.
int32_t firstDifferingColumnRow(const uint8_t* a, int rowsA, const uint8_t* b, int rowsB, int columns) {
  // Compares only the rows both blocks have. Column c's rows are contiguous, so byte (c, r) sits
  // at c × rows + r; for example, with 4 rows, column 2, row 1 is at offset 9.
  const int rows = std::min(rowsA, rowsB);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      if (a[static_cast<size_t>(c) * static_cast<size_t>(rowsA) + static_cast<size_t>(r)] !=
          b[static_cast<size_t>(c) * static_cast<size_t>(rowsB) + static_cast<size_t>(r)])
        return r;
  // When the shared rows match, differing row counts give the shorter length. For example, 16 rows
  // against 20 gives 16.
  return rowsA == rowsB ? kImagesAgree : rows;
}

}  // namespace

int32_t firstDifferingRow(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  SongLayout la, lb;
  ImageError error;
  // An image that does not walk gives 0.
  if (!walkImage(a, &la, &error) || !walkImage(b, &lb, &error)) return 0;
  // Header, kinds, render order and sends: everything before the records.
  const size_t prefix = la.sendsOffset + 3 * la.sends.size();
  if (prefix != lb.sendsOffset + 3 * lb.sends.size() || std::memcmp(a.data(), b.data(), prefix) != 0)
    return 0;
  if (la.devices.size() != lb.devices.size()) return 0;

  int32_t first = kImagesAgree;
  for (size_t i = 0; i < la.devices.size(); ++i) {
    const DeviceRecord& x = la.devices[i];
    const DeviceRecord& y = lb.devices[i];
    // Index, kind, and whether the record is empty must all match.
    if (x.index != y.index || x.kind != y.kind || (x.length == 0) != (y.length == 0)) return 0;
    const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(x.kind));
    if (kind.role == KindRole::Master) {
      // The master record is a 2-byte row count followed by its three columns.
      const int rowsA = readU16(a.data() + x.offset);
      const int rowsB = readU16(b.data() + y.offset);
      first = std::min(first, firstDifferingColumnRow(a.data() + x.offset + 2, rowsA, b.data() + y.offset + 2, rowsB, 3));
      continue;
    }
    if (x.length == 0) continue;
    if (x.firstRow != y.firstRow || x.lastRow != y.lastRow || x.voices != y.voices) return 0;
    const std::span<const uint8_t> dataA = a.subspan(x.dataOffset, x.length - kRecordHeaderSize);
    const std::span<const uint8_t> dataB = b.subspan(y.dataOffset, y.length - kRecordHeaderSize);
    const size_t extraA = extraBlockLength(kind.extraBlock, dataA);
    const size_t extraB = extraBlockLength(kind.extraBlock, dataB);
    // Extra blocks such as samples must be byte-identical, because they shape every row.
    if (extraA != extraB || std::memcmp(dataA.data(), dataB.data(), extraA) != 0) return 0;
    const size_t patternA = dataA.size() - extraA;
    const size_t patternB = dataB.size() - extraB;
    const int rowsA = x.rowCount;
    const int rowsB = y.rowCount;
    // If only one side has no pattern rows, the images differ from row 0.
    if (rowsA == 0 || rowsB == 0) {
      if (rowsA != rowsB) first = 0;
      continue;
    }
    // The column count is the pattern size divided by the row count, and it must be the same on
    // both sides.
    const size_t columns = patternA / static_cast<size_t>(rowsA);
    if (columns != patternB / static_cast<size_t>(rowsB)) return 0;
    first = std::min(first, firstDifferingColumnRow(dataA.data() + extraA, rowsA, dataB.data() + extraB, rowsB,
                                                    static_cast<int>(columns)));
  }
  return first;
}

}  // namespace qm
