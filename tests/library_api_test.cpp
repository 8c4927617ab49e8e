// The C interface of libquillmoor: pulls of any size give the WAV render's
// samples, seeks land on exact state and cost what the kept states allow,
// bad bytes give a reason, the clock and the bank are known without
// rendering, every call says how it went.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/state_bytes.h"
#include "image_builder.h"
#include "library/state_copy.h"
#include "output/wav_renderer.h"
#include "platform/gsm_decoder.h"
#include "quillmoor.h"
#include "song_text.h"
#include "songtool/play/live_play.h"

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

std::vector<int16_t> referenceFrames(const Reference& ref, uint64_t from, uint64_t frames) {
  return std::vector<int16_t>(ref.samples.begin() + static_cast<ptrdiff_t>(2 * from),
                              ref.samples.begin() + static_cast<ptrdiff_t>(2 * (from + frames)));
}

// A state the native engine writes as bytes (the web site ships such),
// restored through the library, plays on exactly as the render does from
// that row; bytes that are not a whole state of this song change nothing.
TEST(LibraryApi, RestoresStateBytesWrittenByTheNativeEngine) {
  const Reference& ref = reference();
  constexpr int32_t kStateRow = 128;  // on the kept states' interval
  std::vector<uint8_t> bytes;
  {
    LoadOptions options;
    options.decodeSample = decodeGsmSample;
    options.soundBank = ref.bank;
    Engine engine;
    ASSERT_TRUE(engine.load(ref.image, options, nullptr));
    std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
    while (engine.songRow() < kStateRow) {
      engine.startRow();
      engine.mixBlock(block.data(), engine.samplesPerRow(), false);
    }
    bytes = writeEngineState(*engine.snapshot());
    ASSERT_FALSE(bytes.empty());
  }
  constexpr size_t kTempoAt = 20;  // after magic, format, row, random state, noise position
  std::vector<uint8_t> flipped = bytes, cut = bytes, otherClock = bytes;
  flipped[bytes.size() / 2] ^= 0x10;
  cut.resize(bytes.size() - 100);
  ++otherClock[kTempoAt];  // whole and hashed, but not this song's tempo at the row
  otherClock.resize(otherClock.size() - sizeof(uint64_t));
  const uint64_t hash = hashBytes(otherClock);
  otherClock.insert(otherClock.end(), reinterpret_cast<const uint8_t*>(&hash),
                    reinterpret_cast<const uint8_t*>(&hash) + sizeof hash);
  const std::pair<const char*, std::vector<uint8_t>> refused[] = {
      {"a flipped bit", flipped}, {"cut short", cut}, {"another clock", otherClock}, {"empty", {}}};

  SongHandle h(ref);
  ASSERT_NE(h.song, nullptr);
  const uint64_t played = ref.rowStart[20] + 123;
  ASSERT_EQ(pull(h.song, played, {4096}), referenceFrames(ref, 0, played));
  for (const auto& [name, b] : refused) {
    EXPECT_EQ(qm_restore_state(h.song, b.data(), b.size()), QM_ERR_STATE) << name;
    EXPECT_EQ(qm_last_error(h.song), QM_ERR_STATE) << name;
    EXPECT_EQ(qm_frame(h.song), played) << name;
  }
  EXPECT_EQ(qm_restore_state(h.song, nullptr, 10), QM_ERR_NULL);
  EXPECT_EQ(qm_restore_state(nullptr, bytes.data(), bytes.size()), QM_ERR_NULL);
  // Refused, the song plays on where it stood.
  EXPECT_EQ(pull(h.song, 5000, {4096}), referenceFrames(ref, played, 5000));

  const int32_t keptBefore = qm_kept_state_count(h.song);
  const uint64_t rowsBefore = qm_rows_rendered(h.song);
  ASSERT_EQ(qm_restore_state(h.song, bytes.data(), bytes.size()), QM_OK);
  EXPECT_EQ(qm_rows_rendered(h.song), rowsBefore);
  EXPECT_EQ(qm_row(h.song), kStateRow);
  EXPECT_EQ(qm_kept_state_count(h.song), keptBefore + 1);
  const uint64_t at = ref.rowStart[kStateRow];
  ASSERT_EQ(qm_frame(h.song), at);
  const uint64_t frames = ref.rowStart[kRows] - at;
  EXPECT_EQ(pull(h.song, frames, {1000, 4096}), referenceFrames(ref, at, frames));
  // The state kept from the bytes serves a seek back to it.
  EXPECT_EQ(qm_seek_start_row(h.song, kStateRow + 2), kStateRow);
  EXPECT_EQ(qm_seek_start_row(h.song, qm_rows(h.song) + 1), -1);
  ASSERT_EQ(qm_seek(h.song, kStateRow + 2), 0);
  EXPECT_EQ(pull(h.song, 3000, {4096}), referenceFrames(ref, ref.rowStart[kStateRow + 2], 3000));
}

