// The C interface of libquillmoor: pulls of any size give the WAV render's
// samples, seeks land on exact state, bad bytes give a reason.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "image_builder.h"
#include "output/wav_renderer.h"
#include "platform/gsm_decoder.h"
#include "quillmoor.h"

namespace qm {
namespace {

constexpr int32_t kRows = 140;

std::vector<uint8_t> slurpBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MemorySink : public ByteSink {
 public:
  bool write(const void* bytes, size_t count) override {
    const auto* p = static_cast<const uint8_t*>(bytes);
    data.insert(data.end(), p, p + count);
    return true;
  }
  bool writeAt(uint64_t offset, const void* bytes, size_t count) override {
    std::memcpy(data.data() + offset, bytes, count);
    return true;
  }
  std::string lastError() const override { return ""; }
  std::vector<uint8_t> data;
};

// The song's first rows as the WAV render writes them, and where each row
// starts (in frames), from the engine driven directly.
struct Reference {
  std::vector<uint8_t> image, bank;
  std::vector<int16_t> samples;
  std::vector<uint64_t> rowStart;  // kRows + 1 entries
};

const Reference& reference() {
  static const Reference ref = [] {
    Reference r;
    r.image = slurpBytes(QM_BINARY_DIR "/quillmoor.img");
    r.bank = slurpBytes(QM_BINARY_DIR "/quillmoor.dls");
    LoadOptions options;
    options.decodeSample = decodeGsmSample;
    options.soundBank = r.bank;
    Engine engine;
    if (!engine.load(r.image, options, nullptr)) return r;
    MemorySink sink;
    RenderOptions render;
    render.rows = kRows;
    if (!renderWav(engine, sink, render, nullptr)) return r;
    r.samples.resize((sink.data.size() - kWavHeaderSize) / 2);
    std::memcpy(r.samples.data(), sink.data.data() + kWavHeaderSize, 2 * r.samples.size());

    Engine clock;  // row lengths come from the master table alone
    clock.load(r.image, {}, nullptr);
    r.rowStart.push_back(0);
    for (int32_t row = 0; row < kRows; ++row) {
      clock.startRow();
      r.rowStart.push_back(r.rowStart.back() + static_cast<uint64_t>(clock.samplesPerRow()));
    }
    return r;
  }();
  return ref;
}

struct SongHandle {
  qm_song* song = nullptr;
  explicit SongHandle(const Reference& r) {
    char error[200] = "";
    song = qm_open(r.image.data(), r.image.size(), r.bank.data(), r.bank.size(), error, sizeof error);
    EXPECT_NE(song, nullptr) << error;
  }
  ~SongHandle() { qm_close(song); }
};

// Pulls `frames` frames in pieces that cycle through `pieces`.
std::vector<int16_t> pull(qm_song* song, uint64_t frames, const std::vector<size_t>& pieces) {
  std::vector<int16_t> out;
  size_t next = 0;
  while (out.size() < 2 * frames) {
    const size_t n = std::min<uint64_t>(pieces[next++ % pieces.size()], frames - out.size() / 2);
    std::vector<int16_t> piece(2 * n);
    EXPECT_EQ(qm_render_s16(song, piece.data(), n), n);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST(LibraryApi, PullsOfAnySizeGiveTheWavRendersSamples) {
  const Reference& ref = reference();
  ASSERT_EQ(ref.samples.size(), 2 * ref.rowStart.back());
  ASSERT_GT(ref.bank.size(), 0u);
  const uint64_t frames = ref.rowStart.back();

  // Pieces that end inside rows, on row ends and at odd places.
  {
    SongHandle h(ref);
    ASSERT_NE(h.song, nullptr);
    EXPECT_EQ(pull(h.song, frames, {1, 7, 441, 4096, 12345, static_cast<size_t>(ref.rowStart[1])}), ref.samples);
    EXPECT_EQ(qm_frame(h.song), frames);
    EXPECT_EQ(qm_row(h.song), kRows);
  }

  // The float form, a whole row at a time: the same samples over 32768.
  SongHandle h(ref);
  std::vector<float> f(2 * frames);
  for (size_t row = 0; row < kRows; ++row) {
    const size_t n = qm_row_frames_left(h.song);
    ASSERT_EQ(n, ref.rowStart[row + 1] - ref.rowStart[row]) << "row " << row;
    ASSERT_EQ(qm_render_f32(h.song, f.data() + 2 * ref.rowStart[row], n), n);
  }
  for (size_t i = 0; i < f.size(); ++i) ASSERT_EQ(f[i] * 32768.0f, static_cast<float>(ref.samples[i])) << i;
}

TEST(LibraryApi, SeekThenRenderIsTheUninterruptedRender) {
  const Reference& ref = reference();
  ASSERT_EQ(ref.samples.size(), 2 * ref.rowStart.back());
  struct Case {
    int32_t playFirst;  // rows played (plus a part of the next) before the seek
    int32_t target;
  };
  // Forwards, backwards to the state kept at row 128, back to the start, to
  // the row being played, and forwards again after a backwards seek.
  const Case cases[] = {{0, 60}, {135, 130}, {70, 3}, {80, 80}, {10, 128}};
  SongHandle h(ref);
  ASSERT_NE(h.song, nullptr);
  for (const Case& c : cases) {
    ASSERT_EQ(qm_seek(h.song, 0), 0);
    pull(h.song, ref.rowStart[static_cast<size_t>(c.playFirst)] + 100, {777});
    ASSERT_EQ(qm_seek(h.song, c.target), 0);
    EXPECT_EQ(qm_row(h.song), c.target);
    const uint64_t from = ref.rowStart[static_cast<size_t>(c.target)];
    EXPECT_EQ(qm_frame(h.song), from);
    const uint64_t frames = ref.rowStart[static_cast<size_t>(c.target) + 10] - from;
    const std::vector<int16_t> got = pull(h.song, frames, {1000});
    const std::vector<int16_t> want(ref.samples.begin() + static_cast<ptrdiff_t>(2 * from),
                                    ref.samples.begin() + static_cast<ptrdiff_t>(2 * (from + frames)));
    EXPECT_EQ(got, want) << "played " << c.playFirst << ", seek to " << c.target;
  }
  // Out of range: refused, nothing moves.
  const int32_t row = qm_row(h.song);
  EXPECT_EQ(qm_seek(h.song, -1), -1);
  EXPECT_EQ(qm_seek(h.song, qm_rows(h.song) + 1), -1);
  EXPECT_EQ(qm_row(h.song), row);
}

TEST(LibraryApi, BadBytesGiveAReasonNotACrash) {
  const Reference& ref = reference();
  std::vector<uint8_t> corrupt = ref.image;
  corrupt[9] ^= 0xFF;  // the render order's length field
  std::vector<uint8_t> garbage(5000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 97 + 13);
  const std::vector<std::vector<uint8_t>> images = {
      {}, {1, 2, 3}, std::vector<uint8_t>(ref.image.begin(), ref.image.begin() + 64),
      std::vector<uint8_t>(ref.image.begin(), ref.image.end() - 1000), corrupt, garbage};
  for (size_t i = 0; i < images.size(); ++i) {
    char error[100];
    std::memset(error, 'x', sizeof error);
    const uint8_t* bytes = images[i].empty() ? nullptr : images[i].data();
    EXPECT_EQ(qm_open(bytes, images[i].size(), nullptr, 0, error, sizeof error), nullptr) << "case " << i;
    EXPECT_GT(std::strlen(error), 0u) << "case " << i;
    EXPECT_LT(std::strlen(error), sizeof error) << "case " << i;
    // No room for a reason, or none asked for: still no crash.
    char none[1] = {'x'};
    EXPECT_EQ(qm_open(bytes, images[i].size(), nullptr, 0, none, 1), nullptr);
    EXPECT_EQ(none[0], '\0');
    EXPECT_EQ(qm_open(bytes, images[i].size(), nullptr, 0, nullptr, 0), nullptr);
  }
}

TEST(LibraryApi, TempoRowsAndTheEndOfTheSong) {
  // Three rows at 120, then 100 at 3 rows per beat (0xFF: unchanged).
  const std::vector<uint8_t> image = test::ImageBuilder(120, 4, 6)
                                         .master({200, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 3, 0xFF, 0xFF},
                                                 {0xFF, 0xFF, 0xFF, 100, 0xFF, 0xFF})
                                         .build();
  qm_song* song = qm_open(image.data(), image.size(), nullptr, 0, nullptr, 0);
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(qm_rows(song), 6);
  const size_t fast = 2646000 / (120 * 4), slow = 2646000 / (100 * 3);
  struct Step {
    size_t pull, got;
    int32_t row, tempo, rowsPerBeat;
    size_t rowLeft;
  };
  const Step steps[] = {
      {0, 0, 0, 120, 4, fast},
      {fast + 1, fast + 1, 1, 120, 4, fast - 1},
      {2 * fast - 1, 2 * fast - 1, 3, 100, 3, slow},  // ends on row 3's start: its tempo is the next frame's
      {1, 1, 3, 100, 3, slow - 1},
      {3 * slow, 3 * slow - 1, 6, 100, 3, 0},  // one frame short: the song ends
      {10, 0, 6, 100, 3, 0},
  };
  std::vector<int16_t> out(2 * 3 * slow);
  for (const Step& s : steps) {
    EXPECT_EQ(qm_render_s16(song, out.data(), s.pull), s.got);
    EXPECT_EQ(qm_row(song), s.row);
    EXPECT_EQ(qm_tempo(song), s.tempo);
    EXPECT_EQ(qm_rows_per_beat(song), s.rowsPerBeat);
    EXPECT_EQ(qm_row_frames_left(song), s.rowLeft);
    EXPECT_EQ(qm_row(song), s.row) << "asking what is left of the row moves nothing";
  }
  EXPECT_EQ(qm_frame(song), 3 * fast + 3 * slow);
  ASSERT_EQ(qm_seek(song, 6), 0);  // the end is a place to seek to
  EXPECT_EQ(qm_render_s16(song, out.data(), 1), 0u);
  ASSERT_EQ(qm_seek(song, 2), 0);
  EXPECT_EQ(qm_tempo(song), 120);
  EXPECT_EQ(qm_frame(song), 2 * fast);
  qm_close(song);
  qm_close(nullptr);
}

}  // namespace
}  // namespace qm
