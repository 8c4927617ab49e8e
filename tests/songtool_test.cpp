// songtool check/info/render on images: faults are named, never crash.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "image_builder.h"
#include "songtool/commands.h"

namespace qm {
namespace {

using test::DeviceSpec;
using test::ImageBuilder;

// A small song with a record of every shape: fixed columns, voices, the
// sample player's entries and the granular block, and a kind without a device.
std::vector<uint8_t> mixedImage() {
  // Every later test starts from this image, so the offsets that NamedFaults and the byte 6 tests
  // patch depend on the builder calls below staying as they are.
  ImageBuilder b(255, 8, 3);
  b.master({0xFF, 200, 0xFF}, {0xFF, 0xFF, 4}, {0xFF, 0xFF, 0xFF});
  // Fills a DeviceSpec with the kind, its parameter rows and its voice count. Only the sampler and
  // granular specs get extra bytes after the rows.
  auto makeDevice = [](int kind, std::vector<std::vector<uint8_t>> rows, int voices) {
    DeviceSpec d;
    d.kind = kind;
    d.rows = std::move(rows);
    d.voices = voices;
    return d;
  };
  // Two parameter rows of 31 bytes and two voices.
  DeviceSpec synth = makeDevice(20, {std::vector<uint8_t>(31, 0xFF), std::vector<uint8_t>(31, 0x41)}, 2);
  DeviceSpec filter = makeDevice(4, {{1, 128, 10}}, 1);
  // An empty row list. Its index is dropped, so no send touches it, yet it still counts among the
  // devices the check reports.
  DeviceSpec none = makeDevice(3, {}, 1);
  DeviceSpec sampler = makeDevice(18, {std::vector<uint8_t>(5, 0)}, 1);
  // One entry in slot 0: a single 65-byte block decoding to 640 bytes.
  sampler.extra = {1, 0, 65, 0, 0, 0, 128, 2, 0, 0, 0x31, 0, 1, 0, 0x22, 0x56, 0, 0, 0x7E, 0x11, 0, 0, 65, 0, 0, 0, 2, 0, 0x40, 1};
  sampler.extra.insert(sampler.extra.end(), 65, 0x55);
  // Fourteen zero bytes stand as the granular block.
  DeviceSpec granular = makeDevice(23, {std::vector<uint8_t>(18, 0xFF)}, 1);
  granular.extra.assign(14, 0);
  DeviceSpec echo = makeDevice(5, {std::vector<uint8_t>(10, 20)}, 1);
  // add returns each device's index, which the sends below use. Six devices are added here, while
  // ExitCodes expects info to report 7 devices.
  const int s = b.add(synth), f = b.add(filter);
  b.add(none);
  const int p = b.add(sampler), g = b.add(granular), e = b.add(echo);
  // Five sends, matching the "5 sends" ExitCodes looks for. Each source is added before its
  // destination: synth to filter to echo, with the sampler also into the echo. The "send
  // backwards" case breaks this by swapping render order.
  b.send(s, f, 200).send(f, e, 100).send(p, e, 255).send(g, 0, 90).send(e, 0, 255);
  return b.build();
}

// The fixture itself must have no faults; otherwise every corruption case below would prove
// nothing.
TEST(SongtoolCheck, AcceptsTheFixture) {
  const auto image = mixedImage();
  const auto faults = checkImage(image);
  // faults[0] is read only when the list is not empty.
  EXPECT_TRUE(faults.empty()) << (faults.empty() ? "" : faults[0].message);
}

// Each prefix from 0 up to size-1 bytes must be refused.
TEST(SongtoolCheck, EveryTruncationIsAFault) {
  const auto image = mixedImage();
  for (size_t n = 0; n < image.size(); ++n) {
    const std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<long>(n));
    const auto faults = checkImage(cut);
    ASSERT_FALSE(faults.empty()) << "prefix of " << n << " bytes";
    // The first fault's offset must lie within the bytes check was given. It may equal n when the
    // fault is the end of the data.
    EXPECT_LE(faults[0].offset, n);
    EXPECT_FALSE(faults[0].message.empty());
  }
}

// A corruption can raise several faults, so each case passes if any message contains its
// substring.
TEST(SongtoolCheck, NamedFaults) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    const char* message;
  };
  const auto base = mixedImage();
  SongLayout layout;
  // walkImage fills layout with the offsets of the render order, the sends, the master and each
  // device's data. The cases patch through these offsets, so a failed walk would make them
  // meaningless.
  ASSERT_TRUE(walkImage(base, &layout, nullptr));
  const size_t order = layout.renderOrderOffset, sends = layout.sendsOffset;
  // "order twice" copies the first render entry over the second. "does not end" swaps the first
  // and seventh entries, moving the last one.
  const Case cases[] = {
      {"trailing byte", [](auto& d) { d.push_back(0); }, "follow the last device record"},
      {"order twice", [&](auto& d) { d[order + 1] = d[order]; }, "twice"},
      {"order not ending with master", [&](auto& d) { std::swap(d[order], d[order + 6]); }, "does not end"},
      {"send to missing device", [&](auto& d) { d[sends + 1] = 40; }, "connects device"},
      {"send backwards", [&](auto& d) { std::swap(d[order], d[order + 1]); }, "renders after its destination"},
      {"tempo too low", [](auto& d) { d[4] = 3; }, "below 30"},
      {"master row tempo too low", [&](auto& d) { d[layout.masterOffset + 2 + 3 + 3 + 1] = 1; }, "master row"},
      {"decoded length not 640 per block", [&](auto& d) { d[layout.devices[4].dataOffset + 1 + 5] = 1; }, "decodes to"},
      {"sample entry names another slot", [&](auto& d) { d[layout.devices[4].dataOffset + 1] = 3; }, "names slot"},
  };
  // Each case corrupts a fresh copy, so faults never build up from one case to the next.
  for (const Case& c : cases) {
    auto image = base;
    c.corrupt(image);
    const auto faults = checkImage(image);
    ASSERT_FALSE(faults.empty()) << c.what;
    bool found = false;
    for (const auto& f : faults) found |= f.message.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ": " << faults[0].message;
  }
}

