// Resizing a screen as the widget does: lines re-wrapped to a new width, rows brought back from the scrollback or
// moved into it.
#include "core/terminal/screen.hpp"

#include <algorithm>

namespace hal::terminal {

namespace {

// A line made `cols` long: new cells blank, cells past it cut off.
void resize_line(Line& l, int cols) {
  const auto n = static_cast<std::size_t>(cols);
  if (l.cells.size() == n) return;
  if (l.cells.size() > n) l.cut_joined(cols);
  l.cells.resize(n, Cell{});
  l.used = std::min(l.used, cols);
  l.first = std::min(l.first, l.used);
}

void copy_cells(Line& to, const Line& from, int src, int dest, int n, bool backwards) {
  if (n > 0) {
    const Cell* f = from.cells.data() + src;
    Cell* t = to.cells.data() + dest;
    if (backwards) {
      std::copy_backward(f, f + n, t + n);
    } else {
      std::copy(f, f + n, t);
    }
    to.mark(dest + n);
  }
  copy_joined(to, from, src, dest);
}

bool has_content(const Line& l, int i) {
  return i >= 0 && i < static_cast<int>(l.cells.size()) && l.cells[static_cast<std::size_t>(i)].ch != 0;
}
int width_at(const Line& l, int i) {
  return i >= 0 && i < static_cast<int>(l.cells.size()) ? l.cells[static_cast<std::size_t>(i)].width : 1;
}

// Blanks [start, end) of a line; a wide character cut at either end goes as a whole.
void blank_cells(Line& l, int start, int end) {
  const int n = static_cast<int>(l.cells.size());
  if (start > 0 && width_at(l, start - 1) == 2) l.cells[static_cast<std::size_t>(start - 1)] = Cell{};
  if (end < n && end >= 1 && width_at(l, end - 1) == 2) l.cells[static_cast<std::size_t>(end)] = Cell{};
  for (int c = std::max(start, 0); c < end && c < n; ++c) l.cells[static_cast<std::size_t>(c)] = Cell{};
}

// The length of line i of a wrapped group: the last one to its last character; one that leaves its last cell
// empty for a wide character that went on to the next line, one short of the width.
int wrapped_length(const std::vector<Line*>& lines, std::size_t i, int cols) {
  if (i == lines.size() - 1) return lines[i]->trimmed_length();
  const bool ends_in_null = !has_content(*lines[i], cols - 1) && width_at(*lines[i], cols - 1) == 1;
  const bool next_starts_wide = width_at(*lines[i + 1], 0) == 2;
  return ends_in_null && next_starts_wide ? cols - 1 : cols;
}

}  // namespace

// Wider lines: each wrapped group moves up into the lines it starts on, and the lines it no longer needs go, as far
// as the group holds no cursor.
void Screen::reflow_larger(Buffer& b, int cols, int rows) {
  std::vector<Line> lines = b.lines.take();
  const int old_cols = cols_;
  const auto cursor = static_cast<std::size_t>(b.ybase + b.y);
  std::vector<bool> removed(lines.size(), false);
  std::size_t count_removed = 0;
  for (std::size_t y = 0; y + 1 < lines.size(); ++y) {
    std::size_t i = y + 1;
    if (!lines[i].wrapped) continue;
    std::vector<Line*> group{&lines[y]};
    while (i < lines.size() && lines[i].wrapped) group.push_back(&lines[i++]);
    if (cursor >= y && cursor < i) {
      y += group.size() - 1;
      continue;
    }
    std::size_t dest_line = 0;
    int dest_col = wrapped_length(group, 0, old_cols);
    std::size_t src_line = 1;
    int src_col = 0;
    while (src_line < group.size()) {
      const int src_length = wrapped_length(group, src_line, old_cols);
      const int n = std::min(src_length - src_col, cols - dest_col);
      copy_cells(*group[dest_line], *group[src_line], src_col, dest_col, n, false);
      dest_col += n;
      if (dest_col == cols) {
        ++dest_line;
        dest_col = 0;
      }
      src_col += n;
      if (src_col == src_length) {
        ++src_line;
        src_col = 0;
      }
      // A wide character cut at the end of a line moves to the next.
      if (dest_col == 0 && dest_line != 0 && width_at(*group[dest_line - 1], cols - 1) == 2) {
        copy_cells(*group[dest_line], *group[dest_line - 1], cols - 1, dest_col++, 1, false);
        group[dest_line - 1]->cells[static_cast<std::size_t>(cols - 1)] = Cell{};
      }
    }
    blank_cells(*group[dest_line], dest_col, cols);
    std::size_t remove = 0;
    for (std::size_t k = group.size() - 1; k > 0; --k) {
      if (k > dest_line || group[k]->trimmed_length() == 0) {
        ++remove;
      } else {
        break;
      }
    }
    for (std::size_t k = 0; k < remove; ++k) removed[y + group.size() - remove + k] = true;
    count_removed += remove;
    y += group.size() - 1;
  }
  if (count_removed > 0) {
    std::vector<Line> kept;
    kept.reserve(lines.size() - count_removed);
    for (std::size_t k = 0; k < lines.size(); ++k)
      if (!removed[k]) kept.push_back(std::move(lines[k]));
    lines = std::move(kept);
    for (std::size_t k = 0; k < count_removed; ++k) {
      if (b.ybase == 0) {
        if (b.y > 0) --b.y;
        if (lines.size() < static_cast<std::size_t>(rows)) {
          lines.emplace_back();
          lines.back().reset(cols, false);
        }
      } else {
        --b.ybase;
      }
    }
    b.saved_y = std::max<std::int64_t>(b.saved_y - static_cast<std::int64_t>(count_removed), 0);
  }
  b.lines.put(std::move(lines));
}

// Narrower lines: each group that no longer fits gets the lines it needs (again but for the cursor's), from the
// bottom up, moving the screen down into the scrollback as the widget does.
void Screen::reflow_smaller(Buffer& b, int cols, int rows) {
  std::vector<Line> lines = b.lines.take();
  const int old_cols = cols_;
  const std::size_t max = b.lines.max();
  struct Insert {
    std::size_t start;
    std::vector<Line> lines;
  };
  std::vector<Insert> inserts;
  std::size_t count_to_insert = 0;
  // The widget drops lines from the end as the cursor moves down, yet goes on reading the lines it dropped (its
  // list keeps them past its length): `list_length` is the list's length, the lines past it stay until the end.
  std::size_t list_length = lines.size();
  for (std::size_t yy = lines.size(); yy-- > 0;) {
    std::size_t y = yy;
    Line* next = &lines[y];
    if (!next->wrapped && next->trimmed_length() <= cols) continue;
    std::vector<Line*> group{next};
    while (next->wrapped && y > 0) {
      next = &lines[--y];
      group.insert(group.begin(), next);
    }
    yy = y;
    const auto cursor = static_cast<std::size_t>(b.ybase + b.y);
    if (cursor >= y && cursor < y + group.size()) continue;

    const int last_length = group.back()->trimmed_length();
    // The new lengths of the group's lines.
    std::vector<int> lengths;
    {
      int needed = 0;
      for (std::size_t k = 0; k < group.size(); ++k) needed += wrapped_length(group, k, old_cols);
      int src_col = 0;
      std::size_t src_line = 0;
      int available = 0;
      while (available < needed) {
        if (needed - available < cols) {
          lengths.push_back(needed - available);
          break;
        }
        src_col += cols;
        const int old_length = wrapped_length(group, src_line, old_cols);
        if (src_col > old_length) {
          src_col -= old_length;
          ++src_line;
        }
        const bool ends_wide = width_at(*group[std::min(src_line, group.size() - 1)], src_col - 1) == 2;
        if (ends_wide) --src_col;
        const int length = ends_wide ? cols - 1 : cols;
        lengths.push_back(length);
        available += length;
      }
    }
    const std::size_t to_add = lengths.size() > group.size() ? lengths.size() - group.size() : 0;
    std::int64_t trimmed = 0;
    if (b.ybase == 0 && static_cast<std::size_t>(b.y) != list_length - 1) {
      trimmed = std::max<std::int64_t>(
          0, std::int64_t{b.y} - static_cast<std::int64_t>(max) + static_cast<std::int64_t>(to_add));
    } else {
      trimmed = std::max<std::int64_t>(0, static_cast<std::int64_t>(list_length) - static_cast<std::int64_t>(max) +
                                              static_cast<std::int64_t>(to_add));
    }
    Insert added{y + group.size() + count_to_insert, {}};
    added.lines.resize(to_add);
    for (Line& l : added.lines) l.reset(cols, true);
    for (Line& l : added.lines) group.push_back(&l);

    // The cells move backwards, so that they can move within the same lines.
    std::size_t dest_line = lengths.size() - 1;
    int dest_col = lengths[dest_line];
    if (dest_col == 0 && dest_line > 0) dest_col = lengths[--dest_line];
    std::ptrdiff_t src_line = static_cast<std::ptrdiff_t>(group.size() - to_add) - 1;
    int src_col = last_length;
    while (src_line >= 0) {
      const int n = std::min(src_col, dest_col);
      if (dest_line >= group.size()) break;
      copy_cells(*group[dest_line], *group[static_cast<std::size_t>(src_line)], src_col - n, dest_col - n, n, true);
      dest_col -= n;
      if (dest_col == 0) {
        if (dest_line == 0) {
          dest_line = group.size();  // past the first line: nothing more can be placed
        } else {
          dest_col = lengths[--dest_line];
        }
      }
      src_col -= n;
      if (src_col == 0) {
        --src_line;
        src_col = wrapped_length(group, static_cast<std::size_t>(std::max<std::ptrdiff_t>(src_line, 0)), old_cols);
      }
    }
    // A line that ends early because a wide character went on to the next is cut there.
    for (std::size_t k = 0; k < group.size() && k < lengths.size(); ++k)
      if (lengths[k] < cols && lengths[k] < static_cast<int>(group[k]->cells.size()))
        group[k]->cells[static_cast<std::size_t>(lengths[k])] = Cell{};

    if (to_add > 0) {
      count_to_insert += to_add;
      inserts.push_back(std::move(added));
    }
    for (std::int64_t k = static_cast<std::int64_t>(to_add) - trimmed; k > 0; --k) {
      if (b.ybase == 0) {
        if (b.y < rows - 1) {
          ++b.y;
          --list_length;
        } else {
          ++b.ybase;
        }
      } else if (b.ybase < static_cast<std::int64_t>(std::min(max, list_length + count_to_insert)) - rows) {
        ++b.ybase;
      }
    }
    b.saved_y = std::min<std::int64_t>(b.saved_y + static_cast<std::int64_t>(to_add), b.ybase + rows - 1);
  }
  lines.resize(list_length);
  if (!inserts.empty()) {
    std::vector<Line> original = std::move(lines);
    const std::size_t total = std::min(max, original.size() + count_to_insert);
    lines.clear();
    lines.resize(total);
    std::ptrdiff_t original_index = static_cast<std::ptrdiff_t>(original.size()) - 1;
    std::size_t next = 0;
    std::size_t inserted = 0;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(std::min(max - 1, original.size() + count_to_insert - 1));
         i >= 0; --i) {
      if (next < inserts.size() &&
          static_cast<std::ptrdiff_t>(inserts[next].start) > original_index + static_cast<std::ptrdiff_t>(inserted)) {
        auto& block = inserts[next].lines;
        for (std::size_t k = block.size(); k-- > 0 && i >= 0;)
          lines[static_cast<std::size_t>(i--)] = std::move(block[k]);
        ++i;
        inserted += block.size();
        ++next;
      } else if (original_index >= 0) {
        lines[static_cast<std::size_t>(i)] = std::move(original[static_cast<std::size_t>(original_index--)]);
      }
    }
  }
  b.lines.put(std::move(lines));
}

