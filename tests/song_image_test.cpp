// The image format's reader and writer: typed records from bytes written out
// by hand, the writer as the reader's inverse, extra blocks cut short, and
// the walk's messages where an image ends early, the master table read row
// by row.
#include "engine/song_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "image_builder.h"

namespace qm {
namespace {

// Looks a kind up by name and returns its number as the byte the image stores. An unknown name
// fails the current test through EXPECT_NE and yields 0, so the hand image can still be built and
// the failure is reported.
uint8_t kindNumber(const char* name) {
  const KindDescriptor* kind = findKind(name);
  EXPECT_NE(kind, nullptr) << name;
  return kind ? static_cast<uint8_t>(kind->kind) : 0;
}

// A master, a filter (3 columns), a sample player with one entry, a granular
// sampler and a kind without a device, every number spelt out byte by byte.
struct HandImage {
  // The whole image. The offsets below index into it and are set while the constructor appends, so
  // they hold only once construction is done.
  std::vector<uint8_t> bytes;
  size_t entryAt = 0;  // the sample entry's first byte
  // Where the sample entry's 65 data bytes begin: just past its 29-byte header, which is 9 bytes
  // of slot and lengths plus 20 of format.
  size_t entryDataAt = 0;
  size_t granularAt = 0;  // the granular block's first byte

