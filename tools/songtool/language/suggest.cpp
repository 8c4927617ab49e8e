// Did-you-mean suggestions for misspelt names.
#include "songtool/language/suggest.h"

#include <algorithm>
#include <cctype>

namespace qm::song {

namespace {

// Longer words are no misspelt names; the bound also keeps the work small.
constexpr size_t kLongestWord = 64;

// Lowercases and drops '-' and '_', so "Stereo_Filter" and "stereo-filter" both become
// "stereofilter".
std::string folded(const std::string& name) {
  std::string out;
  for (const char c : name)
    if (c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and transpositions of neighbours.
size_t editDistance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i letters of a and the first j of b. A swap of
  // neighbours costs 1, so "tmepo" and "tempo" are 1 apart.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

// The bound depends on the folded length of the word: "tmepo" has five letters, so two edits are
// allowed.
size_t allowedEdits(size_t length) { return length <= 4 ? 1 : length <= 8 ? 2 : 3; }

}  // namespace

std::string nearestName(const std::string& word, const std::vector<std::string>& candidates) {
  if (word.empty() || word.size() > kLongestWord) return {};
  const std::string w = folded(word);
  std::string best;
  // Starting one past the allowed edits means only close candidates can win. The strict < keeps
  // the first of equally near candidates.
  size_t bestDistance = allowedEdits(w.size()) + 1;
  for (const std::string& c : candidates) {
    // Only an exact match is skipped, so "Tempo" still suggests "tempo" at distance 0. Both length
    // bounds keep the table at most 65 by 65.
    if (c == word || c.size() > kLongestWord) continue;
    const size_t distance = editDistance(w, folded(c));
    if (distance < bestDistance) {
      bestDistance = distance;
      best = c;
    }
  }
  return best;
}

std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates) {
  const std::string name = nearestName(word, candidates);
  return name.empty() ? std::string() : "; did you mean '" + name + "'?";
}

}  // namespace qm::song
