#include "core/terminal/lines.hpp"

namespace hal::terminal {

// ---- Lines ----

void Line::reset(int cols, bool wrap) {
  const auto n = static_cast<std::size_t>(cols);
  if (cells.size() != n) {
    cells.assign(n, Cell{});
  } else if (used > first) {
    std::fill(cells.begin() + first, cells.begin() + used, Cell{});
  }
  used = 0;
  first = 0;
  wrapped = wrap;
  joined.clear();
}

void Line::set_joined(int col, const Cell& cell) {
  auto at = std::lower_bound(joined.begin(), joined.end(), col, [](const auto& e, int c) { return e.first < c; });
  if (at != joined.end() && at->first == col) {
    at->second = cell;
  } else {
    joined.insert(at, {col, cell});
  }
}

void Line::cut_joined(int col) {
  auto at = std::lower_bound(joined.begin(), joined.end(), col, [](const auto& e, int c) { return e.first < c; });
  joined.erase(at, joined.end());
}

// The widget's move of the texts of joined cells with a copy of cells from column `src` to `dest`: every entry
// from `src` on moves by the same distance, also those past the cells copied, in the order of their columns, each
// read when it moves (so that within one line, moving right, an entry moved onto a later one is what that one
// moves on as). A cell with marks shows the entry that lands on it.
void copy_joined(Line& to, const Line& from, int src, int dest) {
  const auto& source = from.joined;
  const std::size_t n = source.size();
  if (n == 0 || source[n - 1].first < src) return;
  thread_local std::vector<std::pair<int, Cell>> moved, merged;
  moved.clear();
  const int shift = dest - src;
  std::size_t first = 0;
  while (first < n && source[first].first < src) ++first;
  const bool live = &to == &from && shift > 0;
  std::size_t landed = 0;  // in `moved`, the first entry not below the column read
  for (std::size_t k = first; k < n; ++k) {
    Cell value = source[k].second;
    if (live) {
      while (landed < moved.size() && moved[landed].first < source[k].first) ++landed;
      if (landed < moved.size() && moved[landed].first == source[k].first) value = moved[landed].second;
    }
    moved.emplace_back(source[k].first + shift, value);
  }
  auto& target = to.joined;
  if (target.empty() || target.back().first < moved.front().first) {
    target.insert(target.end(), moved.begin(), moved.end());
  } else {
    merged.clear();
    std::size_t old = 0;
    for (const auto& entry : moved) {
      for (; old < target.size() && target[old].first < entry.first; ++old) merged.push_back(target[old]);
      if (old < target.size() && target[old].first == entry.first) ++old;
      merged.push_back(entry);
    }
    merged.insert(merged.end(), target.begin() + static_cast<std::ptrdiff_t>(old), target.end());
    target.swap(merged);
  }
  Cell* cells = to.cells.data();
  const int size = static_cast<int>(to.cells.size());
  for (const auto& [col, value] : moved) {
    if (col < 0 || col >= size || cells[col].combined == 0) continue;
    cells[col].ch = value.ch;
    cells[col].combined = value.combined;
  }
}

void note_joined(Line& l, std::int64_t from, std::int64_t to) {
  for (std::int64_t c = from; c < to; ++c)
    if (l.cells[static_cast<std::size_t>(c)].combined != 0)
      l.set_joined(static_cast<int>(c), l.cells[static_cast<std::size_t>(c)]);
}

int Line::trimmed_length() const {
  for (int i = std::min(used, static_cast<int>(cells.size())) - 1; i >= 0; --i)
    if (cells[static_cast<std::size_t>(i)].ch != 0) return i + cells[static_cast<std::size_t>(i)].width;
  return 0;
}

void Lines::set_max(std::size_t max) { max_ = std::max<std::size_t>(max, 1); }

void Lines::trim_start(std::size_t n) {
  n = std::min(n, length_);
  start_ = ring_.empty() ? 0 : (start_ + n) % ring_.size();
  length_ -= n;
}

// Room for one more line at the end: a slot left by a pop or a trim, else a new one.
void Lines::grow() {
  if (length_ < ring_.size()) return;
  if (start_ != 0) {
    std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(start_), ring_.end());
    start_ = 0;
  }
  ring_.emplace_back();
}

Line& Lines::push(int cols, bool wrapped) {
  if (full()) {
    // The line recycled here was last written a whole scrollback ago and is long out of the cache: a flood of
    // short lines (`yes`) would wait on memory at every line feed. Fetch the one recycled some lines from now.
    std::size_t ahead = start_ + kPrefetchLines;
    if (ahead >= ring_.size()) ahead -= ring_.size();
    if (ahead < ring_.size()) {
      const Line& later = ring_[ahead];
      const int end = std::min(later.used, static_cast<int>(later.cells.size()));
      const int begin = std::min(later.first, end);
      const char* from = reinterpret_cast<const char*>(later.cells.data() + begin);
      const auto bytes = static_cast<std::size_t>(end - begin) * sizeof(Cell);
      for (std::size_t at = 0; at < std::max<std::size_t>(bytes, 1); at += 64) __builtin_prefetch(from + at, 1);
    }
    if (++start_ == ring_.size()) start_ = 0;
    --length_;
  } else {
    grow();
  }
  ++length_;
  Line& l = (*this)[length_ - 1];
  l.reset(cols, wrapped);
  return l;
}

void Lines::insert(std::size_t at, int cols) {
  const bool was_full = full();
  push(cols);
  // A full list dropped its first line: the place moves up with the rest.
  if (was_full && at > 0) --at;
  at = std::min(at, length_ - 1);
  for (std::size_t i = length_ - 1; i > at; --i) std::swap((*this)[i], (*this)[i - 1]);
}

void Lines::rotate(std::size_t first, std::size_t last, std::int64_t n, int cols) {
  if (last < first || last >= length_ || n == 0) return;
  const std::size_t height = last - first + 1;
  const auto k = static_cast<std::size_t>(std::min<std::int64_t>(n < 0 ? -n : n, static_cast<std::int64_t>(height)));
  scratch_.clear();
  for (std::size_t i = first; i <= last; ++i) scratch_.push_back(std::move((*this)[i]));
  if (n > 0) {
    std::rotate(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(k), scratch_.end());
    for (std::size_t i = height - k; i < height; ++i) scratch_[i].reset(cols, false);
  } else {
    std::rotate(scratch_.begin(), scratch_.end() - static_cast<std::ptrdiff_t>(k), scratch_.end());
    for (std::size_t i = 0; i < k; ++i) scratch_[i].reset(cols, false);
  }
  for (std::size_t i = first; i <= last; ++i) (*this)[i] = std::move(scratch_[i - first]);
}

std::vector<Line> Lines::take() {
  std::vector<Line> out;
  out.reserve(length_);
  for (std::size_t i = 0; i < length_; ++i) out.push_back(std::move((*this)[i]));
  ring_.clear();
  start_ = length_ = 0;
  return out;
}

void Lines::put(std::vector<Line>&& lines) {
  if (lines.size() > max_) lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - max_));
  ring_ = std::move(lines);
  start_ = 0;
  length_ = ring_.size();
}

}  // namespace hal::terminal
