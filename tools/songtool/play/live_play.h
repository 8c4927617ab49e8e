// songtool play: the composer's playback of exactly what render writes, with
// the song position, a looped range, and a reload on every save.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/song_image.h"
#include "songtool/language/song_parser.h"
#include "songtool/language/song_position.h"

namespace qm::songtool {

using song::BeatGrid;
using song::BeatPosition;
using song::kBeatsPerBar;

// A section of the arrangement where the source plays it at its top level.
struct SectionSpan {
  std::string name;
  int32_t first = 0;
  int32_t end = 0;  // exclusive
};

// The sections the source's top level plays (play NAME at ROW, ... [times N]
// [every N]), each until the next one starts or the song ends; sorted.
// Bar positions ("play verse at b9") are counted on `grid`.
std::vector<SectionSpan> arrangementSections(const song::SongSource& source, int32_t songRows,
                                             const BeatGrid& grid = BeatGrid());
// The name of the section playing at `row`, or "".
std::string sectionAt(const std::vector<SectionSpan>& sections, int32_t row);

// "FROM..TO" in song positions ("64..127", "b5..b8", "b5.3..b6.2"), TO
// included and a bar or beat at TO whole. False with a message when it does
// not read.
bool parseLoopRange(const std::string& text, const BeatGrid& grid, int32_t* first, int32_t* last, std::string* error);

// The status text: "17.3.2  chorus  01:23.4".
std::string statusText(const BeatPosition& beat, const std::string& section, int64_t songFrame);

}  // namespace qm::songtool
