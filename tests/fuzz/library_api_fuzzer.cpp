// Fuzzes libquillmoor through its C interface as a program uses it: open
// image bytes (with bank bytes from the same input, or the project's bank),
// then pulls and seeks that the input chooses, checking what quillmoor.h
// promises after each: a pull gives at most the frames asked, fewer only at
// the end; the row and frame counters move forward by what was pulled and
// back only on a seek; a seek out of range changes nothing; a row lasts
// 2 646 000 / (tempo x rows per beat) frames; the float form is the 16-bit
// sample over 32768; and a row's first frames are the same however the
// handle got there.
//
// Input: a flags byte (bit 0: the project's bank instead of the input's;
// bits 1 to 6: the size of the error buffer), the image's and the bank's
// sizes (two bytes each, little-endian), kOperations operations of three
// bytes, then the image and the bank bytes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "fuzz_inputs.h"
#include "quillmoor.h"

namespace {

constexpr size_t kOperations = 8;
constexpr size_t kHeaderBytes = 5 + 3 * kOperations;
// Bounds on the work of one input, so that a run stays quick: a pull asks
// for at most this many frames, a seek goes at most this many rows in.
constexpr size_t kMaxPullFrames = 12000;
constexpr int32_t kMaxSeekRow = 6;
constexpr uint64_t kFramesPerMinute = 60 * QM_SAMPLE_RATE;  // a row is this over tempo x rows per beat
constexpr int kMinRowsPerMinute = 30;                       // so no row lasts more than two seconds
constexpr size_t kComparedFrames = 32;                      // of a row's start, against an earlier visit

[[noreturn]] void fail() { __builtin_trap(); }
void expect(bool promise) {
  if (!promise) fail();
}

class Driver {
 public:
  explicit Driver(qm_song* song) : song_(song), rows_(qm_rows(song)) {
    expect(rows_ >= 0 && row() == 0 && qm_frame(song) == 0);
    atRowStart();
  }

  void operate(uint8_t code, uint16_t argument) {
    switch (code % 6) {
      case 0:
        pull(argument % kMaxPullFrames, false);
        break;
      case 1:
        pull(argument % kMaxPullFrames, true);
        break;
      case 2: {  // the rest of the row, as a caller that pulls whole rows does
        const size_t left = qm_row_frames_left(song_);
        const int32_t before = row();
        pull(left, (argument & 1) != 0);
        expect(left == 0 || row() == before + 1);
        if (left > 0) atRowStart();
        break;
      }
      case 3:
        seek(static_cast<int32_t>(argument % (std::min(rows_, kMaxSeekRow) + 1)));
        break;
      case 4: {  // out of range: before the start or past the end
        const int64_t target = (argument & 1) ? -1 - (argument >> 1) : int64_t{rows_} + 1 + (argument >> 1);
        if (target > std::numeric_limits<int32_t>::max()) break;
        const int32_t rowBefore = row();
        const uint64_t frameBefore = qm_frame(song_);
        expect(qm_seek(song_, static_cast<int32_t>(target)) == -1 && row() == rowBefore &&
               qm_frame(song_) == frameBefore);
        break;
      }
      default:
        pull(0, (argument & 1) != 0);
        break;
    }
    checkRow();
  }

 private:
  int32_t row() const { return qm_row(song_); }

  void pull(size_t frames, bool asFloat) {
    const int32_t rowBefore = row();
    const uint64_t frameBefore = qm_frame(song_);
    // Exactly the frames asked, so that a write past them is caught.
    std::vector<int16_t> pcm(2 * frames);
    std::vector<float> floats(asFloat ? 2 * frames : 0);
    const size_t got = asFloat ? qm_render_f32(song_, floats.data(), frames) : qm_render_s16(song_, pcm.data(), frames);
    expect(got <= frames);
    if (asFloat)
      for (size_t i = 0; i < 2 * got; ++i) {
        const float v = floats[i];
        const float scaled = v * 32768.0f;
        expect(std::isfinite(v) && scaled == std::floor(scaled) && scaled >= -32768.0f && scaled <= 32767.0f);
        pcm[i] = static_cast<int16_t>(scaled);
      }
    expect(qm_frame(song_) == frameBefore + got);
    expect(row() >= rowBefore && row() <= rows_);
    if (got < frames) expect(row() == rows_ && qm_row_frames_left(song_) == 0);
    if (got == 0) return;
    if (startRow_ >= 0) compareRowStart(pcm, got);
    startRow_ = -1;
  }