// Every single corrupted byte: check never crashes, and whatever it accepts
// loads and renders a few blocks.
TEST(SongtoolCheck, CorruptedBytesNeverCrash) {
  // Each byte takes three values in turn: 0, 0xFF, and its own value with the top and bottom bits
  // flipped.
  const auto base = mixedImage();
  int accepted = 0;
  for (size_t i = 0; i < base.size(); ++i) {
    for (uint8_t value : {uint8_t{0}, uint8_t{0xFF}, static_cast<uint8_t>(base[i] ^ 0x81)}) {
      auto image = base;
      image[i] = value;
      // Images that check refuses are skipped. The point is that check and the engine agree on
      // what is accepted.
      if (!checkImage(image).empty()) continue;
      // accepted still counts every image check passes; only every seventh one goes through the
      // engine.
      if (++accepted % 7 != 0) continue;  // a sample of them through the engine
      Engine engine;
      // Whatever check accepts must load.
      ASSERT_TRUE(engine.load(image, {}, nullptr));
      // The buffer is far larger than the at most 2000 samples each call mixes.
      std::vector<float> block(2 * 88200);
      // Three rows, each started before it is mixed.
      for (int r = 0; r < 3; ++r) {
        engine.startRow();
        engine.mixBlock(block.data(), std::min(engine.samplesPerRow(), 2000));
      }
    }
  }
  // At least one corrupted image must pass check, or the engine half of this test never ran.
  EXPECT_GT(accepted, 0);
}

// A length the engine cannot count (2^31 rows or more) is refused at byte 6,
// by check and before a render; one row less is sound.
TEST(SongtoolCheck, LengthsPastTheEngineAreRefusedAtByte6) {
  struct Case {
    uint32_t rows;
    bool sound;
  };
  // 0x7FFFFFFF, which is 2147483647, is the largest count accepted. One more, and the all-ones
  // count, must both be refused.
  for (const Case c : {Case{0x7FFFFFFF, true}, Case{0x80000000, false}, Case{0xFFFFFFFF, false}}) {
    auto image = mixedImage();
    // Bytes 6 to 9 hold the row count, low byte first.
    for (int i = 0; i < 4; ++i) image[6 + i] = static_cast<uint8_t>(c.rows >> (8 * i));
    const auto faults = checkImage(image);
    SCOPED_TRACE(c.rows);
    if (c.sound) {
      EXPECT_TRUE(faults.empty());
      continue;
    }
    // Exactly one fault, at offset 6, with the count quoted in decimal.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].offset, 6u);
    EXPECT_EQ(faults[0].message, "the song lasts " + std::to_string(c.rows) + " rows, more than the 2147483647 the engine counts");
  }
}

// Each test gets its own directory from mkdtemp, which TearDown removes.
class SongtoolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-songtool-XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  // Writes the bytes to dir/name and returns the full path for songtool.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string dir;
};

