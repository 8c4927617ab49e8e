// Song positions as musicians write them: a row counted from 0 ("64"), or
// bar, beat and row within the beat counted from 1 ("b17", "b17.3",
// "b17.3.2"), as the play status line shows them; and the beat grid that
// turns one into the other. The song language, --from and --loop all read
// positions here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::song {

constexpr int kBeatsPerBar = 4;  // the images hold no metre; the songs are in four

// Bar, beat and row within the beat, each counted from 1 ("17.3.2").
struct BeatPosition {
  int32_t bar = 1;
  int32_t beat = 1;
  int32_t row = 1;
};

// A position as written: a row, or a bar with, when given, its beat and the
// row within that beat (0 where left out: the whole bar, the whole beat).
struct SongPosition {
  bool inBars = false;
  int64_t row = 0;
  int32_t bar = 0, beat = 0, rowInBeat = 0;
};

// Whether `text` is written as a bar position ("b" and a digit), right or
// wrong, rather than a name.
bool isBarPosition(const std::string& text);

// Reads "64", "b17", "b17.3" or "b17.3.2". False with a message naming the
// text when it reads as neither, or a part counted from 1 is 0.
bool parseSongPosition(const std::string& text, SongPosition* position, std::string* error);

// The bar.beat.row of every song row, from the header's rows per beat and
// the master table's rows-per-beat column (255 keeps the value before it);
// rows past the table keep its last value. A change of rows per beat starts
// a new beat where the old one is full.
class BeatGrid {
 public:
  explicit BeatGrid(int headerRowsPerBeat = 4, std::vector<uint8_t> masterRowsPerBeat = {});
  // From a song image's header and master table (four rows a beat when the
  // image does not read).
  explicit BeatGrid(std::span<const uint8_t> image);

  BeatPosition at(int32_t row) const;
  // The first row of a bar (from 1); -1 when the bar is past every row it knows.
  int32_t firstRowOfBar(int32_t bar) const;
  // The row a position names: its first row, or with `last` the last row of
  // what it names (a bar or a beat whole, as the end of a range). False with
  // a message when the position names no row (beat 5 of a bar, row 5 of a
  // beat of four, a bar past every row the grid knows).
  bool rowOf(const SongPosition& position, bool last, int64_t* row, std::string* error) const;
  // The rows per beat in force on `row`.
  int rowsPerBeatAt(int32_t row) const;

 private:
  void extendTo(int32_t row) const;
  // The first row at or after `target` in bar.beat.row order; -1 past the grid's reach.
  int32_t firstRowFrom(const BeatPosition& target) const;
  int headerRowsPerBeat_ = 4;
  std::vector<uint8_t> masterRowsPerBeat_;
  mutable std::vector<BeatPosition> rows_;
  mutable std::vector<int> rowsPerBeat_;
};

}  // namespace qm::song
