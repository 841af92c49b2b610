/*
 * Scores candidates against the typed word, both in lower case, by prefix test or edit distance,
 * and returns the best one in its original spelling.
 */
#include "pkg/cmd/cli/suggest.h"

#include <algorithm>
#include <limits>

#include "platform/strings/fold.h"

namespace vivodareze::cmd::cli {

namespace {

constexpr size_t kMaxEdits = 2;

// Levenshtein distance: insertions, deletions and substitutions.
size_t EditDistance(std::string_view a, std::string_view b) {
  // One row is enough: at the start of round i, row[j] is the distance from the first i - 1
  // characters of a to the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string ClosestName(std::string_view typed, const std::vector<std::string>& candidates) {
  std::string word = strings::ToLower(typed);
  // An empty word is a prefix of every name, so without this return the first candidate would win.
  if (word.empty()) return {};
  std::string best;
  size_t best_distance = std::numeric_limits<size_t>::max();
  for (const std::string& candidate : candidates) {
    std::string name = strings::ToLower(candidate);
    // A prefix ("stand" for "standalone") counts as close, but a real typo
    // nearby is the better guess.
    size_t distance = name.starts_with(word) ? kMaxEdits : EditDistance(word, name);
    // The strict comparison keeps the earlier of equals. "mastr" is 1 edit from "master" and so
    // beats a prefix match, scored 2.
    if (distance <= kMaxEdits && distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace vivodareze::cmd::cli