TEST(LibraryApi, PullsSpreadTheirWorkAndSeeksStartFromTheNearestKeptState) {
  const Reference& ref = reference();
  ASSERT_EQ(ref.samples.size(), 2 * ref.rowStart.back());
  constexpr int32_t kInterval = 16;
  constexpr size_t kPull = 2048;  // well under half a row of the song
  SongHandle h(ref);
  ASSERT_NE(h.song, nullptr);
  EXPECT_EQ(qm_kept_state_count(h.song), 1) << "the state at row 0, taken by qm_open";
  ASSERT_EQ(qm_set_kept_states(h.song, kInterval, QM_KEPT_STATES_MAX_BYTES), QM_OK);

  // Through the rows: no pull renders two rows, nor a row and the last part
  // of a state; what comes out is the render's.
  std::vector<int16_t> piece(2 * kPull);
  while (qm_frame(h.song) + kPull <= ref.rowStart.back()) {
    const uint64_t frame = qm_frame(h.song), rows = qm_rows_rendered(h.song);
    const int32_t states = qm_kept_state_count(h.song);
    ASSERT_EQ(qm_render_s16(h.song, piece.data(), kPull), kPull);
    const uint64_t rendered = qm_rows_rendered(h.song) - rows;
    EXPECT_LE(rendered, 1u) << "at frame " << frame;
    if (qm_kept_state_count(h.song) > states) {
      EXPECT_EQ(rendered, 0u) << "at frame " << frame;
    }
    ASSERT_EQ(piece, referenceFrames(ref, frame, kPull)) << "at frame " << frame;
  }
  EXPECT_GE(qm_kept_state_count(h.song), kRows / kInterval + 1);

  // Each case first seeks to `from` (nothing held after a seek), then to
  // `to`, which renders the rows from the nearest kept state at or before
  // it, or from `from` when that is nearer.
  struct Case {
    int32_t from, to;
    uint64_t rows;
  };
  const Case cases[] = {
      {0, 100, 4},    // forward past several kept states: from the one at 96
      {100, 99, 3},   // one row back
      {135, 40, 8},   // back
      {3, 129, 1},    // forward from the state at 128
      {40, 47, 7},    // forward, with no kept state between: from where it stands
      {50, 50, 0},    // where it stands
      {120, 128, 0},  // onto a kept state
  };
  for (const Case& c : cases) {
    ASSERT_EQ(qm_seek(h.song, c.from), 0);
    const uint64_t before = qm_rows_rendered(h.song);
    ASSERT_EQ(qm_seek(h.song, c.to), 0);
    EXPECT_EQ(qm_rows_rendered(h.song) - before, c.rows) << c.from << " to " << c.to;
    EXPECT_LT(qm_rows_rendered(h.song) - before, static_cast<uint64_t>(kInterval));
    const uint64_t at = ref.rowStart[static_cast<size_t>(c.to)];
    const uint64_t frames = ref.rowStart[static_cast<size_t>(c.to) + 5] - at;
    EXPECT_EQ(pull(h.song, frames, {kPull}), referenceFrames(ref, at, frames)) << c.from << " to " << c.to;
  }

  // A seek to the start of the row being handed out, or to a row rendered
  // ahead of the pulls, renders nothing.
  ASSERT_EQ(qm_seek(h.song, 70), 0);
  pull(h.song, ref.rowStart[73] - ref.rowStart[70] + 10, {kPull});
  uint64_t before = 0;
  for (const int32_t row : {73, 75}) {
    before = qm_rows_rendered(h.song);
    ASSERT_EQ(qm_seek(h.song, row), 0);
    EXPECT_EQ(qm_rows_rendered(h.song), before) << row;
    EXPECT_EQ(pull(h.song, 3000, {kPull}), referenceFrames(ref, ref.rowStart[static_cast<size_t>(row)], 3000));
  }

  // A bound of half the bytes keeps the earliest states that fit it.
  const int32_t count = qm_kept_state_count(h.song);
  const size_t bound = qm_kept_state_bytes(h.song) / 2;
  ASSERT_EQ(qm_set_kept_states(h.song, kInterval, bound), QM_OK);
  const int32_t kept = qm_kept_state_count(h.song);
  EXPECT_LT(kept, count);
  EXPECT_GT(kept, 0);
  EXPECT_LE(qm_kept_state_bytes(h.song), bound);
  const int32_t lastKept = (kept - 1) * kInterval;
  ASSERT_LT(lastKept, 130);
  ASSERT_EQ(qm_seek(h.song, 0), 0);
  before = qm_rows_rendered(h.song);
  ASSERT_EQ(qm_seek(h.song, 130), 0);
  EXPECT_EQ(qm_rows_rendered(h.song) - before, static_cast<uint64_t>(130 - lastKept));

  // Freed, or none kept: a seek back starts the song again.
  ASSERT_EQ(qm_free_kept_states(h.song), QM_OK);
  EXPECT_EQ(qm_kept_state_count(h.song), 0);
  EXPECT_EQ(qm_kept_state_bytes(h.song), 0u);
  ASSERT_EQ(qm_set_kept_states(h.song, 0, QM_KEPT_STATES_MAX_BYTES), QM_OK);
  before = qm_rows_rendered(h.song);
  ASSERT_EQ(qm_seek(h.song, 60), 0);
  EXPECT_EQ(qm_rows_rendered(h.song) - before, 60u);
  EXPECT_EQ(qm_kept_state_count(h.song), 0);
  const uint64_t frames = ref.rowStart[65] - ref.rowStart[60];
  EXPECT_EQ(pull(h.song, frames, {kPull}), referenceFrames(ref, ref.rowStart[60], frames));
}

