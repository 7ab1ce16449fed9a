#pragma once
// The cells and lines of a terminal screen and of its scrollback: the lines are a ring, so that a line feed at the
// bottom moves no cells; a line is cleared only as far as it was written; and the lines out of sight are kept
// packed (a short line in a few bytes), so that a flood of short lines touches little memory and a scrollback of
// 10,000 lines stays small.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace hal::terminal {

// Eight bytes: the lines on the screen hold a row of them each.
struct Cell {
  // 0: blank; with width 0, the second half of a wide character.
  char32_t ch = 0;
  // 1 + the index of the combining marks that follow `ch` in the screen's pool, or 0.
  std::uint32_t combined : 29 = 0;
  // 0, 1 or 2 columns.
  std::uint32_t width : 2 = 1;
  // Written under DECSCA 1: a selective erase leaves it.
  std::uint32_t guarded : 1 = 0;
};
static_assert(sizeof(Cell) == 8);
// The pool is compacted long before its indexes need more bits (it holds at most about two marks a cell).
inline constexpr std::uint32_t kCombinedMask = (1U << 29) - 1;

// One line of cells; outside [first, used) every cell is blank. (`first` stays 0 but where only runs of text
// were written: output that never returns the cursor, such as `yes` on a raw terminal, writes each line one
// column further right, and clearing such a line for reuse then touches one cell instead of a whole line.)
struct Line {
  std::vector<Cell> cells;
  int used = 0;
  int first = 0;
  bool wrapped = false;  // continues the line above after an autowrap
  // Only `Lines` sees a packed line: its cells and joined texts are then in `packed` (and `cells` is empty).
  bool is_packed = false;
  // The widget keeps the text of a cell with combining marks apart from the cells, by column, and keeps it after
  // the cell is overwritten; moving cells in a reflow moves those texts by their columns, and where one lands on
  // a cell with marks the cell shows it (see `copy_joined`). Ordered by column; a cell with marks (`combined`
  // not 0) always shows the entry at its column.
  std::vector<std::pair<int, Cell>> joined;
  std::string packed;

  void reset(int cols, bool wrap);
  void set_joined(int col, const Cell& cell);
  // The entries from `col` on go (the line got shorter).
  void cut_joined(int col);
  Cell* write() {
    used = static_cast<int>(cells.size());
    first = 0;
    return cells.data();
  }
  // Cells up to `end` may have been written anywhere.
  void mark(int end) {
    used = std::max(used, std::min(end, static_cast<int>(cells.size())));
    first = 0;
  }
  // Cells [begin, end) were written, and no others.
  void mark_run(int begin, int end) {
    first = used == 0 ? begin : std::min(first, begin);
    used = std::max(used, std::min(end, static_cast<int>(cells.size())));
  }
  [[nodiscard]] int trimmed_length() const;  // to the end of the last character

  // Into `packed`, and back; `pack` leaves the cells' storage in `cells` for the caller to reuse or free.
  void pack();
  void unpack();
};

// The widget's move of the texts of joined cells with a copy of cells from column `src` to `dest` (see the
// definition).
void copy_joined(Line& to, const Line& from, int src, int dest);
// Cells with marks moved within a line into [from, to) take their texts to their new columns.
void note_joined(Line& l, std::int64_t from, std::int64_t to);

// The lines of a screen, oldest first, at most `max` of them: a full list drops its first line for each one added.
// All but the last `hold` lines are packed as they go out of sight and unpacked where they are read again.
class Lines {
 public:
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

  [[nodiscard]] std::size_t size() const { return length_; }
  [[nodiscard]] std::size_t max() const { return max_; }
  [[nodiscard]] bool full() const { return length_ == max_; }
  // Past the end of a full list, the lines from its start again, as the widget reads them (a screen that grew
  // when its list could not, an alternate one with room for fewer rows than it has).
  Line& operator[](std::size_t i) {
    Line& l = slot(i);
    if (l.is_packed) [[unlikely]]
      l.unpack();
    return l;
  }
  const Line& operator[](std::size_t i) const { return const_cast<Lines&>(*this)[i]; }
  // Whether line `i` is packed with nothing but plain cells (no combining marks, no joined texts).
  [[nodiscard]] bool packed_plain(std::size_t i) const;

  void set_max(std::size_t max);  // no lower than size()
  // From now on the last `n` lines stay unpacked (kAll: every line); the older ones are packed at once.
  void hold(std::size_t n);
  void clear() { start_ = length_ = 0; }
  void trim_start(std::size_t n);
  Line& push(int cols, bool wrapped = false);  // a blank line at the end
  void pop() { --length_; }
  // A blank line inserted before line `at` (a full list drops its first line); `rotate` moves [first, last] up
  // by `n` (down for n < 0), the lines coming in at the other end cleared.
  void insert(std::size_t at, int cols);
  void rotate(std::size_t first, std::size_t last, std::int64_t n, int cols);
  // All lines moved out (unpacked), oldest first, and back (at most max() of them).
  std::vector<Line> take();
  void put(std::vector<Line>&& lines);

 private:
  Line& slot(std::size_t i) {
    if (i >= length_ && length_ != 0) i %= length_;
    std::size_t at = start_ + i;
    if (at >= ring_.size()) at -= ring_.size();
    return ring_[at];
  }
  void grow();
  static constexpr std::size_t kPrefetchLines = 16;
  std::vector<Line> ring_;
  std::size_t start_ = 0, length_ = 0, max_ = 1, hold_ = kAll;
  std::vector<Line> scratch_;
};

}  // namespace hal::terminal
