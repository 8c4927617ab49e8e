/*
 * Prepares device construction and keeps device snapshots. deviceInit locates a record's pattern
 * block, and copyRows turns that block from column-major into the row-major rows that nextRow
 * walks. clone stores the row reached, followed by writeState's bytes with the zero runs packed,
 * in a PackedState. restore unpacks those bytes and reads them back in the same order.
 */
#include "engine/device.h"

#include <algorithm>

#include "engine/song_image.h"

namespace qm {

DeviceInit deviceInit(EngineContext* context, uint8_t kind, int rowCount, int voices, std::span<const uint8_t> data) {
  DeviceInit init;
  init.context = context;
  init.descriptor = &kindDescriptor(kind);
  init.rowCount = rowCount;
  init.voices = voices;
  init.data = data.data();
  init.size = data.size();
  init.pattern = init.data + extraBlockLength(init.descriptor->extraBlock, data);
  return init;
}

void Device::copyRows(const uint8_t* columns, int rows, int columnCount, int stride) {
  rowCount = rows;
  rowStride_ = stride;
  currentRow = 0;
  if (!rows_.allocate(static_cast<size_t>(rows) * static_cast<size_t>(stride))) {
    rowCount = 0;  // a failed allocation leaves a device without rows
    return;
  }
  const int copied = std::min(columnCount, stride);
  // Column j of row i sits at j x rows + i: with 3 rows, column 1 of row 2 is byte 5, copied to
  // rows_[2 x stride + 1].
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < copied; ++j)
      rows_[static_cast<size_t>(i) * static_cast<size_t>(stride) + static_cast<size_t>(j)] =
          columns[static_cast<size_t>(j) * static_cast<size_t>(rows) + static_cast<size_t>(i)];
}

std::unique_ptr<Device> Device::clone() const {
  StateWriter out;
  out.value(currentRow);
  if (!writeState(out)) return nullptr;
  std::vector<uint8_t> packed;
  packZeroRuns(out.bytes(), &packed);
  packed.shrink_to_fit();
  packedBytesTally() += sizeof(PackedState) + packed.size();
  return std::make_unique<PackedState>(typeid(*this), out.bytes().size(), std::move(packed));
}

void Device::restore(const Device& from) {
  const auto* copy = dynamic_cast<const PackedState*>(&from);
  if (!copy) return;
  // Kept from one restore to the next, so that restoring again allocates nothing.
  thread_local std::vector<uint8_t> bytes;
  if (!unpackZeroRuns(copy->packed(), copy->size(), &bytes)) return;
  StateReader in(bytes);
  int32_t row = 0;
  in.value(row);
  // A rejected state leaves currentRow at its old value.
  if (readState(in)) currentRow = row;
}

}  // namespace qm
