// songtool play: the composer's playback of exactly what render writes, with
// the song position, a looped range, and a reload on every save.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/song_image.h"
#include "songtool/language/song_parser.h"

namespace qm::songtool {

constexpr int kBeatsPerBar = 4;  // the images hold no metre; the songs are in four

// Bar, beat and row within the beat, each counted from 1 ("17.3.2").
struct BeatPosition {
  int32_t bar = 1;
  int32_t beat = 1;
  int32_t row = 1;
};

// The bar.beat.row of every song row, from the header's and master table's
// rows per beat; rows past the table keep its last value.
class BeatGrid {
 public:
  explicit BeatGrid(std::span<const uint8_t> image);
  BeatPosition at(int32_t row) const;
  // The first row of a bar (from 1); -1 when the bar is past every row it knows.
  int32_t firstRowOfBar(int32_t bar) const;

 private:
  void extendTo(int32_t row) const;
  int32_t headerRowsPerBeat_ = 4;
  int masterRows_ = 0;
  std::vector<uint8_t> masterColumns_;  // the master table's volume, rows per beat and tempo, copied
  mutable std::vector<BeatPosition> rows_;
  mutable MasterState master_;
};

// A section of the arrangement where the source plays it at its top level.
struct SectionSpan {
  std::string name;
  int32_t first = 0;
  int32_t end = 0;  // exclusive
};

// The sections the source's top level plays (play NAME at ROW, ... [times N]
// [every N]), each until the next one starts or the song ends; sorted.
std::vector<SectionSpan> arrangementSections(const song::SongSource& source, int32_t songRows);
// The name of the section playing at `row`, or "".
std::string sectionAt(const std::vector<SectionSpan>& sections, int32_t row);

// "FROM..TO" with rows ("64..127") or bars from 1 ("b5..b8", both bars
// whole), TO included. False with a message when it does not read.
bool parseLoopRange(const std::string& text, const BeatGrid& grid, int32_t* first, int32_t* last, std::string* error);

// The status text: "17.3.2  chorus  01:23.4".
std::string statusText(const BeatPosition& beat, const std::string& section, int64_t songFrame);

}  // namespace qm::songtool
