#pragma once
// The small word tests the command readers share: a word among names, a letter among letters, a part within a
// text.

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace hal::agent::words {

using Names = std::initializer_list<std::string_view>;

[[nodiscard]] inline bool in(std::string_view word, Names set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}
[[nodiscard]] inline bool has(std::string_view letters, char c) { return letters.find(c) != std::string_view::npos; }
[[nodiscard]] inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace hal::agent::words
