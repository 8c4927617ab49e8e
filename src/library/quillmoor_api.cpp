// The C interface of the library: a loaded engine that hands out whole rows
// in pieces of any size, keeps states for seeks and knows the song's clock
// from its tempo table.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/image_diff.h"
#include "engine/kind.h"
#include "engine/song_image.h"
#include "engine/sound_bank.h"
#include "engine/state_bytes.h"
#include "library/state_copy.h"
#include "platform/gsm_decoder.h"
#include "quillmoor.h"

#ifdef QM_PROJECT_VERSION
static_assert(std::string_view(QM_PROJECT_VERSION) == QM_VERSION_STRING,
              "include/quillmoor.h states a version other than the project's");
#endif

namespace {

using qm::Engine;
using qm::EngineSnapshot;

constexpr float kPcmScale = 1.0f / 32768.0f;
constexpr int32_t kBeatsPerBar = 4;  // the images hold no metre; the song tools count bars of four

void copyError(const std::string& text, char* error, size_t size) {
  if (!error || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

// Where every row starts and the tempo and rows per beat it plays at, from
// the header and the master table alone, by the engine's rule
// (applyMasterRow; rows past the table keep the last values), without
// rendering anything.
class RowClock {
 public:
  explicit RowClock(const qm::SongLayout& layout) : rows_(static_cast<int32_t>(layout.songRows)) {
    const qm::MasterTable& master = layout.master;
    const int32_t tableRows = std::min(rows_, master.rows);
    qm::MasterState state{.tempo = layout.tempo, .rowsPerBeat = layout.rowsPerBeat};
    start_.reserve(static_cast<size_t>(tableRows) + 1);
    tempo_.reserve(static_cast<size_t>(tableRows));
    rowsPerBeat_.reserve(static_cast<size_t>(tableRows));
    start_.push_back(0);
    for (size_t r = 0; r < static_cast<size_t>(tableRows); ++r) {
      qm::applyMasterRow(master, r, state);
      tempo_.push_back(state.tempo);
      rowsPerBeat_.push_back(state.rowsPerBeat);
      start_.push_back(start_.back() + static_cast<uint64_t>(qm::rowFrames(state.tempo, state.rowsPerBeat)));
    }
    tailTempo_ = state.tempo;
    tailRowsPerBeat_ = state.rowsPerBeat;
    tailFrames_ = static_cast<uint64_t>(qm::rowFrames(state.tempo, state.rowsPerBeat));
  }

  int32_t rows() const { return rows_; }
  int32_t tableRows() const { return static_cast<int32_t>(tempo_.size()); }
  // Row 0 to rows().
  uint64_t start(int32_t row) const {
    if (row < tableRows()) return start_[static_cast<size_t>(row)];
    return start_.back() + static_cast<uint64_t>(row - tableRows()) * tailFrames_;
  }
  uint64_t length() const { return start(rows_); }
  // The row holding a frame before length().
  int32_t rowAt(uint64_t frame) const {
    if (frame < start_.back())
      return static_cast<int32_t>(std::upper_bound(start_.begin(), start_.end(), frame) - start_.begin()) - 1;
    return tableRows() + static_cast<int32_t>((frame - start_.back()) / tailFrames_);
  }
  // Row 0 to rows(): at the end, the values of the last row.
  int32_t tempo(int32_t row) const { return row < tableRows() ? tempo_[static_cast<size_t>(row)] : tailTempo_; }
  int32_t rowsPerBeat(int32_t row) const {
    return row < tableRows() ? rowsPerBeat_[static_cast<size_t>(row)] : tailRowsPerBeat_;
  }

 private:
  int32_t rows_ = 0;
  std::vector<uint64_t> start_;  // of each table row, then the end of the table
  std::vector<int32_t> tempo_;
  std::vector<int32_t> rowsPerBeat_;
  int32_t tailTempo_ = 0;
  int32_t tailRowsPerBeat_ = 0;
  uint64_t tailFrames_ = 1;
};

struct BeatPosition {
  int32_t bar = 1;
  int32_t beat = 1;
  int32_t row = 1;
};

// Bar, beat and row within the beat of every row, as the song tools count
// them: a row past the rows per beat in force starts the next beat. Kept per
// table row; past the table the rows per beat are fixed, so a position is a
// count of rows from the first row after it.
class BeatGrid {
 public:
  explicit BeatGrid(const RowClock& clock) {
    BeatPosition p;
    positions_.reserve(static_cast<size_t>(clock.tableRows()));
    for (int32_t r = 0; r < clock.tableRows(); ++r) {
      if (r > 0) p = next(p, clock.rowsPerBeat(r));
      positions_.push_back(p);
    }
    tailRowsPerBeat_ = std::max(clock.rowsPerBeat(clock.tableRows()), 1);
    tailFirst_ = positions_.empty() ? BeatPosition{} : next(p, tailRowsPerBeat_);
  }

  BeatPosition at(int32_t row) const {
    if (row < static_cast<int32_t>(positions_.size())) return positions_[static_cast<size_t>(row)];
    const int64_t perBar = int64_t{kBeatsPerBar} * tailRowsPerBeat_;
    const int64_t count = (int64_t{tailFirst_.bar} - 1) * perBar + (tailFirst_.beat - 1) * int64_t{tailRowsPerBeat_} +
                          (tailFirst_.row - 1) + (row - static_cast<int32_t>(positions_.size()));
    return {static_cast<int32_t>(count / perBar + 1), static_cast<int32_t>(count % perBar / tailRowsPerBeat_ + 1),
            static_cast<int32_t>(count % tailRowsPerBeat_ + 1)};
  }

 private:
  static BeatPosition next(BeatPosition p, int32_t rowsPerBeat) {
    if (++p.row > std::max(rowsPerBeat, 1)) {
      p.row = 1;
      if (++p.beat > kBeatsPerBar) {
        p.beat = 1;
        ++p.bar;
      }
    }
    return p;
  }

  std::vector<BeatPosition> positions_;
  int32_t tailRowsPerBeat_ = 1;
  BeatPosition tailFirst_;  // of the first row past the table
};

// The bytes of the wave a device reads at `offset` lie inside the bank: a
// 32-bit byte count, then that many bytes of 16-bit samples (the granular
// sampler's rule; what lies past the bank it plays as zeros).
bool waveInside(std::span<const uint8_t> bank, uint32_t offset) {
  constexpr uint64_t kCountBytes = 4;
  if (uint64_t{offset} + kCountBytes > bank.size()) return false;
  const uint64_t samples = qm::readU32(bank.data() + offset) >> 1;
  return uint64_t{offset} + kCountBytes + 2 * samples <= bank.size();
}

std::string deviceList(const Engine& engine, const std::vector<int>& indices) {
  std::string text = indices.size() == 1 ? "device " : "devices ";
  for (size_t i = 0; i < indices.size(); ++i) {
    const char* kind = "";
    for (const qm::DeviceRecord& r : engine.layout().devices)
      if (r.index == indices[i]) kind = qm::kindDescriptor(static_cast<uint8_t>(r.kind)).name;
    if (i > 0) text += i + 1 == indices.size() ? " and " : ", ";
    text += std::to_string(indices[i]) + " (" + kind + ")";
  }
  return text;
}

// What the song's bank readers found, and the sentence the programs would
// print about it (empty when there is nothing to say).
qm_bank_state bankState(Engine& engine, std::span<const uint8_t> bank, std::string* message) {
  std::vector<int> readers, silent, cut;
  for (int index = 0; index < engine.deviceCount(); ++index) {
    const qm::Device* d = engine.device(index);
    if (!d || !d->soundBankUse().reads) continue;
    readers.push_back(index);
    if (!d->soundBankUse().playable)
      silent.push_back(index);
    else if (!waveInside(bank, d->soundBankUse().offset))
      cut.push_back(index);
  }
  message->clear();
  if (readers.empty()) return QM_BANK_NOT_NEEDED;
  if (bank.empty()) {
    *message =
        "no sound bank given; " + deviceList(engine, readers) + (readers.size() == 1 ? " is" : " are") + " silent";
    return QM_BANK_MISSING;
  }
  std::vector<qm::BankWave> waves;
  std::string parseError;
  const bool parsed = qm::parseSoundBank(bank, &waves, &parseError);
  if (parsed && silent.empty() && cut.empty()) return QM_BANK_USABLE;

  *message = parsed ? "the sound bank lacks waves the song reads" : "the sound bank cannot be read: " + parseError;
  if (!silent.empty())
    *message += "; " + deviceList(engine, silent) + (silent.size() == 1 ? " is" : " are") + " silent";
  if (!cut.empty())
    *message +=
        "; " + deviceList(engine, cut) + (cut.size() == 1 ? " plays its wave" : " play their waves") + " cut short";
  return QM_BANK_UNUSABLE;
}

}  // namespace

// How far pulls render ahead of what they hand out, and in how many parts a
// kept state is copied: while a state is copied the engine stands still, so
// the rows ahead must last the pulls that copy it (for the song in this
// project 7 rows are 19 pulls of 2048 frames).
constexpr int kRowsHeld = 8;  // the row handed out and up to 7 ahead
constexpr int kStateParts = 8;

struct qm_song {
  std::vector<uint8_t> image;
  std::vector<uint8_t> bank;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<RowClock> clock;
  std::unique_ptr<BeatGrid> grid;
  qm_bank_state bank_state = QM_BANK_NOT_NEEDED;
  qm_status status = QM_OK;

  // States kept for seeks, by row. Shared: a new build of the song takes the
  // ones that hold for it too (qm_continue_from).
  struct Kept {
    int32_t row = 0;
    std::shared_ptr<const EngineSnapshot> state;
  };
  std::vector<Kept> kept;
  size_t keptBytes = 0;
  // Recent states: the last few on a short interval, so that an editor's new
  // build continues from close behind where the song plays. By row; when
  // full, the one furthest from a new one's row makes way for it.
  std::vector<Kept> recent;
  int32_t recentInterval = 0;
  int32_t recentCount = 0;
  std::vector<char> muted;  // by device; states are a mute set's own
  // The pinned state: a loop's first row, held apart from the others (its
  // state null until the song stands there).
  Kept pinned{-1, nullptr};
  size_t lastStateBytes = 0;  // the size the next state is expected to have
  bool statesUncopyable = false;
  int32_t keepInterval = QM_KEPT_STATES_INTERVAL_ROWS;
  size_t keepMaxBytes = QM_KEPT_STATES_MAX_BYTES;
  // A state being copied a part at a time (the engine stands at its row
  // until it is done).
  qm::StateCopy copying;

  // The rows rendered for pulls, in a ring: the one being handed out, then
  // those rendered ahead. The engine stands at the row after the last of
  // them (at the position itself when there is none).
  struct RenderedRow {
    std::vector<int16_t> pcm;
    std::vector<float> peaks;  // each device's, while metering
    int32_t row = 0;
    int32_t frames = 0;
  };
  bool metering = false;
  std::vector<float> skippedPeaks;  // where the peaks of rows not handed out go
  RenderedRow held[kRowsHeld];
  int first = 0;     // the row handed out
  int count = 0;     // rows held
  int32_t used = 0;  // frames of the row handed out already handed out
  std::vector<float> block;
  uint64_t rowsRendered = 0;

  bool load(std::string* error) {
    auto fresh = std::make_unique<Engine>();
    qm::LoadOptions options;
    options.decodeSample = qm::decodeGsmSample;
    options.soundBank = bank;
    if (!fresh->load(image, options, error)) return false;
    muted.resize(static_cast<size_t>(fresh->layout().deviceCount), 0);
    for (size_t i = 0; i < muted.size(); ++i)
      if (muted[i]) fresh->setMuted(static_cast<int>(i), true);
    fresh->setMetering(metering);
    engine = std::move(fresh);
    // The states of the engine before share its samples and rows.
    kept.clear();
    keptBytes = 0;
    recent.clear();
    pinned.state.reset();
    copying.reset();
    count = 0;
    return true;
  }

  RenderedRow& heldRow(int i) { return held[(first + i) % kRowsHeld]; }
  const RenderedRow& heldRow(int i) const { return held[(first + i) % kRowsHeld]; }

  int32_t row() const {
    if (count == 0) return engine->songRow();
    return used < heldRow(0).frames ? heldRow(0).row : heldRow(0).row + 1;
  }
  uint64_t frame() const {
    return count == 0 ? clock->start(engine->songRow()) : clock->start(heldRow(0).row) + static_cast<uint64_t>(used);
  }
  bool atEnd() const { return row() >= engine->songRows(); }
  bool engineAtEnd() const { return engine->songRow() >= engine->songRows(); }

  static std::vector<Kept>::iterator at(std::vector<Kept>& states, int32_t r) {
    return std::lower_bound(states.begin(), states.end(), r, [](const Kept& k, int32_t v) { return k.row < v; });
  }
  static bool holds(const std::vector<Kept>& states, int32_t r) {
    const auto i =
        std::lower_bound(states.begin(), states.end(), r, [](const Kept& k, int32_t v) { return k.row < v; });
    return i != states.end() && i->row == r;
  }
  // Whether a state of `bytes` at row r is due to be kept: its row is on the
  // interval, none is kept there yet, and it fits the bound.
  bool keptDue(int32_t r, size_t bytes) const {
    return keepInterval > 0 && r % keepInterval == 0 && keptBytes + bytes <= keepMaxBytes && !holds(kept, r);
  }
  bool pinDue(int32_t r) const { return r == pinned.row && !pinned.state; }
  bool recentDue(int32_t r) const {
    return recentInterval > 0 && recentCount > 0 && r % recentInterval == 0 && !holds(recent, r) && !holds(kept, r);
  }

  // Whether to copy the state where the engine stands: a kept state of the
  // last one's size would be due there, or a recent one.
  bool stateDue() const {
    const int32_t r = engine->songRow();
    if (statesUncopyable || copying.underWay()) return false;
    return keptDue(r, lastStateBytes) || recentDue(r) || pinDue(r);
  }

  // Keeps a state copied at its row, as a kept state when one is due there,
  // else as a recent one when that is due.
  void keepState(std::shared_ptr<const EngineSnapshot> state) {
    const int32_t r = state->songRow;
    if (pinDue(r)) pinned.state = state;
    if (keptDue(r, state->bytes)) {
      keptBytes += state->bytes;
      kept.insert(at(kept, r), Kept{r, std::move(state)});
      return;
    }
    if (!recentDue(r)) return;
    if (static_cast<int32_t>(recent.size()) >= recentCount) {
      auto furthest = std::max_element(recent.begin(), recent.end(), [r](const Kept& a, const Kept& b) {
        return std::abs(a.row - r) < std::abs(b.row - r);
      });
      recent.erase(furthest);
    }
    recent.insert(at(recent, r), Kept{r, std::move(state)});
  }

  // The kept and recent states at or before `row`, latest first.
  std::vector<const Kept*> statesBefore(int32_t row) const {
    std::vector<const Kept*> out;
    for (const std::vector<Kept>* states : {&kept, &recent})
      for (const Kept& k : *states)
        if (k.row <= row) out.push_back(&k);
    if (pinned.state && pinned.row <= row) out.push_back(&pinned);
    std::sort(out.begin(), out.end(), [](const Kept* a, const Kept* b) { return a->row > b->row; });
    return out;
  }

  // One part of the copy of the state where the engine stands, begun when
  // none is under way; done, it is kept if it fits the bound. Without memory
  // for it, the state is not kept: seeks then go further.
  void copyStatePart() {
    try {
      switch (copying.copyPart(*engine, kStateParts)) {
        case qm::StateCopy::Step::Going:
          return;
        case qm::StateCopy::Step::Failed:
          statesUncopyable = true;
          return;
        case qm::StateCopy::Step::Done:
          break;
      }
      std::unique_ptr<EngineSnapshot> state = copying.take();
      lastStateBytes = state->bytes;
      keepState(std::move(state));
    } catch (const std::bad_alloc&) {
      copying.reset();
    }
  }

  // Before the engine moves: the copy under way is finished, and the state
  // where it stands kept if due.
  void keepStateBeforeMoving() {
    if (stateDue()) copyStatePart();
    while (copying.underWay()) copyStatePart();
  }

  // Frees the states off the interval, then, from the first that does not
  // fit the bound, the later ones; in place, so that freeing allocates nothing.
  void freeStates(int32_t interval, size_t maxBytes) {
    copying.reset();
    size_t staying = 0, bytes = 0;
    for (Kept& k : kept) {
      if (interval <= 0 || k.row % interval != 0) continue;
      if (bytes + k.state->bytes > maxBytes) break;
      bytes += k.state->bytes;
      kept[staying++] = std::move(k);
    }
    kept.erase(kept.begin() + static_cast<ptrdiff_t>(staying), kept.end());
    keptBytes = bytes;
  }

  // Renders the engine's next row into the ring, after those held.
  void renderRow() {
    keepStateBeforeMoving();
    RenderedRow& into = heldRow(count++);
    into.row = engine->songRow();
    engine->startRow();
    into.frames = engine->samplesPerRow();
    engine->mixBlock(block.data(), into.frames);
    engine->blockToPcm(block.data(), into.pcm.data(), 2 * static_cast<size_t>(into.frames));
    if (metering) {
      engine->takePeaks(into.peaks.data(), into.peaks.size());
      // The master's: what is handed out.
      int loudest = 0;
      for (size_t i = 0; i < 2 * static_cast<size_t>(into.frames); ++i)
        loudest = std::max(loudest, std::abs(static_cast<int>(into.pcm[i])));
      if (!into.peaks.empty()) into.peaks[0] = static_cast<float>(loudest) * kPcmScale;
    }
    ++rowsRendered;
  }

  // Renders the next row without handing it out.
  void skipRow() {
    keepStateBeforeMoving();
    engine->startRow();
    engine->mixBlock(block.data(), engine->samplesPerRow());
    if (metering) engine->takePeaks(skippedPeaks.data(), skippedPeaks.size());
    ++rowsRendered;
  }

  // Moves on to the next row to hand out: one held ahead, or one rendered
  // now (`worked` then set). False at the end of the song.
  bool nextRow(bool* worked) {
    if (count > 1) {
      first = (first + 1) % kRowsHeld;
      --count;
      used = 0;
      return true;
    }
    if (engineAtEnd()) return false;
    count = 0;
    renderRow();
    used = 0;
    *worked = true;
    return true;
  }

  // One piece of work for a pull that did none: a part of the state due
  // where the engine stands, else a row ahead. Spread this way, a pull
  // that hands out rows rendered before it does a part of one of the two.
  void workAhead() {
    if (count == 0 || engineAtEnd()) return;
    if (copying.underWay() || stateDue()) {
      copyStatePart();
      return;
    }
    if (count < kRowsHeld) renderRow();
  }

  template <typename Out, typename Convert>
  size_t render(Out* out, size_t frames, Convert convert) {
    bool worked = false;
    size_t done = 0;
    while (done < frames) {
      if (count == 0 || used == heldRow(0).frames) {
        if (!nextRow(&worked)) break;
      }
      const RenderedRow& r = heldRow(0);
      const size_t n = std::min(frames - done, static_cast<size_t>(r.frames - used));
      const int16_t* from = r.pcm.data() + 2 * static_cast<size_t>(used);
      for (size_t i = 0; i < 2 * n; ++i) out[2 * done + i] = convert(from[i]);
      done += n;
      used += static_cast<int32_t>(n);
    }
    if (frames > 0 && !worked) workAhead();
    return done;
  }

  // The start of a row, 0 to songRows(); QM_ERR_MEMORY (nothing changed)
  // when the song must be loaded again and cannot be.
  qm_status seek(int32_t target) {
    for (int i = 0; i < count; ++i) {
      if (heldRow(i).row != target) continue;
      first = (first + i) % kRowsHeld;
      count -= i;
      used = 0;
      return QM_OK;
    }
    keepStateBeforeMoving();
    const int32_t standing = engine->songRow();
    bool restored = false;
    for (const Kept* k : statesBefore(target)) {
      if (k->row <= standing && standing <= target) break;  // going on from here renders less
      if ((restored = engine->restore(*k->state))) break;
    }
    if (!restored && target < standing) {
      std::string ignored;  // the image loaded once already
      if (!load(&ignored)) return QM_ERR_MEMORY;
    }
    count = 0;
    while (engine->songRow() < target) skipRow();
    // The first pull from here renders its row, and no more.
    if (!engineAtEnd()) keepStateBeforeMoving();
    return QM_OK;
  }

  // The row seek(target) would render from: the target itself when it is
  // held or kept, else the nearest kept state before it, or where the engine
  // stands when that is nearer (0 when the song must be loaded again).
  int32_t seekStart(int32_t target) const {
    for (int i = 0; i < count; ++i)
      if (heldRow(i).row == target) return target;
    const int32_t standing = engine->songRow();
    const std::vector<const Kept*> states = statesBefore(target);
    if (!states.empty()) return states[0]->row <= standing && standing <= target ? standing : states[0]->row;
    return standing <= target ? standing : 0;
  }

  // Takes a state written as bytes (the native tools write them): checked
  // whole before anything changes, then restored; the song stands at its row
  // with nothing rendered ahead. Kept as well when its row is due one.
  qm_status restoreState(std::span<const uint8_t> bytes) {
    std::unique_ptr<EngineSnapshot> state = qm::readEngineState(*engine, bytes);
    if (!state || state->songRow < 0 || state->songRow >= clock->rows()) return QM_ERR_STATE;
    // The clock a state carries (that of the row before it) must be this
    // song's: a state of another song is refused even when its devices look
    // alike.
    const int32_t before = state->songRow - 1;
    if (before >= 0 && (state->tempo != clock->tempo(before) || state->rowsPerBeat != clock->rowsPerBeat(before) ||
                        static_cast<uint64_t>(state->samplesPerRow) != clock->start(before + 1) - clock->start(before)))
      return QM_ERR_STATE;
    copying.reset();
    if (!engine->restore(*state)) return QM_ERR_STATE;
    count = 0;
    used = 0;
    keepState(std::move(state));
    return QM_OK;
  }

  // A new build of the song `from` plays takes its state: the latest state
  // `from` holds, or its engine where it stands, at or before `row` and
  // before the first row at which the two may sound different, together
  // with every state of `from` that holds for it. The row it then stands
  // at (0 when none was early enough: it stands at the start).
  // The first row at which this song and `other` may render differently.
  int32_t differsFrom(const qm_song& other) const {
    return muted == other.muted ? qm::firstDifferingRow(other.image, image) : 0;
  }

  int32_t continueFrom(qm_song& from, int32_t row) {
    const int32_t differs = differsFrom(from);
    const int32_t limit = std::min(row, differs);
    std::shared_ptr<const EngineSnapshot> best;
    const std::vector<const Kept*> states = from.statesBefore(limit);
    if (!states.empty()) best = states[0]->state;
    const int32_t standing = from.engine->songRow();
    if (standing <= limit && (!best || best->songRow < standing)) {
      from.keepStateBeforeMoving();  // a copy under way finishes first: it holds the engine still
      best = from.engine->snapshot();
    }
    copying.reset();
    count = 0;
    used = 0;
    int32_t standsAt = 0;
    // Row 0 is where every build starts anyway, and all a build whose
    // devices differ shares with this one.
    if (best && best->songRow > 0 && engine->restore(*best)) {
      standsAt = best->songRow;
    } else if (engine->songRow() != 0) {
      std::string ignored;  // the image loaded once already
      if (!load(&ignored)) throw std::bad_alloc();
    }
    kept.clear();
    keptBytes = 0;
    recent.clear();
    pinned = Kept{from.pinned.row, nullptr};
    for (const Kept* k : from.statesBefore(differs))
      if (k->row > 0) keepState(k->state);
    return standsAt;
  }

  qm_status seekFrame(uint64_t target) {
    if (target > clock->length()) return QM_ERR_RANGE;
    const int32_t r = target == clock->length() ? clock->rows() : clock->rowAt(target);
    const qm_status s = seek(r);
    if (s != QM_OK) return s;
    const uint64_t within = target - clock->start(r);
    if (within == 0) return QM_OK;
    bool worked = false;
    if (count == 0) nextRow(&worked);
    used = static_cast<int32_t>(within);
    return QM_OK;
  }
};

namespace {

// Records a call's status in the handle and hands it back.
qm_status recorded(qm_song* song, qm_status status) {
  song->status = status;
  return status;
}

// A seek that must load the song again may run out of memory there, before
// it changes anything.
template <typename Seek>
qm_status guarded(Seek seek) {
  try {
    return seek();
  } catch (const std::bad_alloc&) {
    return QM_ERR_MEMORY;
  }
}

}  // namespace

extern "C" {

const char* qm_version(void) { return QM_VERSION_STRING; }

const char* qm_status_text(qm_status status) {
  switch (status) {
    case QM_OK:
      return "no error";
    case QM_ERR_NULL:
      return "a NULL handle or buffer";
    case QM_ERR_RANGE:
      return "outside what the song has";
    case QM_ERR_IMAGE:
      return "not a song image";
    case QM_ERR_MEMORY:
      return "out of memory";
    case QM_ERR_BANK:
      return "the song's sound bank is missing or unusable";
    case QM_ERR_STATE:
      return "not a state of this song";
  }
  return "unknown status";
}

qm_status qm_last_error(const qm_song* song) { return song ? song->status : QM_ERR_NULL; }

qm_song* qm_open_ex(const void* image, size_t image_size, const void* bank, size_t bank_size, unsigned flags,
                    qm_status* status, char* error, size_t error_size) {
  qm_status ignored;
  qm_status& result = status ? *status : ignored;
  auto fail = [&](qm_status s, const std::string& reason) -> qm_song* {
    result = s;
    copyError(reason, error, error_size);
    return nullptr;
  };
  if ((flags & ~QM_OPEN_REQUIRE_BANK) != 0) return fail(QM_ERR_RANGE, "unknown flags");
  if (!image && image_size > 0) return fail(QM_ERR_NULL, "no image bytes");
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
    if (!faults.empty())
      return fail(QM_ERR_IMAGE,
                  "not a song image: byte " + std::to_string(faults.front().offset) + ": " + faults.front().message);
    std::string reason;
    if (!song->load(&reason)) return fail(QM_ERR_IMAGE, "not a song image: " + reason);
    song->clock = std::make_unique<RowClock>(song->engine->layout());
    song->grid = std::make_unique<BeatGrid>(*song->clock);
    std::string warning;
    song->bank_state = bankState(*song->engine, song->bank, &warning);
    if ((flags & QM_OPEN_REQUIRE_BANK) && (song->bank_state == QM_BANK_MISSING || song->bank_state == QM_BANK_UNUSABLE))
      return fail(QM_ERR_BANK, warning);
    song->block.resize(2 * static_cast<size_t>(qm::kMaxBlockFrames));
    for (auto& r : song->held) r.pcm.resize(2 * static_cast<size_t>(qm::kMaxBlockFrames));
    song->keepStateBeforeMoving();
    copyError(warning, error, error_size);
    result = QM_OK;
    return song.release();
  } catch (const std::bad_alloc&) {
    return fail(QM_ERR_MEMORY, "out of memory");
  }
}

qm_song* qm_open(const void* image, size_t image_size, const void* bank, size_t bank_size, char* error,
                 size_t error_size) {
  return qm_open_ex(image, image_size, bank, bank_size, 0, nullptr, error, error_size);
}

void qm_close(qm_song* song) { delete song; }

size_t qm_render_s16(qm_song* song, int16_t* out, size_t frames) {
  if (!song) return 0;
  if (recorded(song, !out && frames > 0 ? QM_ERR_NULL : QM_OK) != QM_OK) return 0;
  return song->render(out, frames, [](int16_t s) { return s; });
}

size_t qm_render_f32(qm_song* song, float* out, size_t frames) {
  if (!song) return 0;
  if (recorded(song, !out && frames > 0 ? QM_ERR_NULL : QM_OK) != QM_OK) return 0;
  return song->render(out, frames, [](int16_t s) { return static_cast<float>(s) * kPcmScale; });
}

int qm_at_end(const qm_song* song) { return song && song->atEnd() ? 1 : 0; }

int qm_seek(qm_song* song, int32_t row) {
  if (!song) return -1;
  const qm_status s =
      row < 0 || row > song->engine->songRows() ? QM_ERR_RANGE : guarded([&] { return song->seek(row); });
  return recorded(song, s) == QM_OK ? 0 : -1;
}

qm_status qm_seek_frame(qm_song* song, uint64_t frame) {
  if (!song) return QM_ERR_NULL;
  return recorded(song, guarded([&] { return song->seekFrame(frame); }));
}

qm_status qm_seek_seconds(qm_song* song, double seconds) {
  if (!song) return QM_ERR_NULL;
  const double frame = std::nearbyint(seconds * qm::kSampleRateD);
  // Also refuses NaN.
  if (!(frame >= 0.0 && frame <= static_cast<double>(song->clock->length()))) return recorded(song, QM_ERR_RANGE);
  return recorded(song, guarded([&] { return song->seekFrame(static_cast<uint64_t>(frame)); }));
}

qm_status qm_restore_state(qm_song* song, const void* bytes, size_t size) {
  if (!song) return QM_ERR_NULL;
  if (!bytes && size > 0) return recorded(song, QM_ERR_NULL);
  const std::span<const uint8_t> span(static_cast<const uint8_t*>(bytes), bytes ? size : 0);
  return recorded(song, guarded([&] { return song->restoreState(span); }));
}

int32_t qm_seek_start_row(const qm_song* song, int32_t row) {
  if (!song || row < 0 || row > song->engine->songRows()) return -1;
  return song->seekStart(row);
}

int32_t qm_row(const qm_song* song) { return song ? song->row() : 0; }

size_t qm_row_frames_left(qm_song* song) {
  if (!song) return 0;
  recorded(song, QM_OK);
  if (song->count == 0 || song->used == song->heldRow(0).frames) {
    bool worked = false;
    if (!song->nextRow(&worked)) return 0;
  }
  return static_cast<size_t>(song->heldRow(0).frames - song->used);
}

uint64_t qm_frame(const qm_song* song) { return song ? song->frame() : 0; }
int32_t qm_rows(const qm_song* song) { return song ? song->engine->songRows() : 0; }
int32_t qm_tempo(const qm_song* song) { return song ? song->clock->tempo(song->row()) : 0; }
int32_t qm_rows_per_beat(const qm_song* song) { return song ? song->clock->rowsPerBeat(song->row()) : 0; }

uint64_t qm_length_frames(const qm_song* song) { return song ? song->clock->length() : 0; }
double qm_length_seconds(const qm_song* song) {
  return song ? static_cast<double>(song->clock->length()) / qm::kSampleRateD : 0.0;
}
uint64_t qm_row_start_frame(const qm_song* song, int32_t row) {
  return song && row >= 0 && row <= song->clock->rows() ? song->clock->start(row) : 0;
}

int32_t qm_bars(const qm_song* song) {
  if (!song || song->clock->rows() == 0) return 0;
  return song->grid->at(song->clock->rows() - 1).bar;
}

int32_t qm_bar_row(const qm_song* song, int32_t bar) {
  if (!song || bar < 1 || bar > qm_bars(song)) return -1;
  // Bars only grow with the row: the first row of the bar.
  int32_t low = 0, high = song->clock->rows() - 1;
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (song->grid->at(mid).bar < bar)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

qm_status qm_beat_position(const qm_song* song, int32_t row, int32_t* bar, int32_t* beat, int32_t* row_in_beat) {
  if (!song) return QM_ERR_NULL;
  if (row < 0 || row >= song->clock->rows()) return QM_ERR_RANGE;
  const BeatPosition p = song->grid->at(row);
  if (bar) *bar = p.bar;
  if (beat) *beat = p.beat;
  if (row_in_beat) *row_in_beat = p.row;
  return QM_OK;
}

qm_bank_state qm_bank_status(const qm_song* song) { return song ? song->bank_state : QM_BANK_NOT_NEEDED; }

qm_status qm_set_kept_states(qm_song* song, int32_t interval_rows, size_t max_bytes) {
  if (!song) return QM_ERR_NULL;
  if (interval_rows < 0) return recorded(song, QM_ERR_RANGE);
  song->keepInterval = interval_rows;
  song->keepMaxBytes = max_bytes;
  song->freeStates(interval_rows, max_bytes);
  return recorded(song, QM_OK);
}

qm_status qm_free_kept_states(qm_song* song) {
  if (!song) return QM_ERR_NULL;
  song->freeStates(0, 0);
  song->recent.clear();
  return recorded(song, QM_OK);
}

qm_status qm_set_recent_states(qm_song* song, int32_t interval_rows, int32_t count) {
  if (!song) return QM_ERR_NULL;
  if (interval_rows < 0 || count < 0) return recorded(song, QM_ERR_RANGE);
  song->recentInterval = interval_rows;
  song->recentCount = count;
  if (interval_rows == 0 || count == 0) {
    song->recent.clear();
  } else {
    std::erase_if(song->recent, [&](const qm_song::Kept& k) { return k.row % interval_rows != 0; });
    while (static_cast<int32_t>(song->recent.size()) > count) song->recent.erase(song->recent.begin());
  }
  return recorded(song, QM_OK);
}

int32_t qm_continue_from(qm_song* song, qm_song* from, int32_t row) {
  if (!song || !from) return -1;
  if (row < 0 || row > song->engine->songRows()) {
    recorded(song, QM_ERR_RANGE);
    return -1;
  }
  int32_t standsAt = -1;
  const qm_status s = guarded([&] {
    standsAt = song->continueFrom(*from, row);
    return QM_OK;
  });
  return recorded(song, s) == QM_OK ? standsAt : -1;
}

qm_status qm_pin_state(qm_song* song, int32_t row) {
  if (!song) return QM_ERR_NULL;
  if (row < -1 || row > song->engine->songRows()) return recorded(song, QM_ERR_RANGE);
  if (row != song->pinned.row) song->pinned = qm_song::Kept{row, nullptr};
  if (row < 0 || !song->pinDue(row)) return recorded(song, QM_OK);
  // Where the engine stands, or among the states held: taken now.
  return recorded(song, guarded([&] {
    if (song->engine->songRow() == row && song->count == 0 && !song->copying.underWay()) {
      song->pinned.state = song->engine->snapshot();
    } else {
      for (const qm_song::Kept* k : song->statesBefore(row))
        if (k->row == row) song->pinned.state = k->state;
    }
    return QM_OK;
  }));
}

int32_t qm_first_differing_row(const qm_song* a, const qm_song* b) {
  if (!a || !b) return -1;
  return std::min(a->differsFrom(*b), std::max(a->engine->songRows(), b->engine->songRows()));
}

int32_t qm_image_first_differing_row(const void* a, size_t a_size, const void* b, size_t b_size) {
  if ((!a && a_size > 0) || (!b && b_size > 0)) return -1;
  return qm::firstDifferingRow(std::span<const uint8_t>(static_cast<const uint8_t*>(a), a ? a_size : 0),
                               std::span<const uint8_t>(static_cast<const uint8_t*>(b), b ? b_size : 0));
}

qm_status qm_set_metering(qm_song* song, int on) {
  if (!song) return QM_ERR_NULL;
  return recorded(song, guarded([&] {
    const size_t devices = on ? static_cast<size_t>(song->engine->deviceCount()) : 0;
    for (auto& r : song->held) r.peaks.assign(devices, 0.0f);
    song->skippedPeaks.assign(devices, 0.0f);
    song->metering = on != 0;
    song->engine->setMetering(song->metering);
    return QM_OK;
  }));
}

int32_t qm_device_peaks(qm_song* song, float* out, int32_t count) {
  if (!song || (!out && count > 0)) return -1;
  const int32_t n = std::min(count, song->engine->deviceCount());
  const bool held = song->metering && song->count > 0;
  for (int32_t d = 0; d < n; ++d) out[d] = held ? song->heldRow(0).peaks[static_cast<size_t>(d)] : 0.0f;
  return std::max(n, 0);
}

qm_status qm_set_muted(qm_song* song, int32_t device, int muted) {
  if (!song) return QM_ERR_NULL;
  if (device < 1 || device >= static_cast<int32_t>(song->muted.size())) return recorded(song, QM_ERR_RANGE);
  const char now = muted ? 1 : 0;
  if (song->muted[static_cast<size_t>(device)] == now) return recorded(song, QM_OK);
  song->muted[static_cast<size_t>(device)] = now;
  song->engine->setMuted(device, now != 0);
  // The states kept are those of the other mute set.
  song->freeStates(0, 0);
  song->recent.clear();
  song->pinned.state.reset();
  return recorded(song, QM_OK);
}

int32_t qm_kept_state_count(const qm_song* song) { return song ? static_cast<int32_t>(song->kept.size()) : 0; }
size_t qm_kept_state_bytes(const qm_song* song) { return song ? song->keptBytes : 0; }
uint64_t qm_rows_rendered(const qm_song* song) { return song ? song->rowsRendered : 0; }

}  // extern "C"