TEST(LibraryApi, AStateCopiedInPartsIsTheEnginesSnapshot) {
  const Reference& ref = reference();
  LoadOptions options;
  options.decodeSample = decodeGsmSample;
  options.soundBank = ref.bank;
  Engine engine, restored;
  ASSERT_TRUE(engine.load(ref.image, options, nullptr));
  ASSERT_TRUE(restored.load(ref.image, options, nullptr));
  std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames)), again(block.size());
  for (int32_t row = 0; row < 40; ++row) {
    engine.startRow();
    engine.mixBlock(block.data(), engine.samplesPerRow());
  }
  const int devices = engine.deviceCount();
  for (const int parts : {1, 8, devices + 5}) {
    StateCopy copy;
    int calls = 1;
    while (copy.copyPart(engine, parts) == StateCopy::Step::Going) ++calls;
    const int perPart = (devices + parts - 1) / parts;
    EXPECT_EQ(calls, (devices + perPart - 1) / perPart) << parts;
    const std::unique_ptr<EngineSnapshot> parted = copy.take(), whole = engine.snapshot();
    ASSERT_TRUE(parted && whole);
    EXPECT_FALSE(copy.underWay());
    EXPECT_EQ(parted->songRow, whole->songRow);
    EXPECT_EQ(parted->randomState, whole->randomState);
    EXPECT_EQ(parted->noisePosition, whole->noisePosition);
    EXPECT_EQ(parted->tempo, whole->tempo);
    EXPECT_EQ(parted->rowsPerBeat, whole->rowsPerBeat);
    EXPECT_EQ(parted->samplesPerRow, whole->samplesPerRow);
    EXPECT_EQ(parted->masterVolume, whole->masterVolume);
    EXPECT_EQ(parted->bytes, whole->bytes);
    ASSERT_EQ(parted->devices.size(), whole->devices.size());
    for (size_t d = 0; d < whole->devices.size(); ++d) {
      ASSERT_EQ(!parted->devices[d], !whole->devices[d]) << d;
      if (const Device* w = whole->devices[d].get()) {
        const Device& p = *parted->devices[d];
        EXPECT_EQ(typeid(p), typeid(*w)) << d;
      }
    }
    // Taken into another engine, it goes on as this one does.
    ASSERT_TRUE(restored.restore(*parted));
  }
  for (int32_t row = 0; row < 3; ++row) {
    engine.startRow();
    restored.startRow();
    const size_t values = 2 * static_cast<size_t>(engine.samplesPerRow());
    engine.mixBlock(block.data(), engine.samplesPerRow());
    restored.mixBlock(again.data(), restored.samplesPerRow());
    ASSERT_EQ(std::memcmp(block.data(), again.data(), values * sizeof(float)), 0) << row;
  }
}

