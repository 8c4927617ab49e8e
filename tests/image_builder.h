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
  std::vector<uint8_t> extra;  // kind 18: count byte and entries; kind 23: the 14-byte block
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
    order_ = std::move(renderOrder);
    return *this;
  }

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> out = {'M', 'V', 'M', 0, static_cast<uint8_t>(tempo_), static_cast<uint8_t>(rowsPerBeat_)};
    put32(out, songRows_);
    const int n = static_cast<int>(devices_.size()) + 1;
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(0);
    for (const auto& d : devices_) out.push_back(static_cast<uint8_t>(d.kind));
    if (order_.empty()) {
      for (int i = 1; i < n; ++i) out.push_back(static_cast<uint8_t>(i));
      out.push_back(0);
    } else {
      for (int i : order_) out.push_back(static_cast<uint8_t>(i));
    }
    out.push_back(static_cast<uint8_t>(sends_.size()));
    for (const auto& s : sends_) out.insert(out.end(), {s.source, s.destination, s.amount});
    // The master table.
    put16(out, static_cast<uint16_t>(volume_.size()));
    out.insert(out.end(), volume_.begin(), volume_.end());
    out.insert(out.end(), masterRowsPerBeat_.begin(), masterRowsPerBeat_.end());
    out.insert(out.end(), masterTempo_.begin(), masterTempo_.end());
    for (const auto& d : devices_) {
      if (!kindDescriptor(d.kind).hasDevice()) continue;
      put16(out, static_cast<uint16_t>(d.firstRow));
      put16(out, static_cast<uint16_t>(d.lastRow));
      put16(out, static_cast<uint16_t>(d.rows.size()));
      out.push_back(static_cast<uint8_t>(d.voices));
      out.insert(out.end(), d.extra.begin(), d.extra.end());
      const size_t columns = d.kind == 18 ? 5 * static_cast<size_t>(d.voices)
                                          : static_cast<size_t>(kindDescriptor(d.kind).columnCount(d.voices));
      for (size_t j = 0; j < columns; ++j)
        for (const auto& row : d.rows) out.push_back(j < row.size() ? row[j] : 0xFF);
    }
    return out;
  }

  static void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  static void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

 private:
  int tempo_, rowsPerBeat_;
  uint32_t songRows_;
  std::vector<uint8_t> volume_, masterRowsPerBeat_, masterTempo_;
  std::vector<DeviceSpec> devices_;
  std::vector<SendRecord> sends_;
  std::vector<int> order_;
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
