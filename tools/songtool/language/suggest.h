// "Did you mean": the known name nearest to a misspelt one.
#pragma once

#include <string>
#include <vector>

namespace qm::song {

// The candidate nearest to `word` by edit distance (a letter inserted,
// dropped, changed, or two neighbours swapped; letter case, '-' and '_'
// ignored), when it is close: at most one edit for a word of up to four
// letters, two up to eight, three beyond. The first of equally near ones;
// empty when none is close.
std::string nearestName(const std::string& word, const std::vector<std::string>& candidates);

// "; did you mean 'x'?" for the nearest name, or "".
std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace qm::song
