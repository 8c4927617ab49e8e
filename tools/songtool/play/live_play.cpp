/*
 * Turns a parsed song source and its beat grid into the arrangement's section spans, looks up
 * which section holds a row, reads the `--loop` range and formats the one-line play status.
 * `arrangementSections` builds its spans from the song's `section` blocks and `play` statements.
 * `sectionAt` then searches those spans, so it expects them sorted and chained end to start. Bar
 * positions become rows through `BeatGrid::rowOf` in both the section placement and the loop
 * range.
 */
#include "songtool/play/live_play.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "dsp/rates.h"

namespace qm::songtool {

std::vector<SectionSpan> arrangementSections(const song::SongSource& source, int32_t songRows, const BeatGrid& grid) {
  using song::TokenType;
  // In the first pass, each section block's name is paired with the number of its last "rows"
  // statement.
  std::vector<std::pair<std::string, int32_t>> lengths;  // a section's own 'rows', 0 when it has none
  for (const song::Statement& s : source.statements) {
    if (s.tokens.size() < 2 || s.tokens[0].text != "section" || !s.hasBlock) continue;
    int32_t rows = 0;
    for (const song::Statement& inner : s.block)
      if (inner.tokens.size() >= 2 && inner.tokens[0].text == "rows" && inner.tokens[1].type == TokenType::Number)
        rows = static_cast<int32_t>(inner.tokens[1].number);
    lengths.push_back({s.tokens[1].text, rows});
  }
  std::vector<SectionSpan> spans;
  for (const song::Statement& s : source.statements) {
    const std::vector<song::Token>& t = s.tokens;
    if (t.size() < 2 || t[0].text != "play") continue;
    // Only `play` statements naming a known section place it. The first section of that name is
    // matched.
    const auto section = std::find_if(lengths.begin(), lengths.end(), [&](const auto& l) { return l.first == t[1].text; });
    if (section == lengths.end()) continue;
    std::vector<int32_t> at;
    int32_t times = 1, every = section->second;
    bool placed = true;
    for (size_t i = 2; i < t.size(); ++i) {
      if (t[i].text == "on") placed = false;  // a pattern named like a section, played on a device
      if (t[i].text == "at")
        for (size_t j = i + 1; j < t.size(); j += 2) {
          song::SongPosition position;
          std::string error;
          int64_t row = t[j].number;
          if (t[j].type != TokenType::Number &&
              !(t[j].type == TokenType::Word && song::parseSongPosition(t[j].text, &position, &error) &&
                grid.rowOf(position, false, &row, &error)))
            break;
          at.push_back(static_cast<int32_t>(row));
          if (j + 1 >= t.size() || t[j + 1].type != TokenType::Comma) break;
        }
      if (t[i].text == "times" && i + 1 < t.size()) times = static_cast<int32_t>(t[i + 1].number);
      if (t[i].text == "every" && i + 1 < t.size()) every = static_cast<int32_t>(t[i + 1].number);
    }
    if (!placed) continue;
    // A section played with no "at" starts at row 0.
    if (at.empty()) at.push_back(0);
    // With no step between repeats, a section without "rows" or "every" is placed once, however
    // many times is asked.
    if (every <= 0) times = 1;
    for (const int32_t row : at)
      for (int32_t k = 0; k < times; ++k) spans.push_back({section->first, row + k * every, songRows});
  }
  std::sort(spans.begin(), spans.end(), [](const SectionSpan& a, const SectionSpan& b) { return a.first < b.first; });
  // After sorting by start, each span ends where the next one starts, and the last keeps
  // `songRows` as its end.
  for (size_t i = 0; i + 1 < spans.size(); ++i) spans[i].end = spans[i + 1].first;
  return spans;
}

std::string sectionAt(const std::vector<SectionSpan>& sections, int32_t row) {
  for (const SectionSpan& s : sections)
    if (s.first <= row && row < s.end) return s.name;
  return {};
}

bool parseLoopRange(const std::string& text, const BeatGrid& grid, int32_t* first, int32_t* last, std::string* error) {
  const size_t dots = text.find("..");
  if (dots == std::string::npos) {
    *error = "--loop takes FROM..TO in rows (64..127) or bars from 1 (b5..b8, b5.3..b6.2), not '" + text + "'";
    return false;
  }
  song::SongPosition from, to;
  int64_t a = 0, b = 0;
  std::string problem;
  if (!song::parseSongPosition(text.substr(0, dots), &from, &problem) ||
      !song::parseSongPosition(text.substr(dots + 2), &to, &problem) || !grid.rowOf(from, false, &a, &problem) ||
      !grid.rowOf(to, true, &b, &problem)) {
    *error = "--loop " + text + ": " + problem;
    return false;
  }
  if (a > INT32_MAX || b > INT32_MAX) {
    *error = "--loop " + text + " lies past the last row";
    return false;
  }
  *first = static_cast<int32_t>(a);
  *last = static_cast<int32_t>(b);
  if (*last < *first) {
    *error = "--loop " + text + " ends before it starts";
    return false;
  }
  return true;
}

std::string statusText(const BeatPosition& beat, const std::string& section, int64_t songFrame) {
  // The frames become tenths of a second, shown as minutes, seconds and tenths. For example, 1234
  // tenths give "02:03.4". The section name is padded or cut to 16 characters.
  const int64_t tenths = songFrame * 10 / kSampleRate;
  char text[96];
  std::snprintf(text, sizeof text, " %4d.%d.%-2d %-16.16s %02lld:%02lld.%lld", beat.bar, beat.beat, beat.row,
                section.c_str(), static_cast<long long>(tenths / 600), static_cast<long long>(tenths / 10 % 60),
                static_cast<long long>(tenths % 10));
  return text;
}

}  // namespace qm::songtool