  HandImage() {
    auto add = [&](std::initializer_list<uint8_t> b) { bytes.insert(bytes.end(), b); };
    // An 11-byte header: the magic, tempo 125, rows per beat 6, song rows as four little-endian
    // bytes (0x45 0x23 0x01 0x00 reads as 0x12345) and the device count 5. That count sizes the
    // kind and render-order lists that follow.
    add({'M', 'V', 'M', 0, 125, 6, 0x45, 0x23, 0x01, 0x00, 5});
    // One kind byte per device, in device index order; the last kind takes no bytes of its own
    // further on.
    add({kMasterKindNumber, kindNumber("stereo-filter"), kindNumber("sample-player"), kindNumber("granular"),
         kindNumber("kind-3")});
    // The render order, one device index per device.
    add({2, 3, 1, 4, 0});
    // A send count of 2, then source, destination and amount for each send. These 7 bytes follow
    // the 11 + 5 + 5 above, giving masterAt = 28 in WhereAnImageEndsEarly.
    add({2, 1, 0, 200, 2, 1, 7});
    // The master table: 2 rows of volume, rows per beat and tempo.
    add({2, 0, 254, 0xFF, 0xFF, 8, 0xFF, 140});
    // The filter: rows 1 to 258, 2 rows, 1 voice; columns of 2 rows each.
    add({1, 0, 2, 1, 2, 0, 1, 0, 1, 0x80, 0x81, 5, 6});
    // The sample player: rows 0 to 65535, 1 row; one entry of one block.
    add({0, 0, 0xFF, 0xFF, 1, 0, 1, 1});
    entryAt = bytes.size();
    // The entry header: slot 0, data length 65 and decoded length 0x280 = 640, both as
    // little-endian 32-bit values.
    add({0, 65, 0, 0, 0, 0x80, 0x02, 0, 0});
    // The 20 format bytes that readSampleFormat takes apart: rate 0x5622 = 22050, 0x117E = 4478
    // bytes a second, block align 65, extra size 2 and 0x0140 = 320 samples per block.
    add({0x31, 0, 1, 0, 0x22, 0x56, 0, 0, 0x7E, 0x11, 0, 0, 65, 0, 0, 0, 2, 0, 0x40, 0x01});
    entryDataAt = bytes.size();
    // 65 data bytes, matching the declared length, so the entry ends exactly where the pattern
    // begins.
    bytes.insert(bytes.end(), 65, 0xA5);
    // A pattern of 5 columns by 1 row. The record totals 7 + 95 + 5 = 107 bytes, the figure the
    // cut-short messages use.
    add({0x41, 0, 0x40, 0xFF, 0xFF});
    // The granular sampler: 1 row, 1 voice, its block, then 18 columns.
    add({0, 0, 0xFF, 0xFF, 1, 0, 1});
    granularAt = bytes.size();
    // A 14-byte granular block: flags 0x06, root key 0xF4 read as signed -12, bank offset
    // 0x04030201, loop start 10 and loop end 0x12345, all little-endian.
    add({0x06, 0xF4, 0x01, 0x02, 0x03, 0x04, 10, 0, 0, 0, 0x45, 0x23, 0x01, 0x00});
    // 18 pattern bytes valued 0 to 17, so row 0 of column j holds j.
    for (int j = 0; j < 18; ++j) bytes.push_back(static_cast<uint8_t>(j));
  }
};

TEST(SongImageReader, TypedRecordsOfEveryPart) {
  const HandImage hand;
  SongLayout layout;
  ImageError error;
  ASSERT_TRUE(walkImage(hand.bytes, &layout, &error)) << error.message;
  // checkImage must also find nothing to report in the hand image, on top of the walk succeeding.
  EXPECT_TRUE(checkImage(hand.bytes).empty());
  // layout.end equals the image size, so the walk consumed every byte and left none over.
  EXPECT_EQ(layout.end, hand.bytes.size());

  EXPECT_EQ(layout.tempo, 125);
  EXPECT_EQ(layout.rowsPerBeat, 6);
  EXPECT_EQ(layout.songRows, 0x12345u);
  EXPECT_EQ(layout.deviceCount, 5);
  EXPECT_EQ(layout.renderOrder, (std::vector<uint8_t>{2, 3, 1, 4, 0}));
  ASSERT_EQ(layout.sends.size(), 2u);
  EXPECT_EQ(layout.sends[0].source, 1);
  EXPECT_EQ(layout.sends[0].destination, 0);
  EXPECT_EQ(layout.sends[0].amount, 200);
  EXPECT_EQ(layout.sends[1].source, 2);
  EXPECT_EQ(layout.sends[1].destination, 1);
  EXPECT_EQ(layout.sends[1].amount, 7);

  const MasterTable& master = layout.master;
  ASSERT_EQ(master.rows, 2);
  EXPECT_EQ(std::vector<uint8_t>(master.volume.begin(), master.volume.end()), (std::vector<uint8_t>{254, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(master.rowsPerBeat.begin(), master.rowsPerBeat.end()),
            (std::vector<uint8_t>{0xFF, 8}));
  EXPECT_EQ(std::vector<uint8_t>(master.tempo.begin(), master.tempo.end()), (std::vector<uint8_t>{0xFF, 140}));

  ASSERT_EQ(layout.devices.size(), 5u);
  const DeviceRecord& filter = layout.devices[1];
  EXPECT_EQ(filter.firstRow, 1);
  EXPECT_EQ(filter.lastRow, 258);
  EXPECT_EQ(filter.rowCount, 2);
  EXPECT_EQ(filter.voices, 1);
  EXPECT_TRUE(filter.extra.empty());
  EXPECT_EQ(filter.pattern.columns, 3);
  // pattern.at takes the row, then the column. Columns are stored one after another, so column 1's
  // two rows are the bytes 0x80 and 0x81.
  EXPECT_EQ(filter.pattern.at(0, 1), 0x80);
  EXPECT_EQ(filter.pattern.at(1, 1), 0x81);
  EXPECT_EQ(filter.pattern.at(1, 2), 6);

  const DeviceRecord& sampler = layout.devices[2];
  EXPECT_EQ(sampler.lastRow, 65535);
  ASSERT_EQ(sampler.samples.size(), 1u);
  const SampleEntryRecord& entry = sampler.samples[0];
  EXPECT_EQ(entry.slot, 0);
  EXPECT_EQ(entry.dataLength, 65u);
  EXPECT_EQ(entry.decodedLength, 640u);
  // dataOffset plus the entry's offset gives the entry's absolute position. The data span points
  // into hand.bytes itself, which the next check confirms by address.
  EXPECT_EQ(sampler.dataOffset + entry.offset, hand.entryAt);
  EXPECT_EQ(entry.data.data(), hand.bytes.data() + hand.entryDataAt);
  EXPECT_EQ(entry.data.size(), 65u);
  const SampleFormat format = readSampleFormat(entry.format);
  EXPECT_EQ(format.formatTag, 0x31);
  EXPECT_EQ(format.channels, 1);
  EXPECT_EQ(format.sampleRate, 22050u);
  EXPECT_EQ(format.bytesPerSecond, 4478u);
  EXPECT_EQ(format.blockAlign, 65);
  EXPECT_EQ(format.bitsPerSample, 0);
  EXPECT_EQ(format.extraSize, 2);
  EXPECT_EQ(format.samplesPerBlock, 320);
  // sampleFormatBytes turns the parsed format back into the same 20 bytes.
  EXPECT_EQ(sampleFormatBytes(format), entry.format);
  // For this kind, extra covers the sample-entry block: 1 count byte, the 29-byte header and 65
  // data bytes.
  EXPECT_EQ(sampler.extra.size(), 1u + 29u + 65u);
  EXPECT_EQ(sampler.pattern.columns, 5);
  EXPECT_EQ(sampler.pattern.at(0, 0), 0x41);
  EXPECT_EQ(sampler.pattern.at(0, 2), 0x40);

  const DeviceRecord& granular = layout.devices[3];
  EXPECT_EQ(granular.extra.data(), hand.bytes.data() + hand.granularAt);
  // loopMode and forwardOnly are both read from the flags byte 0x06.
  EXPECT_EQ(granular.granular.loopMode(), 2);
  EXPECT_TRUE(granular.granular.forwardOnly());
  EXPECT_EQ(granular.granular.rootKey, -12);
  EXPECT_EQ(granular.granular.bankOffset, 0x04030201u);
  EXPECT_EQ(granular.granular.loopStart, 10u);
  EXPECT_EQ(granular.granular.loopEnd, 0x12345u);
  EXPECT_EQ(granular.pattern.columns, 18);
  EXPECT_EQ(granular.pattern.at(0, 17), 17);

  const DeviceRecord& none = layout.devices[4];
  // A kind without a device takes no bytes: its record is empty and placed at the image end.
  EXPECT_EQ(none.length, 0u);
  EXPECT_EQ(none.offset, hand.bytes.size());
}

// The image again from its records, through the writer's parts.
std::vector<uint8_t> rewrite(const SongLayout& layout) {
  // Rebuilds an image from a walked layout by calling the writers in the image's own order: first
  // the header with kinds, render order and sends, then each device's part in index order.
  std::vector<uint8_t> kinds, out;
  for (const DeviceRecord& r : layout.devices) kinds.push_back(static_cast<uint8_t>(r.kind));
  writeHeader(out, layout, kinds, layout.renderOrder, layout.sends);
  for (const DeviceRecord& r : layout.devices) {
    const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(r.kind));
    if (kind.role == KindRole::Master) {
      // The master's table is rebuilt from the master record's pattern bytes and row count, which
      // is where the walk keeps it.
      writeMasterTable(out, masterTable(r.pattern.bytes, r.pattern.rows));
      continue;
    }
    // Kinds with no device were read from no bytes, so nothing is written for them.
    if (!kind.hasDevice()) continue;
    writeRecordHeader(out, r);
    if (kind.extraBlock == ExtraBlock::SampleEntries) writeSampleEntries(out, r.samples);
    if (kind.extraBlock == ExtraBlock::GranularBlock) writeGranularBlock(out, r.granular);
    // The pattern block comes last, after any extra block, matching the order the reader takes.
    writePatternBlock(out, r.pattern.rows, r.pattern.columns, [&](int row, int j) { return r.pattern.at(row, j); });
  }
  return out;
}

TEST(SongImageWriter, WritesBackWhatTheReaderRead) {
  std::vector<std::pair<const char*, std::vector<uint8_t>>> images = {{"by hand", HandImage().bytes}};
  // Needs a song image built beforehand under QM_BINARY_DIR; without it the test stops here.
  std::ifstream song(QM_BINARY_DIR "/quillmoor.img", std::ios::binary);
  ASSERT_TRUE(song) << "quillmoor.img is missing: build the quillmoor target first";
  images.push_back({"the song", {std::istreambuf_iterator<char>(song), std::istreambuf_iterator<char>()}});
  for (const auto& [what, image] : images) {
    SCOPED_TRACE(what);
    SongLayout layout;
    ASSERT_TRUE(walkImage(image, &layout, nullptr));
    const std::vector<uint8_t> written = rewrite(layout);
    // Comparing sizes first also keeps the mismatch below from reading past the end of written.
    ASSERT_EQ(written.size(), image.size());
    const auto differs = std::mismatch(image.begin(), image.end(), written.begin());
    // On failure, reports the offset of the first differing byte.
    EXPECT_TRUE(differs.first == image.end()) << "byte " << (differs.first - image.begin());
  }
}

TEST(SongImageWriter, FieldsInTheirPlaces) {
  std::vector<uint8_t> out;
  // Every multibyte field is little-endian: rootKey -1 becomes 0xFF, and bank offset 0x0A0B0C0D
  // comes out as 0D 0C 0B 0A.
  writeGranularBlock(out, {.flags = 0x05, .rootKey = -1, .bankOffset = 0x0A0B0C0D, .loopStart = 1, .loopEnd = 0x100});
  EXPECT_EQ(out, (std::vector<uint8_t>{0x05, 0xFF, 0x0D, 0x0C, 0x0B, 0x0A, 1, 0, 0, 0, 0, 1, 0, 0}));

  out.clear();
  writeRecordHeader(out, {.firstRow = 0x1234, .lastRow = 0xFFFF, .rowCount = 3, .voices = 9});
  EXPECT_EQ(out, (std::vector<uint8_t>{0x34, 0x12, 0xFF, 0xFF, 3, 0, 9}));

  out.clear();
  const std::vector<uint8_t> data = {7, 8, 9};
  SampleEntryRecord entry;
  entry.slot = 4;
  entry.decodedLength = 0x01020304;
  entry.format[0] = 0xAB;
  entry.format[19] = 0xCD;
  entry.data = data;
  // The count byte, the slot and a data length taken from the data's size (3) come before
  // decodedLength and the 20 format bytes. The format's first and last bytes are marked to show
  // where they land.
  writeSampleEntries(out, std::span(&entry, 1));
  std::vector<uint8_t> expected = {1, 4, 3, 0, 0, 0, 4, 3, 2, 1, 0xAB};
  expected.insert(expected.end(), 18, 0);
  expected.insert(expected.end(), {0xCD, 7, 8, 9});
  EXPECT_EQ(out, expected);

  out.clear();
  const SendRecord sends[] = {{3, 0, 128}};
  const uint8_t kinds[] = {0, 4}, order[] = {1, 0};
  // The device count 2 comes from the length of the kinds span, and songRows 0x01000002 is written
  // as 2 0 0 1.
  writeHeader(out, {.tempo = 120, .rowsPerBeat = 4, .songRows = 0x01000002}, kinds, order, sends);
  EXPECT_EQ(out, (std::vector<uint8_t>{'M', 'V', 'M', 0, 120, 4, 2, 0, 0, 1, 2, 0, 4, 1, 0, 1, 3, 0, 128}));

  out.clear();
  // Columns are written one after another, each column's rows in order: column 0 gives 0 1 and
  // column 1 gives 10 11.
  writePatternBlock(out, 2, 3, [](int r, int j) { return 10 * j + r; });
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 10, 11, 20, 21}));
}

