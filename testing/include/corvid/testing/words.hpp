#pragma once
// How much of a sent text a keyboard-mode decoder got back, counted in words.
#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace corvid::testing {

inline std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Words of `sent` found in order in `got` (longest common subsequence): a garbled word counts as
// lost, and so does one that is split or run together with its neighbour.
inline std::size_t words_found(const std::vector<std::string>& sent, const std::string& got_text) {
  const auto got = words_of(got_text);
  std::vector<std::size_t> row(got.size() + 1, 0), prev(got.size() + 1, 0);
  for (const auto& s : sent) {
    std::swap(row, prev);
    for (std::size_t j = 1; j <= got.size(); ++j) {
      row[j] = s == got[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
    }
  }
  return row[got.size()];
}

}  // namespace corvid::testing
