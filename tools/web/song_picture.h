// What the studio draws of a song, read from the image it plays: for each
// device its window, its notes on a pitch grid, its triggers and the
// parameter columns that move.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qm::web {

// JSON: {"rows": N, "bars": [first row of each bar], "sends": [[source,
// destination, amount], ...], "devices": [{"index", "kind", "role" ("master",
// "instrument", "effect"), "first", "last" (the row window), "notes":
// [[row, end, key, channel], ...] (key 60 is C-4; end is the row a note off,
// the channel's next note or the window's end stops it), "hits": [[row,
// column, level], ...] (trigger columns), "moves": [{"column", "name",
// "points": [[row, byte], ...]}, ...] (parameter columns written with more
// than one value)}]}. "" when the image does not walk.
std::string songPictureJson(std::span<const uint8_t> image);

}  // namespace qm::web
