// The C interface of the library: a loaded engine that hands out whole rows
// in pieces of any size.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "platform/gsm_decoder.h"
#include "quillmoor.h"

namespace {

using qm::Engine;
using qm::EngineSnapshot;

// A snapshot is kept the first time the engine reaches a multiple of this
// many rows, so that a seek backwards renders fewer rows silently than this
// (a state of this song is about 13 MB: its delay lines), up to a total size.
constexpr int32_t kSnapshotSpacingRows = 128;
constexpr size_t kKeptStatesBytes = size_t{256} << 20;
constexpr float kPcmScale = 1.0f / 32768.0f;

void copyError(const std::string& text, char* error, size_t size) {
  if (!error || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

}  // namespace

struct qm_song {
  std::vector<uint8_t> image;
  std::vector<uint8_t> bank;
  std::unique_ptr<Engine> engine;
  struct Kept {
    std::unique_ptr<EngineSnapshot> state;  // null when not taken
    uint64_t rowsFrames = 0;
  };
  std::vector<Kept> snapshots;  // index i: taken at row i x kSnapshotSpacingRows
  size_t keptBytes = 0;
  // The row being handed out: all of it is rendered when it starts, so the
  // engine itself always stands at a row boundary.
  std::vector<float> block;
  std::vector<int16_t> pcm;
  int32_t rowFrames = 0;
  int32_t rowFramesUsed = 0;
  uint64_t rowsFrames = 0;  // frames of the rows started so far

  bool load(std::string* error) {
    auto fresh = std::make_unique<Engine>();
    qm::LoadOptions options;
    options.decodeSample = qm::decodeGsmSample;
    options.soundBank = bank;
    if (!fresh->load(image, options, error)) return false;
    engine = std::move(fresh);
    rowFrames = rowFramesUsed = 0;
    rowsFrames = 0;
    return true;
  }

  // Without memory for it, the state is not kept: seeks then go further.
  void keepSnapshot() {
    const int32_t row = engine->songRow();
    if (row % kSnapshotSpacingRows != 0 || keptBytes >= kKeptStatesBytes) return;
    const size_t slot = static_cast<size_t>(row / kSnapshotSpacingRows);
    if (slot < snapshots.size() && snapshots[slot].state) return;
    try {
      std::unique_ptr<EngineSnapshot> taken = engine->snapshot();
      if (!taken) return;
      if (slot >= snapshots.size()) snapshots.resize(slot + 1);
      keptBytes += taken->bytes;
      snapshots[slot] = {std::move(taken), rowsFrames};
    } catch (const std::bad_alloc&) {
    }
  }

  // Puts the engine at the last snapshot at or before the row.
  bool restoreBefore(int32_t row) {
    for (size_t slot = std::min(static_cast<size_t>(row / kSnapshotSpacingRows) + 1, snapshots.size()); slot-- > 0;) {
      const Kept& kept = snapshots[slot];
      if (kept.state && engine->restore(*kept.state)) {
        rowsFrames = kept.rowsFrames;
        rowFrames = rowFramesUsed = 0;
        return true;
      }
    }
    return false;
  }

  // Starts and renders the next row whole; its frames are then handed out.
  void nextRow() {
    keepSnapshot();
    engine->startRow();
    rowFrames = engine->samplesPerRow();
    rowsFrames += static_cast<uint64_t>(rowFrames);
    engine->mixBlock(block.data(), rowFrames);
    engine->blockToPcm(block.data(), pcm.data(), 2 * static_cast<size_t>(rowFrames));
    rowFramesUsed = 0;
  }

  // Renders the next row without handing it out.
  void skipRow() {
    keepSnapshot();
    engine->startRow();
    rowFrames = rowFramesUsed = engine->samplesPerRow();
    rowsFrames += static_cast<uint64_t>(rowFrames);
    engine->mixBlock(block.data(), rowFrames);
  }

  template <typename Out, typename Convert>
  size_t render(Out* out, size_t frames, Convert convert) {
    size_t done = 0;
    while (done < frames) {
      if (rowFramesUsed == rowFrames) {
        if (engine->songRow() >= engine->songRows()) break;
        nextRow();
      }
      const size_t n = std::min(frames - done, static_cast<size_t>(rowFrames - rowFramesUsed));
      const int16_t* from = pcm.data() + 2 * static_cast<size_t>(rowFramesUsed);
      for (size_t i = 0; i < 2 * n; ++i) out[2 * done + i] = convert(from[i]);
      done += n;
      rowFramesUsed += static_cast<int32_t>(n);
    }
    return done;
  }

  int32_t row() const { return rowFramesUsed < rowFrames ? engine->songRow() - 1 : engine->songRow(); }
  // The master's values in the row being handed out. At a row boundary the
  // engine has not applied the next row's master entry yet.
  qm::MasterState master() const {
    qm::MasterState state{
        .tempo = engine->tempo(), .rowsPerBeat = engine->rowsPerBeat(), .volume = engine->masterVolume()};
    if (row() == engine->songRow()) qm::applyMasterRow(engine->layout().master, static_cast<size_t>(row()), state);
    return state;
  }
};

extern "C" {

qm_song* qm_open(const void* image, size_t image_size, const void* bank, size_t bank_size, char* error,
                 size_t error_size) {
  if (!image && image_size > 0) {
    copyError("no image bytes", error, error_size);
    return nullptr;
  }
  if (!bank) bank_size = 0;
  try {
    auto song = std::make_unique<qm_song>();
    const auto* bytes = static_cast<const uint8_t*>(image);
    song->image.assign(bytes, bytes + image_size);
    if (bank_size > 0) {
      const auto* bankBytes = static_cast<const uint8_t*>(bank);
      song->bank.assign(bankBytes, bankBytes + bank_size);
    }
    // The engine trusts what its loader walks; the full check stands before it.
    const std::vector<qm::ImageError> faults = qm::checkImage(song->image);
    if (!faults.empty()) {
      copyError("not a song image: byte " + std::to_string(faults.front().offset) + ": " + faults.front().message,
                error, error_size);
      return nullptr;
    }
    std::string reason;
    if (!song->load(&reason)) {
      copyError("not a song image: " + reason, error, error_size);
      return nullptr;
    }
    song->block.resize(2 * static_cast<size_t>(qm::kMaxBlockFrames));
    song->pcm.resize(2 * static_cast<size_t>(qm::kMaxBlockFrames));
    return song.release();
  } catch (const std::bad_alloc&) {
    copyError("out of memory", error, error_size);
    return nullptr;
  }
}

void qm_close(qm_song* song) { delete song; }

size_t qm_render_s16(qm_song* song, int16_t* out, size_t frames) {
  if (!song || !out) return 0;
  return song->render(out, frames, [](int16_t s) { return s; });
}

size_t qm_render_f32(qm_song* song, float* out, size_t frames) {
  if (!song || !out) return 0;
  return song->render(out, frames, [](int16_t s) { return static_cast<float>(s) * kPcmScale; });
}

int qm_seek(qm_song* song, int32_t row) {
  if (!song || row < 0 || row > song->engine->songRows()) return -1;
  try {
    if (row < song->engine->songRow() && !song->restoreBefore(row)) {
      std::string ignored;  // the image loaded once already
      song->snapshots.clear();
      song->keptBytes = 0;
      song->load(&ignored);
    }
    while (song->engine->songRow() < row) song->skipRow();
    song->rowFrames = song->rowFramesUsed = 0;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int32_t qm_row(const qm_song* song) { return song ? song->row() : 0; }

size_t qm_row_frames_left(qm_song* song) {
  if (!song) return 0;
  if (song->rowFramesUsed == song->rowFrames) {
    if (song->engine->songRow() >= song->engine->songRows()) return 0;
    song->nextRow();
  }
  return static_cast<size_t>(song->rowFrames - song->rowFramesUsed);
}
uint64_t qm_frame(const qm_song* song) {
  return song ? song->rowsFrames - static_cast<uint64_t>(song->rowFrames - song->rowFramesUsed) : 0;
}
int32_t qm_rows(const qm_song* song) { return song ? song->engine->songRows() : 0; }

int32_t qm_tempo(const qm_song* song) { return song ? song->master().tempo : 0; }

int32_t qm_rows_per_beat(const qm_song* song) { return song ? song->master().rowsPerBeat : 0; }

}  // extern "C"