TEST(SongImageReader, ExtraBlocksCutShort) {
  const HandImage hand;
  // Two entries promised, the second cut inside its data.
  std::vector<uint8_t> block = {2};
  // A count of 2, then one whole copy of the hand entry: 1 + 29 + 65 = 95 bytes, recorded as
  // first.
  block.insert(block.end(), hand.bytes.begin() + static_cast<std::ptrdiff_t>(hand.entryAt),
               hand.bytes.begin() + static_cast<std::ptrdiff_t>(hand.entryDataAt + 65));
  const size_t first = block.size();
  // The second copy stops one byte short of its 65 data bytes.
  block.insert(block.end(), hand.bytes.begin() + static_cast<std::ptrdiff_t>(hand.entryAt),
               hand.bytes.begin() + static_cast<std::ptrdiff_t>(hand.entryDataAt + 64));
  SampleEntries entries = readSampleEntries(block);
  // The promised count is kept even though only one entry could be read, and end marks the end of
  // the last whole entry.
  EXPECT_EQ(entries.count, 2);
  ASSERT_EQ(entries.entries.size(), 1u);
  EXPECT_FALSE(entries.complete());
  EXPECT_EQ(entries.end, first);
  // A cut block's length is everything that remains, not the parsed end.
  EXPECT_EQ(extraBlockLength(ExtraBlock::SampleEntries, block), block.size());
  // One more byte completes the second entry's data, so both entries read and end reaches the
  // block's size.
  block.push_back(0);
  entries = readSampleEntries(block);
  EXPECT_TRUE(entries.complete());
  EXPECT_EQ(entries.end, block.size());
  EXPECT_EQ(extraBlockLength(ExtraBlock::SampleEntries, block), block.size());

  // An empty span yields count 0 and end 0.
  entries = readSampleEntries({});
  EXPECT_EQ(entries.count, 0);
  EXPECT_EQ(entries.end, 0u);

  // Three bytes of a 14-byte granular block. Fields whose bytes are missing read as zero, so the
  // bank offset takes only 0x11, and 0x80 is -128 as a signed root key.
  const uint8_t granular[] = {0x07, 0x80, 0x11};
  const GranularBlock g = readGranularBlock(granular);
  EXPECT_EQ(g.flags, 0x07);
  EXPECT_EQ(g.rootKey, -128);
  EXPECT_EQ(g.bankOffset, 0x11u);
  EXPECT_EQ(g.loopStart, 0u);
  EXPECT_EQ(g.loopEnd, 0u);
  // The granular block's length is clipped to the 3 bytes present.
  EXPECT_EQ(extraBlockLength(ExtraBlock::GranularBlock, granular), 3u);
}

