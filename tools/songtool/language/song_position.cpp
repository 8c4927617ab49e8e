/*
 * Reads written positions and maps them onto song rows through a beat grid. parseSongPosition only
 * checks the text's form; BeatGrid supplies the song's rows per beat and turns a bar, beat and row
 * into a row number. The grid is built lazily: the const methods at, rowsPerBeatAt and
 * firstRowFrom call extendTo, which grows the mutable rows_ and rowsPerBeat_ caches one row at a
 * time. The caches are only ever appended to, so a row's position never changes once computed.
 * rowOf joins these: it finds the first row at or after a target and checks that the match is
 * exact.
 */
#include "songtool/language/song_position.h"

#include <algorithm>
#include <tuple>

#include "engine/song_image.h"

namespace qm::song {

namespace {

// How far the grid counts: bars of up to 1020 rows (255 rows a beat) past
// any row a song holds.
constexpr int32_t kReach = 1 << 20;
// Nine digits reach at most 999,999,999, which fits an int32_t, so the casts in parseSongPosition
// cannot overflow.
constexpr size_t kMaxDigits = 9;  // rows past any song (its length is a 31-bit count)

bool before(const BeatPosition& a, const BeatPosition& b) {
  return std::tie(a.bar, a.beat, a.row) < std::tie(b.bar, b.beat, b.row);
}
bool same(const BeatPosition& a, const BeatPosition& b) { return !before(a, b) && !before(b, a); }

// Digits at `at` (at most kMaxDigits), moving `at` past them.
bool digits(const std::string& text, size_t* at, int64_t* value) {
  // Reads up to kMaxDigits digits and fails if a digit still follows, so "1234567890" is refused
  // rather than cut short. Leading zeros pass ("007" is 7), and `at` only moves on success.
  size_t i = *at;
  *value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - *at < kMaxDigits)
    *value = *value * 10 + (text[i++] - '0');
  if (i == *at || (i < text.size() && text[i] >= '0' && text[i] <= '9')) return false;
  *at = i;
  return true;
}

std::string beatName(int32_t bar, int32_t beat) { return std::to_string(bar) + "." + std::to_string(beat); }

}  // namespace

bool isBarPosition(const std::string& text) {
  return text.size() >= 2 && text[0] == 'b' && text[1] >= '0' && text[1] <= '9';
}

bool parseSongPosition(const std::string& text, SongPosition* position, std::string* error) {
  *position = SongPosition{};
  const auto bad = [&] {
    *error =
        "expected a position: a row from 0 (64) or bar.beat.row from 1 (b17, b17.3, b17.3.2), found '" + text + "'";
    return false;
  };
  size_t at = 0;
  int64_t n = 0;
  // A plain row must be all digits: "64" gives row 64, while "64x" or "" fails.
  if (!isBarPosition(text)) {
    if (!digits(text, &at, &n) || at != text.size()) return bad();
    position->row = n;
    return true;
  }
  position->inBars = true;
  at = 1;
  int64_t parts[3] = {0, 0, 0};
  int given = 0;
  while (true) {
    if (!digits(text, &at, &parts[given])) return bad();
    ++given;
    if (at == text.size()) break;
    if (text[at] != '.' || given == 3) return bad();
    ++at;
  }
  static const char* const kPart[] = {"bars", "beats", "rows within a beat"};
  // Only the parts actually written must be nonzero, since 0 in the others means "left out".
  for (int k = 0; k < given; ++k)
    if (parts[k] == 0) {
      *error = std::string(kPart[k]) + " count from 1 (" + text + ")";
      return false;
    }
  position->bar = static_cast<int32_t>(parts[0]);
  position->beat = static_cast<int32_t>(parts[1]);
  position->rowInBeat = static_cast<int32_t>(parts[2]);
  // The row within a beat is not bounded here, because the beat's length depends on the song;
  // rowOf checks it.
  if (position->beat > kBeatsPerBar) {
    *error = text + " is past the " + std::to_string(kBeatsPerBar) + " beats of a bar";
    return false;
  }
  return true;
}

BeatGrid::BeatGrid(int headerRowsPerBeat, std::vector<uint8_t> masterRowsPerBeat)
    : headerRowsPerBeat_(headerRowsPerBeat), masterRowsPerBeat_(std::move(masterRowsPerBeat)) {}

BeatGrid::BeatGrid(std::span<const uint8_t> image) {
  SongLayout layout;
  ImageError error;
  // An image that does not walk leaves the defaults: four rows a beat and no master column.
  if (!walkImage(image, &layout, &error)) return;
  headerRowsPerBeat_ = layout.rowsPerBeat;
  const MasterTable& master = layout.master;
  // Only the master table's first `rows` entries are used, and a negative count gives none.
  masterRowsPerBeat_.assign(master.rowsPerBeat.begin(), master.rowsPerBeat.begin() + std::max(master.rows, 0));
}