  void seek(int32_t target) {
    expect(qm_seek(song_, target) == 0 && row() == target);
    atRowStart();
  }

  // The handle stands at the start of its row: where that row starts in
  // frames, and its first frames, must match every other visit.
  void atRowStart() {
    startRow_ = row();
    const auto [known, first] = rowFrame_.try_emplace(startRow_, qm_frame(song_));
    if (!first) expect(known->second == qm_frame(song_));
    if (startRow_ < rows_) expect(qm_row_frames_left(song_) == rowFrames());
  }

  // The frames of the row being handed out, from its tempo and rows per beat.
  uint64_t rowFrames() const {
    const int64_t pace = int64_t{qm_tempo(song_)} * qm_rows_per_beat(song_);
    expect(pace >= kMinRowsPerMinute);
    return kFramesPerMinute / static_cast<uint64_t>(pace);
  }

  void compareRowStart(const std::vector<int16_t>& pcm, size_t frames) {
    const size_t n = 2 * std::min(frames, kComparedFrames);
    std::vector<int16_t>& seen = rowStart_[startRow_];
    const size_t same = std::min(n, seen.size());
    expect(std::equal(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(same), seen.begin()));
    if (n > seen.size()) seen.assign(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // What holds between operations: a row of the song, one that lasts what
  // its tempo says (at most two seconds), and frames left only before the end.
  void checkRow() {
    expect(row() >= 0 && row() <= rows_);
    const size_t left = qm_row_frames_left(song_);
    if (row() == rows_) {
      expect(left == 0);
      return;
    }
    expect(left > 0 && left <= rowFrames());
  }

  qm_song* song_;
  int32_t rows_;
  int32_t startRow_ = -1;  // the row whose start the next pull begins at, or -1
  std::map<int32_t, uint64_t> rowFrame_;
  std::map<int32_t, std::vector<int16_t>> rowStart_;
};

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::fuzz::soundBank();  // made once, not inside the first input's time
  // A null handle and missing bytes are refused, not followed.
  char error[64];
  expect(qm_open(nullptr, 4, nullptr, 0, error, sizeof error) == nullptr && error[0] != '\0');
  int16_t pcm[2];
  qm_close(nullptr);
  expect(qm_render_s16(nullptr, pcm, 1) == 0 && qm_seek(nullptr, 0) == -1 && qm_row(nullptr) == 0 &&
         qm_rows(nullptr) == 0 && qm_frame(nullptr) == 0 && qm_row_frames_left(nullptr) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const uint8_t flags = data[0];
  const size_t rest = size - kHeaderBytes;
  const size_t imageSize = std::min<size_t>(u16(data + 1), rest);
  const size_t bankSize = std::min<size_t>(u16(data + 3), rest - imageSize);
  // Exact-size copies: a read past either is caught.
  const std::vector<uint8_t> image(data + kHeaderBytes, data + kHeaderBytes + imageSize);
  const std::vector<uint8_t> ownBank(data + kHeaderBytes + imageSize, data + kHeaderBytes + imageSize + bankSize);
  const std::vector<uint8_t>& bank = (flags & 1) ? qm::fuzz::soundBank() : ownBank;
  std::vector<char> error((flags >> 1) & 63);
  qm_song* song = qm_open(image.data(), image.size(), bank.empty() ? nullptr : bank.data(), bank.size(),
                          error.empty() ? nullptr : error.data(), error.size());
  if (!song) {
    // A reason, cut to the buffer and terminated.
    if (!error.empty()) expect(std::memchr(error.data(), '\0', error.size()) != nullptr);
    if (error.size() > 1) expect(error[0] != '\0');
    return 0;
  }
  {
    Driver driver(song);
    for (size_t k = 0; k < kOperations; ++k) {
      const uint8_t* op = data + 5 + 3 * k;
      driver.operate(op[0], u16(op + 1));
    }
  }
  qm_close(song);
  return 0;
}