TEST(LibraryApi, SeekByFrameOrTimeStartsTheNextPullAtThatFrame) {
  const Reference& ref = reference();
  ASSERT_EQ(ref.samples.size(), 2 * ref.rowStart.back());
  SongHandle h(ref);
  ASSERT_NE(h.song, nullptr);
  // Inside rows, on the last frame of one and the first of the next, at the
  // start; backwards and forwards in turn.
  const uint64_t targets[] = {ref.rowStart[60] + 1234,  ref.rowStart[5] - 1,   ref.rowStart[5], 0, 1,
                              ref.rowStart[129] + 5000, ref.rowStart[100] + 17};
  constexpr uint64_t kFrames = 7000;  // across a row's end
  for (const uint64_t target : targets) {
    ASSERT_EQ(qm_seek_frame(h.song, target), QM_OK) << target;
    EXPECT_EQ(qm_frame(h.song), target);
    const auto row = std::upper_bound(ref.rowStart.begin(), ref.rowStart.end(), target) - ref.rowStart.begin() - 1;
    EXPECT_EQ(qm_row(h.song), row) << target;
    EXPECT_EQ(pull(h.song, kFrames, {1000}), referenceFrames(ref, target, kFrames)) << target;
  }
  // Times go to the nearest frame.
  const uint64_t frame = ref.rowStart[30] + 101;
  const double second = static_cast<double>(frame) / QM_SAMPLE_RATE;
  const struct {
    double seconds;
    uint64_t frame;
  } times[] = {{second, frame}, {second + 0.4 / QM_SAMPLE_RATE, frame}, {second + 0.6 / QM_SAMPLE_RATE, frame + 1}};
  for (const auto& t : times) {
    ASSERT_EQ(qm_seek_seconds(h.song, t.seconds), QM_OK);
    EXPECT_EQ(qm_frame(h.song), t.frame);
    EXPECT_EQ(pull(h.song, 2000, {2000}), referenceFrames(ref, t.frame, 2000));
  }

  // Past the end, or before the start, nothing moves.
  ASSERT_EQ(qm_seek_frame(h.song, 777), QM_OK);
  const uint64_t length = qm_length_frames(h.song);
  const double refused[] = {-1.0, -0.6 / QM_SAMPLE_RATE, qm_length_seconds(h.song) + 1.0,
                            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  for (const double seconds : refused) EXPECT_EQ(qm_seek_seconds(h.song, seconds), QM_ERR_RANGE) << seconds;
  EXPECT_EQ(qm_seek_frame(h.song, length + 1), QM_ERR_RANGE);
  EXPECT_EQ(qm_last_error(h.song), QM_ERR_RANGE);
  EXPECT_EQ(qm_frame(h.song), 777u);
}

// Three rows at 120 x 4, then the table sets 3 rows per beat and tempo 100,
// then 150; the song runs 5 rows past its 6-row table.
std::vector<uint8_t> changingTempoImage(uint32_t songRows) {
  return test::ImageBuilder(120, 4, songRows)
      .master({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 3, 0xFF, 0xFF},
              {0xFF, 0xFF, 0xFF, 100, 0xFF, 150})
      .build();
}

TEST(LibraryApi, TheLengthComesFromTheTempoTableWithoutRendering) {
  struct Case {
    uint32_t rows;
    uint64_t frames;  // 2 646 000 frames a minute over tempo x rows per beat, per row
  };
  const uint64_t fast = 2646000 / (120 * 4), slow = 2646000 / (100 * 3), faster = 2646000 / (150 * 3);
  const Case cases[] = {{11, 3 * fast + 2 * slow + 6 * faster}, {4, 3 * fast + slow}, {0, 0}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> image = changingTempoImage(c.rows);
    qm_song* song = qm_open(image.data(), image.size(), nullptr, 0, nullptr, 0);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(qm_length_frames(song), c.frames) << c.rows << " rows";
    EXPECT_EQ(qm_length_seconds(song), static_cast<double>(c.frames) / QM_SAMPLE_RATE);
    EXPECT_EQ(qm_rows_rendered(song), 0u);
    // Row by row the render agrees, and then it ends there.
    uint64_t frames = 0;
    std::vector<int16_t> out(2 * 100000);
    for (int32_t row = 0; row < qm_rows(song); ++row) {
      EXPECT_EQ(qm_row_start_frame(song, row), frames) << row;
      frames += qm_render_s16(song, out.data(), qm_row_frames_left(song));
    }
    EXPECT_EQ(qm_render_s16(song, out.data(), out.size() / 2), 0u);
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(qm_row_start_frame(song, qm_rows(song)), frames);
    qm_close(song);
  }

  // The song: every row's start as the engine's clock runs.
  const Reference& ref = reference();
  SongHandle h(ref);
  ASSERT_NE(h.song, nullptr);
  Engine clock;
  ASSERT_TRUE(clock.load(ref.image, {}, nullptr));
  uint64_t frames = 0;
  for (int32_t row = 0; row < clock.songRows(); ++row) {
    ASSERT_EQ(qm_row_start_frame(h.song, row), frames) << row;
    clock.startRow();
    frames += static_cast<uint64_t>(clock.samplesPerRow());
  }
  EXPECT_EQ(qm_length_frames(h.song), frames);
  EXPECT_EQ(qm_rows_rendered(h.song), 0u);
}

TEST(LibraryApi, BarsAndBeatsAreTheSongToolsCount) {
  const Reference& ref = reference();
  // The song, and rows per beat of 4, 3, 8 and 2, the table ending mid-beat
  // (the rows past it keep its last value).
  const std::vector<std::vector<uint8_t>> images = {
      ref.image, test::ImageBuilder(120, 4, 90)
                     .master({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 3, 0xFF, 8, 0xFF, 2},
                             {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})
                     .build()};
  for (const std::vector<uint8_t>& image : images) {
    qm_song* song = qm_open(image.data(), image.size(), nullptr, 0, nullptr, 0);
    ASSERT_NE(song, nullptr);
    const songtool::BeatGrid grid(image);
    const int32_t rows = qm_rows(song);
    for (int32_t row = 0; row < rows; ++row) {
      int32_t bar = 0, beat = 0, rowInBeat = 0;
      ASSERT_EQ(qm_beat_position(song, row, &bar, &beat, &rowInBeat), QM_OK);
      const songtool::BeatPosition want = grid.at(row);
      ASSERT_EQ(bar, want.bar) << row;
      ASSERT_EQ(beat, want.beat) << row;
      ASSERT_EQ(rowInBeat, want.row) << row;
    }
    ASSERT_EQ(qm_bars(song), grid.at(rows - 1).bar);
    for (int32_t bar = 1; bar <= qm_bars(song); ++bar) ASSERT_EQ(qm_bar_row(song, bar), grid.firstRowOfBar(bar)) << bar;
    EXPECT_EQ(qm_bar_row(song, 0), -1);
    EXPECT_EQ(qm_bar_row(song, qm_bars(song) + 1), -1);
    EXPECT_EQ(qm_beat_position(song, rows, nullptr, nullptr, nullptr), QM_ERR_RANGE);
    EXPECT_EQ(qm_beat_position(song, -1, nullptr, nullptr, nullptr), QM_ERR_RANGE);
    qm_close(song);
  }
}

TEST(LibraryApi, AnUnusableBankIsReportedAndRefusedWhenAsked) {
  const Reference& ref = reference();
  std::vector<uint8_t> noise(ref.bank.size());
  uint32_t seed = 12345;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  struct Case {
    const char* name;
    std::vector<uint8_t> bank;
    qm_bank_state state;
  };
  const Case cases[] = {
      {"the song's bank", ref.bank, QM_BANK_USABLE},
      {"none", {}, QM_BANK_MISSING},
      {"random bytes", noise, QM_BANK_UNUSABLE},
      {"zeros", std::vector<uint8_t>(ref.bank.size()), QM_BANK_UNUSABLE},
      {"the image", ref.image, QM_BANK_UNUSABLE},
      {"half the bank", std::vector<uint8_t>(ref.bank.begin(), ref.bank.begin() + ref.bank.size() / 2),
       QM_BANK_UNUSABLE},
  };
  for (const Case& c : cases) {
    const uint8_t* bank = c.bank.empty() ? nullptr : c.bank.data();
    char message[300];
    qm_song* song = qm_open(ref.image.data(), ref.image.size(), bank, c.bank.size(), message, sizeof message);
    ASSERT_NE(song, nullptr) << c.name << ": the song still plays";
    EXPECT_EQ(qm_bank_status(song), c.state) << c.name;
    qm_close(song);
    if (c.state == QM_BANK_USABLE)
      EXPECT_STREQ(message, "") << c.name;
    else
      EXPECT_NE(std::string(message).find("(granular)"), std::string::npos) << c.name << ": " << message;

    // Asked to, the open refuses it, with the same words.
    qm_status status = QM_ERR_NULL;
    char refusal[300] = "";
    song = qm_open_ex(ref.image.data(), ref.image.size(), bank, c.bank.size(), QM_OPEN_REQUIRE_BANK, &status, refusal,
                      sizeof refusal);
    EXPECT_EQ(song != nullptr, c.state == QM_BANK_USABLE) << c.name;
    EXPECT_EQ(status, c.state == QM_BANK_USABLE ? QM_OK : QM_ERR_BANK) << c.name;
    EXPECT_STREQ(refusal, message) << c.name;
    qm_close(song);
  }

  // A song that reads no bank needs none, and ignores one given.
  const std::vector<uint8_t> image = changingTempoImage(6);
  for (const std::vector<uint8_t>* bank : {&std::as_const(noise), &ref.bank}) {
    char message[100] = "x";
    qm_song* song = qm_open_ex(image.data(), image.size(), bank->data(), bank->size(), QM_OPEN_REQUIRE_BANK, nullptr,
                               message, sizeof message);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(qm_bank_status(song), QM_BANK_NOT_NEEDED);
    EXPECT_STREQ(message, "");
    qm_close(song);
  }
}

// A song an editor changes while it plays: two synths, one through an echo
// whose tail carries state across the change. `note` is device b's note at
// row `at`; `extra` adds a device.
std::vector<uint8_t> editedSong(int at, const char* note, bool extra = false) {
  std::string text = R"(
tempo 150
rows-per-beat 4
length 64
device a saw-synth {
  attack-time 1; sustain-level 200; release-time 5; filter-mode 0
  note seq step 4 C-4 E-4 G-4 C-5 G-4 E-4 C-4 E-4 G-4 C-5 G-4 E-4 C-4 E-4 G-4 C-5
}
device b saw-synth {
  attack-time 1; sustain-level 180; release-time 5; filter-mode 0
)";
  text += "  " + std::to_string(at) + ": " + note + "\n}\n";
  text += R"(device e stereo-echo { dry-l 254; dry-r 254; echo-l 120; echo-r 120; length-l 9; length-r 13; feedback-l 90; feedback-r 90 }
send a -> e 255
send b -> e 255
send e -> master 180
)";
  if (extra) text += "device c saw-synth { 0: A-3 }\nsend c -> master 100\n";
  return test::compileSongText(text);
}