void BeatGrid::extendTo(int32_t row) const {
  while (static_cast<int32_t>(rows_.size()) <= row) {
    const size_t r = rows_.size();
    // Row 0 takes the header value and each later row inherits the value before it. A master entry
    // other than kKeepByte then overrides it, and rows past the table keep the last value.
    int rowsPerBeat = r == 0 ? headerRowsPerBeat_ : rowsPerBeat_.back();
    if (r < masterRowsPerBeat_.size() && masterRowsPerBeat_[r] != kKeepByte) rowsPerBeat = masterRowsPerBeat_[r];
    BeatPosition p;
    if (r > 0) {
      p = rows_.back();
      // The row's own rows per beat decides whether it still fits the running beat, and 0 counts
      // as 1. With 4 a beat, rows 0..3 are 1.1.1..1.1.4, row 4 is 1.2.1 and row 16 is 2.1.1. If
      // the value drops to 2 while at 1.1.3, the next row is 1.2.1.
      if (++p.row > std::max(rowsPerBeat, 1)) {
        p.row = 1;
        if (++p.beat > kBeatsPerBar) {
          p.beat = 1;
          ++p.bar;
        }
      }
    }
    rows_.push_back(p);
    rowsPerBeat_.push_back(rowsPerBeat);
  }
}

BeatPosition BeatGrid::at(int32_t row) const {
  if (row < 0) return {};
  extendTo(row);
  return rows_[static_cast<size_t>(row)];
}

int BeatGrid::rowsPerBeatAt(int32_t row) const {
  // A negative row is read as row 0.
  extendTo(std::max(row, 0));
  return std::max(rowsPerBeat_[static_cast<size_t>(std::max(row, 0))], 1);
}

int32_t BeatGrid::firstRowFrom(const BeatPosition& target) const {
  extendTo(0);
  // Grows the grid until its last row reaches the target, giving up at kReach rows. Positions rise
  // strictly with the row, so lower_bound can search rows_ as sorted.
  while (before(rows_.back(), target)) {
    if (static_cast<int32_t>(rows_.size()) >= kReach) return -1;
    extendTo(static_cast<int32_t>(rows_.size()));
  }
  return static_cast<int32_t>(std::lower_bound(rows_.begin(), rows_.end(), target, before) - rows_.begin());
}

int32_t BeatGrid::firstRowOfBar(int32_t bar) const {
  if (bar < 1) return -1;
  return firstRowFrom({bar, 1, 1});
}

bool BeatGrid::rowOf(const SongPosition& p, bool last, int64_t* row, std::string* error) const {
  if (!p.inBars) {
    *row = p.row;
    return true;
  }
  const std::string written = "b" + std::to_string(p.bar) + (p.beat ? "." + std::to_string(p.beat) : "") +
                              (p.rowInBeat ? "." + std::to_string(p.rowInBeat) : "");
  // Left-out parts become 1, so "b17" targets 17.1.1.
  const BeatPosition target{p.bar, std::max(p.beat, 1), std::max(p.rowInBeat, 1)};
  const int32_t first = firstRowFrom(target);
  if (first < 0) {
    *error = written + " lies past row " + std::to_string(kReach - 1) + ", beyond any song";
    return false;
  }
  // Found a later row instead of the exact target: the beat had fewer rows than asked. For
  // example, b2.1.5 in a grid of four rows a beat lands on 2.2.1.
  if (!same(rows_[static_cast<size_t>(first)], target)) {
    // Only the row within the beat can miss: every bar has its four beats.
    const int32_t beatStart = firstRowFrom({p.bar, p.beat, 1});
    const int rows = rowsPerBeatAt(beatStart);
    *error = written + " is past the " + std::to_string(rows) + " rows of beat " + beatName(p.bar, p.beat) +
             " (the song has " + std::to_string(rows) + " rows per beat there)";
    return false;
  }
  // A written row names itself even with `last`. Otherwise the end is the row before the next
  // beat, or before the next bar for a whole bar or beat 4.
  if (!last || p.rowInBeat > 0) {
    *row = first;
    return true;
  }
  // Four rows a beat: b2 with `last` looks for 3.1.1 (row 32) and gives 31, b2.2 gives 23 and b2.4
  // gives 31.
  BeatPosition next{p.bar + 1, 1, 1};
  if (p.beat > 0 && p.beat < kBeatsPerBar) next = {p.bar, p.beat + 1, 1};
  const int32_t end = firstRowFrom(next);
  if (end < 0) {
    *error = written + " ends past row " + std::to_string(kReach - 1) + ", beyond any song";
    return false;
  }
  *row = end - 1;
  return true;
}

}  // namespace qm::song
