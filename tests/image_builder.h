// Builds song images in code for the tests: header, master table, devices
// with row-major pattern rows (stored column-major as the image wants), sends.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/song_image.h"

namespace qm::test {

struct DeviceSpec {
  int kind = 0;
  std::vector<std::vector<uint8_t>> rows;  // row-major, K bytes each
  int voices = 1;
  int firstRow = 0;
  int lastRow = 65535;
  std::vector<uint8_t> extra;  // the kind's extra block as it stands (writeSampleEntries, writeGranularBlock)
};

class ImageBuilder {
 public:
  ImageBuilder(int tempo = 118, int rowsPerBeat = 4, uint32_t songRows = 16)
      : tempo_(tempo), rowsPerBeat_(rowsPerBeat), songRows_(songRows) {}

  // Master columns (equal lengths); without a call the table has no rows.
  ImageBuilder& master(std::vector<uint8_t> volume, std::vector<uint8_t> rowsPerBeat, std::vector<uint8_t> tempo) {
    volume_ = std::move(volume);
    masterRowsPerBeat_ = std::move(rowsPerBeat);
    masterTempo_ = std::move(tempo);
    return *this;
  }
  // Adds a device and returns its index (the master is device 0).
  int add(DeviceSpec device) {
    devices_.push_back(std::move(device));
    return static_cast<int>(devices_.size());
  }
  ImageBuilder& send(int source, int destination, int amount) {
    sends_.push_back({static_cast<uint8_t>(source), static_cast<uint8_t>(destination), static_cast<uint8_t>(amount)});
    return *this;
  }
  // Without a call: devices 1..N-1 in index order, then the master.
  ImageBuilder& order(std::vector<int> renderOrder) {
    order_.assign(renderOrder.begin(), renderOrder.end());
    return *this;
  }

  std::vector<uint8_t> build() const {
    const int n = static_cast<int>(devices_.size()) + 1;
    std::vector<uint8_t> kinds = {kMasterKindNumber}, order = order_;
    for (const auto& d : devices_) kinds.push_back(static_cast<uint8_t>(d.kind));
    if (order.empty()) {
      for (int i = 1; i < n; ++i) order.push_back(static_cast<uint8_t>(i));
      order.push_back(0);
    }
    std::vector<uint8_t> out;
    writeHeader(out, {tempo_, rowsPerBeat_, songRows_}, kinds, order, sends_);
    writeMasterTable(out, {static_cast<int>(volume_.size()), volume_, masterRowsPerBeat_, masterTempo_});
    for (const auto& d : devices_) {
      const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(d.kind));
      if (!kind.hasDevice()) continue;
      writeRecordHeader(out, {d.firstRow, d.lastRow, static_cast<int>(d.rows.size()), d.voices});
      out.insert(out.end(), d.extra.begin(), d.extra.end());
      const size_t columns = static_cast<size_t>(kind.columnCount(d.voices));
      writePatternBlock(out, static_cast<int>(d.rows.size()), static_cast<int>(columns), [&](int r, int j) {
        const auto& row = d.rows[static_cast<size_t>(r)];
        return static_cast<size_t>(j) < row.size() ? row[static_cast<size_t>(j)] : uint8_t{0xFF};
      });
    }
    return out;
  }

 private:
  int tempo_, rowsPerBeat_;
  uint32_t songRows_;
  std::vector<uint8_t> volume_, masterRowsPerBeat_, masterTempo_;
  std::vector<DeviceSpec> devices_;
  std::vector<SendRecord> sends_;
  std::vector<uint8_t> order_;
};

// The placeholder song's master table: volume kept, 4 rows per beat at row 0,
// tempo 118/150 alternating to row 1967 and 150 for the last 32 rows.
inline ImageBuilder placeholderSong() {
  ImageBuilder b(118, 4, 2000);
  std::vector<uint8_t> volume(2000, 0xFF), rpb(2000, 0xFF), tempo(2000);
  rpb[0] = 4;
  for (int r = 0; r < 2000; ++r) tempo[static_cast<size_t>(r)] = r >= 1968 ? 150 : (r % 2 == 0 ? 118 : 150);
  b.master(volume, rpb, tempo);
  return b;
}

}  // namespace qm::test