// An editor's new build takes over from the old song's state: from where it
// continues to the take-over row and on, it plays sample for sample as the
// new build does from its start, and it starts close behind that row when
// the edit lies after it.
TEST(LibraryApi, ANewBuildContinuesFromTheOldSongsStateExactly) {
  constexpr int32_t kRecentRows = 8, kTakeOver = 26, kPlayedRows = 20;
  const std::vector<uint8_t> old = editedSong(40, "D-4");
  const struct {
    const char* what;
    std::vector<uint8_t> image;
    int32_t differs;
    int32_t lowest, highest;  // where the new build may continue from
    bool muteB = false;       // the new build mutes device b (the states of the old one are not its own)
  } cases[] = {
      {"an edit after the take-over row", editedSong(40, "F-4"), 40, kTakeOver - kRecentRows, kTakeOver},
      {"an edit before it", editedSong(12, "F-4"), 12, 1, 12},
      {"a device added", editedSong(40, "D-4", true), 0, 0, 0},
      {"b muted", old, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char error[200] = "";
    qm_song* from = qm_open(old.data(), old.size(), nullptr, 0, error, sizeof error);
    qm_song* next = qm_open(c.image.data(), c.image.size(), nullptr, 0, error, sizeof error);
    qm_song* fresh = qm_open(c.image.data(), c.image.size(), nullptr, 0, error, sizeof error);
    ASSERT_TRUE(from && next && fresh) << error;
    constexpr int32_t kDeviceB = 2;
    if (c.muteB) {
      ASSERT_EQ(qm_set_muted(next, kDeviceB, 1), QM_OK);
      ASSERT_EQ(qm_set_muted(fresh, kDeviceB, 1), QM_OK);
    }
    EXPECT_EQ(qm_first_differing_row(from, next), c.differs);
    if (!c.muteB) {
      EXPECT_EQ(qm_image_first_differing_row(old.data(), old.size(), c.image.data(), c.image.size()), c.differs);
    }
    ASSERT_EQ(qm_set_recent_states(from, kRecentRows, 4), QM_OK);
    pull(from, qm_row_start_frame(from, kPlayedRows), {2048});
    const int32_t standsAt = qm_continue_from(next, from, kTakeOver);
    EXPECT_GE(standsAt, c.lowest);
    EXPECT_LE(standsAt, c.highest);
    EXPECT_EQ(qm_row(next), standsAt);
    ASSERT_EQ(qm_seek(next, kTakeOver), 0);
    ASSERT_EQ(qm_seek(fresh, kTakeOver), 0);
    const uint64_t frames = qm_length_frames(fresh) - qm_row_start_frame(fresh, kTakeOver);
    const std::vector<int16_t> continued = pull(next, frames, {4096});
    EXPECT_EQ(continued, pull(fresh, frames, {4096}));
    if (c.muteB) {
      ASSERT_EQ(qm_seek(from, kTakeOver), 0);
      EXPECT_NE(continued, pull(from, frames, {4096}));
    }
    // The states it shares serve a seek back as its own would.
    ASSERT_EQ(qm_seek(next, 8), 0);
    ASSERT_EQ(qm_seek(fresh, 8), 0);
    EXPECT_EQ(pull(next, 4410, {4410}), pull(fresh, 4410, {4410}));
    qm_close(fresh);
    qm_close(next);
    qm_close(from);
  }
}

// A loop's first row, pinned, is where a seek back lands without rendering,
// off every interval, and a new build that agrees up to it keeps it.
TEST(LibraryApi, APinnedStateServesTheLoopsSeekBackAndPassesToANewBuild) {
  constexpr int32_t kLoopFirst = 21, kLoopEnd = 45;
  const std::vector<uint8_t> old = editedSong(50, "D-4"), edited = editedSong(50, "F-4");
  char error[200] = "";
  qm_song* song = qm_open(old.data(), old.size(), nullptr, 0, error, sizeof error);
  qm_song* fresh = qm_open(old.data(), old.size(), nullptr, 0, error, sizeof error);
  ASSERT_TRUE(song && fresh) << error;
  ASSERT_EQ(qm_set_kept_states(song, 0, 0), QM_OK);
  ASSERT_EQ(qm_pin_state(song, kLoopFirst), QM_OK);
  pull(song, qm_row_start_frame(song, kLoopEnd), {4096});
  const uint64_t before = qm_rows_rendered(song);
  ASSERT_EQ(qm_seek(song, kLoopFirst), 0);
  EXPECT_EQ(qm_rows_rendered(song), before);
  ASSERT_EQ(qm_seek(fresh, kLoopFirst), 0);
  EXPECT_EQ(pull(song, 3 * 4410, {4096}), pull(fresh, 3 * 4410, {4096}));

  qm_song* next = qm_open(edited.data(), edited.size(), nullptr, 0, error, sizeof error);
  ASSERT_NE(next, nullptr) << error;
  ASSERT_GE(qm_continue_from(next, song, kLoopEnd), kLoopFirst);
  pull(next, 4410, {4096});
  const uint64_t rendered = qm_rows_rendered(next);
  ASSERT_EQ(qm_seek(next, kLoopFirst), 0);
  EXPECT_EQ(qm_rows_rendered(next), rendered);
  EXPECT_EQ(qm_pin_state(next, -2), QM_ERR_RANGE);
  qm_close(next);
  qm_close(fresh);
  qm_close(song);
}

// Meters read the blocks and change no sample: the master's peak is the
// loudest sample handed out, a muted device's is silence, a playing one's is
// not.
TEST(LibraryApi, MetersGiveEachDevicesPeakOfTheRowPlayingAndChangeNoSample) {
  const std::vector<uint8_t> image = editedSong(20, "D-4");
  char error[200] = "";
  qm_song* metered = qm_open(image.data(), image.size(), nullptr, 0, error, sizeof error);
  qm_song* plain = qm_open(image.data(), image.size(), nullptr, 0, error, sizeof error);
  ASSERT_TRUE(metered && plain) << error;
  ASSERT_EQ(qm_set_metering(metered, 1), QM_OK);
  ASSERT_EQ(qm_set_muted(metered, 2, 1), QM_OK);
  ASSERT_EQ(qm_set_muted(plain, 2, 1), QM_OK);
  constexpr int32_t kDevices = 4;  // master, a, b (muted), e
  for (int32_t row = 0; row < 24; ++row) {
    SCOPED_TRACE(row);
    const size_t frames = qm_row_frames_left(metered);
    std::vector<float> peaks(kDevices, -1.0f);
    ASSERT_EQ(qm_device_peaks(metered, peaks.data(), kDevices), kDevices);
    const std::vector<int16_t> pcm = pull(metered, frames, {frames});
    ASSERT_EQ(pcm, pull(plain, frames, {frames}));
    int loudest = 0;
    for (int16_t v : pcm) loudest = std::max(loudest, std::abs(static_cast<int>(v)));
    EXPECT_EQ(peaks[0] * 32768.0f, loudest);
    EXPECT_EQ(peaks[2], 0.0f);
    EXPECT_GT(peaks[1], 0.0f);
  }
  qm_close(plain);
  qm_close(metered);
}

TEST(LibraryApi, EveryCallSaysHowItWent) {
  EXPECT_STREQ(qm_version(), QM_VERSION_STRING);
  EXPECT_EQ(std::string(QM_VERSION_STRING), std::to_string(QM_VERSION_MAJOR) + "." + std::to_string(QM_VERSION_MINOR) +
                                                "." + std::to_string(QM_VERSION_PATCH));
  const qm_status statuses[] = {QM_OK,         QM_ERR_NULL, QM_ERR_RANGE, QM_ERR_IMAGE,
                                QM_ERR_MEMORY, QM_ERR_BANK, QM_ERR_STATE};
  for (const qm_status a : statuses) {
    EXPECT_GT(std::strlen(qm_status_text(a)), 0u);
    for (const qm_status b : statuses) {
      if (a != b) {
        EXPECT_STRNE(qm_status_text(a), qm_status_text(b));
      }
    }
  }

  // No handle.
  int16_t out[20];
  EXPECT_EQ(qm_last_error(nullptr), QM_ERR_NULL);
  EXPECT_EQ(qm_render_s16(nullptr, out, 10), 0u);
  EXPECT_EQ(qm_seek(nullptr, 0), -1);
  EXPECT_EQ(qm_seek_frame(nullptr, 0), QM_ERR_NULL);
  EXPECT_EQ(qm_seek_seconds(nullptr, 0.0), QM_ERR_NULL);
  EXPECT_EQ(qm_set_kept_states(nullptr, 1, 1), QM_ERR_NULL);
  EXPECT_EQ(qm_free_kept_states(nullptr), QM_ERR_NULL);
  EXPECT_EQ(qm_beat_position(nullptr, 0, nullptr, nullptr, nullptr), QM_ERR_NULL);
  EXPECT_EQ(qm_at_end(nullptr), 0);
  EXPECT_EQ(qm_length_frames(nullptr), 0u);
  EXPECT_EQ(qm_bar_row(nullptr, 1), -1);
  EXPECT_EQ(qm_set_recent_states(nullptr, 8, 4), QM_ERR_NULL);
  EXPECT_EQ(qm_continue_from(nullptr, nullptr, 0), -1);
  EXPECT_EQ(qm_first_differing_row(nullptr, nullptr), -1);
  EXPECT_EQ(qm_set_muted(nullptr, 1, 1), QM_ERR_NULL);
  EXPECT_EQ(qm_pin_state(nullptr, 0), QM_ERR_NULL);
  EXPECT_EQ(qm_image_first_differing_row(nullptr, 1, nullptr, 0), -1);
  EXPECT_EQ(qm_set_metering(nullptr, 1), QM_ERR_NULL);
  EXPECT_EQ(qm_device_peaks(nullptr, nullptr, 0), -1);

  // Opening.
  qm_status status = QM_OK;
  const uint8_t garbage[40] = {1, 2, 3};
  EXPECT_EQ(qm_open_ex(garbage, sizeof garbage, nullptr, 0, 0, &status, nullptr, 0), nullptr);
  EXPECT_EQ(status, QM_ERR_IMAGE);
  EXPECT_EQ(qm_open_ex(nullptr, 5, nullptr, 0, 0, &status, nullptr, 0), nullptr);
  EXPECT_EQ(status, QM_ERR_NULL);
  const std::vector<uint8_t> image = changingTempoImage(6);
  EXPECT_EQ(qm_open_ex(image.data(), image.size(), nullptr, 0, 2u, &status, nullptr, 0), nullptr);
  EXPECT_EQ(status, QM_ERR_RANGE);
  qm_song* song = qm_open_ex(image.data(), image.size(), nullptr, 0, 0, &status, nullptr, 0);
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(status, QM_OK);
  EXPECT_EQ(qm_last_error(song), QM_OK);

  // A handle: each call records its own status.
  struct Step {
    const char* call;
    std::function<long()> run;
    long result;
    qm_status status;
  };
  const Step steps[] = {
      {"render into NULL", [&] { return static_cast<long>(qm_render_s16(song, nullptr, 5)); }, 0, QM_ERR_NULL},
      {"render nothing into NULL", [&] { return static_cast<long>(qm_render_f32(song, nullptr, 0)); }, 0, QM_OK},
      {"seek before the start", [&] { return static_cast<long>(qm_seek(song, -1)); }, -1, QM_ERR_RANGE},
      {"seek past the end", [&] { return static_cast<long>(qm_seek(song, 7)); }, -1, QM_ERR_RANGE},
      {"seek to the last row", [&] { return static_cast<long>(qm_seek(song, 5)); }, 0, QM_OK},
      {"a negative interval", [&] { return static_cast<long>(qm_set_kept_states(song, -1, 0)); }, QM_ERR_RANGE,
       QM_ERR_RANGE},
      {"a negative recent count", [&] { return static_cast<long>(qm_set_recent_states(song, 8, -1)); },
       QM_ERR_RANGE, QM_ERR_RANGE},
      {"mute the master", [&] { return static_cast<long>(qm_set_muted(song, 0, 1)); }, QM_ERR_RANGE, QM_ERR_RANGE},
      {"continue from itself past the end", [&] { return static_cast<long>(qm_continue_from(song, song, 7)); }, -1,
       QM_ERR_RANGE},
      {"render to the end", [&] { return static_cast<long>(qm_render_s16(song, out, 10)); }, 10, QM_OK},
      {"past the end by time", [&] { return static_cast<long>(qm_seek_seconds(song, 1e9)); }, QM_ERR_RANGE,
       QM_ERR_RANGE},
      {"seek to the end", [&] { return static_cast<long>(qm_seek_frame(song, qm_length_frames(song))); }, QM_OK, QM_OK},
      {"render at the end", [&] { return static_cast<long>(qm_render_s16(song, out, 10)); }, 0, QM_OK},
      {"back by time", [&] { return static_cast<long>(qm_seek_seconds(song, 0.1)); }, QM_OK, QM_OK},
      {"to the end by time", [&] { return static_cast<long>(qm_seek_seconds(song, qm_length_seconds(song))); }, QM_OK,
       QM_OK},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.run(), s.result) << s.call;
    EXPECT_EQ(qm_last_error(song), s.status) << s.call;
  }
  EXPECT_EQ(qm_frame(song), qm_length_frames(song));
  EXPECT_EQ(qm_at_end(song), 1);
  EXPECT_EQ(qm_render_s16(song, out, 10), 0u);
  qm_close(song);
}

}  // namespace
}  // namespace qm
