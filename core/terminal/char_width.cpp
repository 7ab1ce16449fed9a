/*
 * Finds a character's column count by binary search in two range tables, after a shortcut for the
 * low code points.
 */
#include "core/terminal/char_width.hpp"

#include <algorithm>
#include <iterator>

namespace hal::terminal {
namespace {

struct Range {
  char32_t first, last;
};

#include "core/terminal/char_width_table.inc"

bool in(const Range* begin, const Range* end, char32_t c) {
  // Finds the first range starting after `c`, so only the one before it can hold `c`; the ranges
  // must be sorted and disjoint.
  const Range* it = std::upper_bound(begin, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != begin && c <= std::prev(it)->last;
}

}  // namespace

int char_width(char32_t c) {
  if (c < 0x300) return 1;  // the first zero-width character is U+0300
  if (in(std::begin(kZero), std::end(kZero), c)) return 0;
  if (c >= 0x1100 && in(std::begin(kWide), std::end(kWide), c)) return 2;
  return 1;
}

}  // namespace hal::terminal
