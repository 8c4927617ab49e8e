// The compiler's image: its size checked before it is written, then its
// parts through the image writer.
#include "songtool/language/compiler_state.h"

namespace qm::song::compiler {

// Tempo x rows per beat, in the header and after every master row as the
// player applies them, stays at least 30, so that no row outlasts the mix
// buffer. The error stands where the tempo (or rows per beat) that first
// falls short was written.
bool Compiler::rowsStayShort() {
  int tempo = *tempo_, rowsPerBeat = *rowsPerBeat_;
  auto tooSlow = [&](std::string row) {
    return row + "tempo " + std::to_string(tempo) + " x rows per beat " + std::to_string(rowsPerBeat) + " is below " +
           std::to_string(kMinRowsPerMinute) + ": a row would last over 2 s, more than the player mixes at once";
  };
  if (tempo * rowsPerBeat < kMinRowsPerMinute)
    return error(tempo < kMinRowsPerMinute ? tempoWhere_ : rowsPerBeatWhere_, tooSlow(""));
  const Grid& master = devices_[pacingMaster_].grid;
  for (int r = 0; r < master.rowCount(); ++r) {
    const uint8_t newRowsPerBeat = master.at(r, kMasterRowsPerBeatColumn), newTempo = master.at(r, kMasterTempoColumn);
    if (newRowsPerBeat != kKeepByte) rowsPerBeat = newRowsPerBeat;
    if (newTempo != kKeepByte) tempo = newTempo;
    if (tempo * rowsPerBeat >= kMinRowsPerMinute) continue;
    // The row was fine before this one: what this row writes made it too slow.
    const bool byTempo = newTempo != kKeepByte && (newRowsPerBeat == kKeepByte || tempo < kMinRowsPerMinute);
    const auto written =
        masterPaceWhere_.find(master.cellIndex(r, byTempo ? kMasterTempoColumn : kMasterRowsPerBeatColumn));
    return error(written != masterPaceWhere_.end() ? written->second : tempoWhere_,
                 tooSlow("master row " + std::to_string(r) + ": "));
  }
  return true;
}

// The image's size before it is written: its records as emit lays them out.
bool Compiler::imageFits() {
  int64_t bytes = kHeaderSize + 2 * static_cast<int64_t>(devices_.size()) + 3 * static_cast<int64_t>(sends_.size());
  for (const DeviceInfo& d : devices_) {
    if (!d.usesRows()) continue;
    const ExtraBlock extra = d.descriptor().extraBlock;
    bytes += d.isMaster() ? kMasterTableHeaderSize : kRecordHeaderSize;
    if (extra == ExtraBlock::SampleEntries) {
      bytes += 1;
      for (const SampleEntry& entry : d.samples)
        bytes += kSampleEntryHeaderSize + static_cast<int64_t>(entry.data.size());
    }
    if (extra == ExtraBlock::GranularBlock) bytes += kGranularBlockSize;
    bytes += int64_t{d.grid.rowCount()} * d.columnCount();
    if (bytes > kMaxImageBytes)
      return error(d.where, (d.isMaster() ? std::string("the master") : "device " + quoted(d.name)) +
                                " takes the image past " + std::to_string(kMaxImageBytes >> 20) + " MiB");
  }
  return true;
}

std::vector<uint8_t> Compiler::emit(const std::vector<int>& order) {
  std::vector<uint8_t> kinds, renderOrder;
  for (const DeviceInfo& d : devices_) kinds.push_back(static_cast<uint8_t>(d.kind));
  for (int i : order) renderOrder.push_back(static_cast<uint8_t>(i));
  std::vector<SendRecord> sends;
  for (const SendInfo& s : sends_)
    sends.push_back({static_cast<uint8_t>(s.source), static_cast<uint8_t>(s.destination), static_cast<uint8_t>(s.amount)});
  std::vector<uint8_t> out;
  writeHeader(out, {*tempo_, *rowsPerBeat_, static_cast<uint32_t>(*length_)}, kinds, renderOrder, sends);
  for (const DeviceInfo& d : devices_) {
    if (!d.usesRows()) continue;
    const KindDescriptor& kind = d.descriptor();
    const Grid& g = d.grid;
    const int rows = g.rowCount();
    auto cell = [&](int r, int j) { return g.at(r, j); };
    if (kind.role == KindRole::Master) {
      writeMasterTable(out, rows, cell);
      continue;
    }
    writeRecordHeader(out, {d.firstRow, d.lastRow, rows, d.voices});
    if (kind.extraBlock == ExtraBlock::SampleEntries) {
      std::vector<SampleEntryRecord> entries;
      for (size_t e = 0; e < d.samples.size(); ++e) {
        const SampleEntry& sample = d.samples[e];
        SampleEntryRecord& entry = entries.emplace_back();
        entry.slot = static_cast<uint8_t>(e);
        entry.decodedLength = static_cast<uint32_t>(sample.data.size() / kGsmBlockBytes * kGsmBlockSamples * 2);
        entry.format = sample.format;
        entry.data = sample.data;
      }
      writeSampleEntries(out, entries);
    } else if (kind.extraBlock == ExtraBlock::GranularBlock) {
      writeGranularBlock(out, d.granular);
    }
    writePatternBlock(out, rows, g.columns, cell);
  }
  return out;
}

}  // namespace qm::song::compiler
