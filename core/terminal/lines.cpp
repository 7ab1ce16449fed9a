#include "core/terminal/lines.hpp"

#include <cstring>

namespace hal::terminal {
namespace {

// The forms of a packed line's cells.
constexpr char kPlain = 'a';
constexpr char kCells = 'c';

}  // namespace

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

// ---- Packed lines ----
//
// A packed line: one byte for the form, the number of cells, then the cells [first, used), each as one byte where
// every one of them is plain (ASCII or blank, one column, no marks, unguarded), else as the cell's eight bytes;
// then the joined texts, their number and each column with its cell. `used`, `first` and `wrapped` stay in the
// line itself.

namespace {

std::size_t count_bytes(std::size_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

void put_count(char*& at, std::size_t value) {
  for (; value >= 0x80; value >>= 7) *at++ = static_cast<char>((value & 0x7F) | 0x80);
  *at++ = static_cast<char>(value);
}

std::size_t get_count(const char*& at) {
  std::size_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    value |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

bool plain(const Cell& cell) { return cell.ch < 0x80 && cell.combined == 0 && cell.width == 1 && cell.guarded == 0; }

}  // namespace

void Line::pack() {
  const int size = static_cast<int>(cells.size());
  used = std::min(used, size);
  first = std::min(first, used);
  const Cell* begin = cells.data() + first;
  const auto n = static_cast<std::size_t>(used - first);
  const bool all_plain = std::all_of(begin, begin + n, plain);
  const std::size_t bytes = 1 + count_bytes(cells.size()) + n * (all_plain ? 1 : sizeof(Cell)) +
                            count_bytes(joined.size()) + joined.size() * (sizeof(int) + sizeof(Cell));
  // The buffers go round from line to line: one left large by a long line is not kept for a short one.
  if (packed.capacity() > 2 * bytes + 64) std::string().swap(packed);
  packed.resize_and_overwrite(bytes, [&](char* out, std::size_t) {
    char* at = out;
    *at++ = all_plain ? kPlain : kCells;
    put_count(at, cells.size());
    if (all_plain) {
      for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<char>(begin[i].ch);
      at += n;
    } else {
      std::memcpy(at, static_cast<const void*>(begin), n * sizeof(Cell));
      at += n * sizeof(Cell);
    }
    put_count(at, joined.size());
    for (const auto& [col, cell] : joined) {
      std::memcpy(at, &col, sizeof col);
      std::memcpy(at + sizeof col, static_cast<const void*>(&cell), sizeof cell);
      at += sizeof col + sizeof cell;
    }
    return bytes;
  });
  if (joined.capacity() != 0) std::vector<std::pair<int, Cell>>().swap(joined);
  is_packed = true;
}

void Line::unpack() {
  const char* at = packed.data();
  const char form = *at++;
  cells.assign(get_count(at), Cell{});
  Cell* out = cells.data() + first;
  const auto n = static_cast<std::size_t>(used - first);
  if (form == kPlain) {
    for (std::size_t i = 0; i < n; ++i) out[i].ch = static_cast<unsigned char>(at[i]);
    at += n;
  } else {
    std::memcpy(static_cast<void*>(out), at, n * sizeof(Cell));
    at += n * sizeof(Cell);
  }
  joined.resize(get_count(at));
  for (auto& [col, cell] : joined) {
    std::memcpy(&col, at, sizeof col);
    std::memcpy(static_cast<void*>(&cell), at + sizeof col, sizeof cell);
    at += sizeof col + sizeof cell;
  }
  is_packed = false;
}

int Line::trimmed_length() const {
  for (int i = std::min(used, static_cast<int>(cells.size())) - 1; i >= 0; --i)
    if (cells[static_cast<std::size_t>(i)].ch != 0) return i + cells[static_cast<std::size_t>(i)].width;
  return 0;
}

void Lines::set_max(std::size_t max) { max_ = std::max<std::size_t>(max, 1); }

void Lines::hold(std::size_t n) {
  hold_ = std::max<std::size_t>(n, 1);
  if (hold_ >= length_) return;
  for (std::size_t i = 0; i < length_ - hold_; ++i) {
    Line& l = slot(i);
    if (l.is_packed) continue;
    l.pack();
    std::vector<Cell>().swap(l.cells);
  }
}

bool Lines::packed_plain(std::size_t i) const {
  const Line& l = const_cast<Lines&>(*this).slot(i);
  return l.is_packed && !l.packed.empty() && l.packed[0] == kPlain;
}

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
    // The slot recycled here was last written a whole scrollback ago and is long out of the cache: a flood of
    // short lines (`yes`) would wait on memory at every line feed. Fetch the slots recycled some lines from now,
    // and the packed text of the nearer one.
    std::size_t ahead = start_ + kPrefetchLines;
    if (ahead >= ring_.size()) ahead -= ring_.size();
    std::size_t nearer = start_ + kPrefetchLines / 2;
    if (nearer >= ring_.size()) nearer -= ring_.size();
    if (ahead < ring_.size() && nearer < ring_.size()) {
      __builtin_prefetch(&ring_[ahead], 1);
      __builtin_prefetch(reinterpret_cast<const char*>(&ring_[ahead]) + 64, 1);
      __builtin_prefetch(ring_[nearer].packed.data(), 1);
    }
    if (++start_ == ring_.size()) start_ = 0;
    --length_;
  } else {
    grow();
  }
  ++length_;
  Line& l = slot(length_ - 1);
  if (l.is_packed) {
    // What it held is gone; its buffer stays for when it is packed again.
    l.is_packed = false;
    l.used = l.first = 0;
  }
  // The line that goes out of sight with this one is packed, and its cells become the new line's: they were on
  // the screen a moment ago, so the new line is written in memory still in the cache, and nothing is allocated.
  if (hold_ < length_) {
    Line& leaving = slot(length_ - 1 - hold_);
    if (!leaving.is_packed) {
      leaving.pack();
      if (l.cells.empty()) {
        l.cells.swap(leaving.cells);
        l.used = leaving.used;
        l.first = leaving.first;
      }
      std::vector<Cell>().swap(leaving.cells);
    }
  }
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