// Exit codes: 0 for success, 1 for a bad or missing file, and 2 for a command line mistake such as
// "--rows abc" or an unknown command.
TEST_F(SongtoolFiles, ExitCodes) {
  const std::string good = write("good.img", mixedImage());
  auto bad = mixedImage();
  // Dropping the last byte truncates the last device record.
  bad.pop_back();
  const std::string broken = write("bad.img", bad);
  // Both streams are captured for the whole block, so the messages below are searched in the
  // combined output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(songtool::runSongtool({"check", good}), 0);
  EXPECT_EQ(songtool::runSongtool({"check", broken}), 1);
  EXPECT_EQ(songtool::runSongtool({"check", dir + "/missing.img"}), 1);
  EXPECT_EQ(songtool::runSongtool({"info", good}), 0);
  EXPECT_EQ(songtool::runSongtool({"render", broken, dir + "/x.wav"}), 1);
  EXPECT_EQ(songtool::runSongtool({"render", good, dir + "/x.wav", "--rows", "abc"}), 2);
  EXPECT_EQ(songtool::runSongtool({"frobnicate"}), 2);
  EXPECT_EQ(songtool::runSongtool({"check", "--help"}), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("ok (7 devices, 5 sends"), std::string::npos) << out;
  EXPECT_NE(out.find("stereo-filter"), std::string::npos);
  EXPECT_NE(err.find("bad.img: byte "), std::string::npos) << err;
  EXPECT_NE(err.find("missing.img: No such file"), std::string::npos) << err;
  // Neither failed render, the broken image nor the bad --rows, may leave x.wav behind.
  EXPECT_EQ(access((dir + "/x.wav").c_str(), F_OK), -1);
}

// Each case checks the exit code and that stderr contains the given message text.
TEST_F(SongtoolFiles, CommandLineMistakesSayWhatIsMissing) {
  const std::string text = "tempo 120\nrows-per-beat 4\nlength 4\n";
  const std::string song = write("s.song", std::vector<uint8_t>(text.begin(), text.end()));
  // A sound file is neither an image nor a source.
  const std::string wav = write("x.wav", {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E'});
  struct Case {
    songtool::Args args;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {{"build", song, "-o"}, 2, "songtool build: -o needs a file name after it\n"},
      {{"build", song}, 2, "songtool build: say where the image goes: -o IMAGE\n"},
      {{"build", song, "-o", dir + "/s.img", "--bank"}, 2, "songtool build: --bank needs a file name after it\n"},
      {{"render", song, dir + "/x.wav", "--rows"}, 2, "songtool render: --rows needs a row count after it\n"},
      {{"play", song, "--loop"}, 2, "songtool play: --loop needs rows FROM..TO after it\n"},
      {{"check", wav}, 1, "x.wav: not a song image, nor a song source (it holds binary data)\n"},
      {{"dump", wav}, 1, "x.wav: not a song image"},
      {{"columns", "saw-synt"}, 2, "songtool columns: no kind is named 'saw-synt'; did you mean 'saw-synth'?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    testing::internal::CaptureStderr();
    EXPECT_EQ(songtool::runSongtool(c.args), c.code);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // The only case naming s.img fails on --bank, so no image may be written.
  EXPECT_EQ(access((dir + "/s.img").c_str(), F_OK), -1);
}

TEST_F(SongtoolFiles, RenderRefusesALengthPastTheEngine) {
  auto image = test::placeholderSong().build();
  // Bytes 6 to 9 are little-endian, so 0x80 in byte 9 adds 2^31: 2147483648 + 2000 = 2147485648,
  // the number in the message.
  image[9] = 0x80;  // 2^31 + 2000 rows
  const std::string path = write("long.img", image);
  testing::internal::CaptureStderr();
  // The refusal comes before rendering, even when only 3 rows are asked for.
  EXPECT_EQ(songtool::runSongtool({"render", path, dir + "/x.wav", "--rows", "3"}), 1);
  EXPECT_EQ(songtool::runSongtool({"check", path}), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("long.img: byte 6: the song lasts 2147485648 rows"), std::string::npos) << err;
  EXPECT_EQ(access((dir + "/x.wav").c_str(), F_OK), -1);
}

TEST_F(SongtoolFiles, RenderRowsMatchesTheEngine) {
  const std::string image = write("song.img", test::placeholderSong().build());
  ASSERT_EQ(songtool::runSongtool({"render", image, dir + "/out.wav", "--rows", "3"}), 0);
  std::ifstream f(dir + "/out.wav", std::ios::binary);
  const std::vector<char> wav{std::istreambuf_iterator<char>(f), {}};
  // A 44-byte header, then three rows of 5605, 4410 and 5605 frames at 4 bytes each: 15620 frames,
  // 62480 bytes, 62524 in all.
  EXPECT_EQ(wav.size(), 44u + (5605u + 4410u + 5605u) * 4u);
}

}  // namespace
}  // namespace qm