// The widget's resize of one buffer (the alternate one, when it does not show, holds no lines).
void Screen::resize_buffer(Buffer& b, int rows, int cols) {
  const std::size_t max = static_cast<std::size_t>(rows) + (b.history ? kScrollback : 0);
  if (max > b.lines.max()) b.lines.set_max(max);
  if (b.lines.size() > 0) {
    if (cols_ < cols)
      for (std::size_t i = 0; i < b.lines.size(); ++i) resize_line(b.lines[i], cols);
    int add_to_y = 0;
    const auto length = [&] { return static_cast<std::int64_t>(b.lines.size()); };
    if (rows_ < rows) {
      for (int y = rows_; y < rows; ++y) {
        if (length() < rows + b.ybase) {
          if (b.ybase > 0 && length() <= b.ybase + b.y + add_to_y + 1) {
            // A line back from the scrollback, with the cursor.
            --b.ybase;
            ++add_to_y;
          } else {
            b.lines.push(cols);
          }
        }
      }
    } else {
      for (int y = rows_; y > rows; --y) {
        if (length() > rows + b.ybase) {
          if (length() > b.ybase + b.y + 1) {
            b.lines.pop();  // below the cursor
          } else {
            ++b.ybase;
          }
        }
      }
    }
    if (max < b.lines.max()) {
      const std::int64_t trim = length() - static_cast<std::int64_t>(max);
      if (trim > 0) {
        b.lines.trim_start(static_cast<std::size_t>(trim));
        b.ybase = std::max<std::int64_t>(b.ybase - trim, 0);
        b.saved_y = std::max<std::int64_t>(b.saved_y - trim, 0);
      }
      b.lines.set_max(max);
    }
    b.x = std::min(b.x, cols - 1);
    b.y = std::min(b.y, rows - 1) + add_to_y;
    b.saved_x = std::min<std::int64_t>(b.saved_x, cols - 1);
    b.top = 0;
  }
  b.bottom = rows - 1;
  if (b.history && cols != cols_) {
    if (cols > cols_) {
      reflow_larger(b, cols, rows);
    } else {
      reflow_smaller(b, cols, rows);
      for (std::size_t i = 0; i < b.lines.size(); ++i) resize_line(b.lines[i], cols);
    }
  }
}

void Screen::resize(int rows, int cols) {
  rows = std::max(rows, 1);
  cols = std::max(cols, kMinCols);
  if (rows == rows_ && cols == cols_) return;  // the widget does nothing then, not even move the cursor
  // Resizing reads and moves every line: they are packed again once it is done.
  main_.lines.hold(Lines::kAll);
  resize_buffer(main_, rows, cols);
  resize_buffer(alt_, rows, cols);
  // Stops past the edge stay for a wider screen later; from the last stop before the new edge (or the first
  // column), stops every 8 columns are set, as the widget does.
  for (Buffer* b : {&main_, &alt_}) {
    auto& tabs = b->tabs;
    if (tabs.size() < static_cast<std::size_t>(cols) + 1) tabs.resize(static_cast<std::size_t>(cols) + 1, false);
    int c = cols;
    if (!tabs[static_cast<std::size_t>(c)]) {
      do {
        --c;
      } while (c > 0 && !tabs[static_cast<std::size_t>(c)]);
    }
    for (; c < cols; c += 8) tabs[static_cast<std::size_t>(c)] = true;
  }
  rows_ = rows;
  cols_ = cols;
  main_.lines.hold(static_cast<std::size_t>(rows_));
}

}  // namespace hal::terminal
