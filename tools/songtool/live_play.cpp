/*
 * Tracks where playback stands: it maps song rows to bar.beat.row using the rows-per-beat column
 * of an image's master table, reads --loop ranges in rows or bars, and formats the status line.
 * The grid is built lazily, and rowsPerBeat_ carries the value in force at the last row built, so
 * each call to extendTo continues where the previous one stopped. parseLoopRange relies on
 * firstRowOfBar to turn bar numbers into row numbers.
 */
#include "songtool/live_play.h"

#include <algorithm>
#include <cstdio>

#include "dsp/rates.h"

namespace qm::songtool {

BeatGrid::BeatGrid(std::span<const uint8_t> image) {
  SongLayout layout;
  ImageError error;
  if (!walkImage(image, &layout, &error)) return;
  headerRowsPerBeat_ = layout.rowsPerBeat;
  if (layout.masterOffset != 0) {
    const uint8_t* master = image.data() + layout.masterOffset;
    // The master table starts with a 16-bit row count, and its columns of `rows` bytes each follow
    // it.
    const size_t rows = readU16(master);
    // Volume, rows per beat, tempo: the second column.
    rowsPerBeatColumn_.assign(master + 2 + rows, master + 2 + 2 * rows);
  }
}

void BeatGrid::extendTo(int32_t row) const {
  while (static_cast<int32_t>(rows_.size()) <= row) {
    const size_t r = rows_.size();
    if (r == 0) rowsPerBeat_ = headerRowsPerBeat_;
    // 0xFF keeps the rows per beat in force, and rows past the column keep the last value.
    if (r < rowsPerBeatColumn_.size() && rowsPerBeatColumn_[r] != 0xFF) rowsPerBeat_ = rowsPerBeatColumn_[r];
    BeatPosition p;
    if (r > 0) {
      p = rows_.back();
      // A change of rows per beat starts a new beat where the old one is full.
      if (++p.row > std::max(rowsPerBeat_, 1)) {
        p.row = 1;
        if (++p.beat > kBeatsPerBar) {
          p.beat = 1;
          ++p.bar;
        }
      }
    }
    rows_.push_back(p);
  }
}

BeatPosition BeatGrid::at(int32_t row) const {
  if (row < 0) return {};
  extendTo(row);
  return rows_[static_cast<size_t>(row)];
}

int32_t BeatGrid::firstRowOfBar(int32_t bar) const {
  // Bars are at least one row of four beats: bar N starts before row 4N.
  constexpr int32_t kLimit = 1 << 20;
  for (int32_t r = 0; r < kLimit; ++r) {
    const BeatPosition p = at(r);
    // Bars rise with the row, so once a later bar appears the asked one has been passed; this is
    // always the case for a bar below 1.
    if (p.bar == bar && p.beat == 1 && p.row == 1) return r;
    if (p.bar > bar) return -1;
  }
  return -1;
}

namespace {

bool parseEnd(const std::string& text, const BeatGrid& grid, bool last, int32_t* row) {
  bool bars = false;
  std::string digits = text;
  if (!digits.empty() && digits[0] == 'b') {
    bars = true;
    digits = digits.substr(1);
  }
  // The "b" prefix marks bars. At most seven digits keep std::stoi within int32_t range.
  if (digits.empty() || digits.size() > 7 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int32_t n = std::stoi(digits);
  if (!bars) {
    *row = n;
    return true;
  }
  if (n < 1) return false;
  // A bar end is the row before the next bar starts. With four rows a beat, "b5..b8" gives first =
  // 64 and last = firstRowOfBar(9) - 1 = 127.
  const int32_t start = grid.firstRowOfBar(last ? n + 1 : n);
  if (start < 0) return false;
  *row = last ? start - 1 : start;
  return true;
}

}  // namespace

bool parseLoopRange(const std::string& text, const BeatGrid& grid, int32_t* first, int32_t* last, std::string* error) {
  // The text is split at its first "..". Row ends are taken as written, while bar ends must lie
  // within the grid's reach.
  const size_t dots = text.find("..");
  if (dots == std::string::npos || !parseEnd(text.substr(0, dots), grid, false, first) ||
      !parseEnd(text.substr(dots + 2), grid, true, last)) {
    *error = "--loop takes FROM..TO in rows (64..127) or bars (b5..b8), not '" + text + "'";
    return false;
  }
  if (*last < *first) {
    *error = "--loop " + text + " ends before it starts";
    return false;
  }
  return true;
}

std::string statusText(const BeatPosition& beat, const std::string& section, int64_t songFrame) {
  // Song frames are converted to tenths of a second, then printed as minutes, seconds and tenths:
  // 953 tenths shows as 01:35.3. The section name is padded or cut to 16 characters.
  const int64_t tenths = songFrame * 10 / kSampleRate;
  char text[96];
  std::snprintf(text, sizeof text, " %4d.%d.%-2d %-16.16s %02lld:%02lld.%lld", beat.bar, beat.beat, beat.row,
                section.c_str(), static_cast<long long>(tenths / 600), static_cast<long long>(tenths / 10 % 60),
                static_cast<long long>(tenths % 10));
  return text;
}

}  // namespace qm::songtool