TEST(SongImageReader, WhereAnImageEndsEarly) {
  const HandImage hand;
  // masterAt is 11 header + 5 kinds + 5 render order + 1 send count + 6 send bytes = 28. samplerAt
  // adds the 8-byte master table and the 13-byte filter record.
  const size_t masterAt = 11 + 5 + 5 + 1 + 6, samplerAt = masterAt + 8 + 13;
  struct Case {
    // size is where the image is cut, offset is where the error must point, and message is its
    // exact text.
    size_t size;
    size_t offset;
    const char* message;
  };
  // A short table reports at the table's start. A short sample entry reports at the entry or, when
  // its data runs out, at its length field (entryAt + 1). A short pattern or granular block
  // reports the whole record at its start, e.g. 7 + 13 = 20 bytes left of the granular record's
  // 39.
  const Case cases[] = {
      {10, 10, "image ends inside its header (10 bytes, 11 needed)"},
      {20, 20, "image ends inside the device kinds and render order (5 devices)"},
      {masterAt - 1, masterAt - 1, "image ends inside the 2 sends"},
      {masterAt + 1, masterAt, "device 0 (master): table ends inside its row count"},
      {masterAt + 7, masterAt, "device 0 (master): table of 2 rows needs 8 bytes, 7 left"},
      {samplerAt + 7, samplerAt + 7, "device 2 (sample-player): record ends before its sample count"},
      {hand.entryAt + 28, hand.entryAt, "device 2 (sample-player): sample entry 0 ends inside its 29-byte header"},
      {hand.entryDataAt + 64, hand.entryAt + 1,
       "device 2 (sample-player): sample entry 0 claims 65 data bytes, 64 left"},
      {hand.entryDataAt + 69, samplerAt,
       "device 2 (sample-player): record of 107 bytes runs past the end of the image "
       "(106 left)"},
      {hand.granularAt + 13, hand.granularAt - 7,
       "device 3 (granular): record of 39 bytes runs past the end of the "
       "image (20 left)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // cut views the first c.size bytes of hand.bytes, so every expected offset is an offset into
    // the hand image.
    const std::span<const uint8_t> cut(hand.bytes.data(), c.size);
    ImageError error;
    // layout is null: the walk runs only for its error.
    EXPECT_FALSE(walkImage(cut, nullptr, &error));
    EXPECT_EQ(error.offset, c.offset);
    EXPECT_EQ(error.message, c.message);
  }
}

// A master row's 255 keeps a value from the rows before: the row clock
// follows the table and stops at its end, and the check names the first row
// whose tempo x rows per beat (one of them kept) is below 30.
TEST(SongImageMaster, RowsKeepWhatTheyDoNotSet) {
  struct Case {
    uint8_t tempo1;
    bool fault;
  };
  // With rows per beat 2, tempo 14 gives 28 and tempo 15 gives 30, either side of the limit 30, so
  // only the first is a fault.
  for (const Case& c : {Case{14, true}, Case{15, false}}) {
    SCOPED_TRACE(c.tempo1);
    test::ImageBuilder b(40, 1, 5);
    // Three master rows given as volume, rows per beat and tempo columns; each 0xFF keeps the
    // value from before.
    b.master({200, 0xFF, 0xFF}, {2, 0xFF, 0xFF}, {0xFF, c.tempo1, 0xFF});
    const std::vector<uint8_t> image = b.build();
    SongLayout layout;
    ASSERT_TRUE(walkImage(image, &layout, nullptr));

    // The first entries of frames and volumes are the clock's state right after start; each
    // advance then moves one row.
    MasterCursor clock = MasterCursor::start(layout);
    std::vector<int32_t> frames = {clock.samplesPerRow};
    std::vector<int> volumes = {clock.state.volume};
    for (int r = 0; r < 5; ++r) {
      clock.advance();
      frames.push_back(clock.samplesPerRow);
      volumes.push_back(clock.state.volume);
    }
    const int32_t slow = kFramesPerMinute / (c.tempo1 * 2);
    // 33075 is half of 66150 because row 0 sets rows per beat 2 and keeps the tempo. Row 1 sets
    // tempo1, and from row 2 on nothing changes, including the two rows past the table's three.
    EXPECT_EQ(frames, (std::vector<int32_t>{66150, 33075, slow, slow, slow, slow}));
    EXPECT_EQ(volumes, (std::vector<int>{254, 200, 200, 200, 200, 200}));
    EXPECT_EQ(clock.songRow, 5);

    const std::vector<ImageError> faults = checkImage(image);
    if (!c.fault) {
      EXPECT_TRUE(faults.empty());
      continue;
    }
    ASSERT_EQ(faults.size(), 1u);
    // The 3 skips the volume column of three rows and the 1 moves to row 1, so the fault sits on
    // row 1 of the rows-per-beat column.
    EXPECT_EQ(faults[0].offset, layout.masterOffset + kMasterTableHeaderSize + 3 + 1);
    EXPECT_EQ(faults[0].message, "master row 1: tempo 14 x rows per beat 2 is below 30");
  }
}

}  // namespace
}  // namespace qm
