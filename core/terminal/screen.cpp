#include "core/terminal/screen.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/terminal/char_width.hpp"

namespace hal::terminal {
namespace {

struct CharsetEntry {
  char set;
  char32_t from, to;
};
#include "core/terminal/charset_table.inc"

struct CharsetMap {
  char set;
  std::array<char32_t, 128> map;
};

// The sets with their full 128-entry maps, built once.
const std::vector<CharsetMap>& charset_maps() {
  static const std::vector<CharsetMap> maps = [] {
    std::vector<CharsetMap> out;
    for (const auto& e : kCharsetEntries) {
      auto it = std::find_if(out.begin(), out.end(), [&](const CharsetMap& m) { return m.set == e.set; });
      if (it == out.end()) {
        CharsetMap m{e.set, {}};
        std::iota(m.map.begin(), m.map.end(), char32_t{0});
        out.push_back(m);
        it = std::prev(out.end());
      }
      it->map[e.from] = e.to;
    }
    return out;
  }();
  return maps;
}

// nullptr for US ASCII and unknown sets.
Charset find_charset(char set) {
  for (const auto& m : charset_maps())
    if (m.set == set) return m.map.data();
  return nullptr;
}

// The printing state kept in the parser between prints: the width of the last character and whether it joined.
constexpr std::uint32_t join_state(int width, bool joined) {
  return static_cast<std::uint32_t>(width) << 1 | (joined ? 1U : 0U);
}
constexpr int join_width(std::uint32_t state) { return static_cast<int>(state >> 1 & 3); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Where printable ASCII, carriage returns and line feeds from `at` on end, and how many line feeds they hold.
std::pair<std::size_t, std::size_t> plain_run(std::string_view bytes, std::size_t at) {
  const char* data = bytes.data();
  std::size_t end = at, feeds = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: printable ASCII moved to the bottom of the signed range compares below -33.
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x60)), last = _mm_set1_epi8(-33);
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  // Line feeds counted down in bytes (a match is -1), summed before a byte can overflow.
  __m128i counts = _mm_setzero_si128();
  int counted = 0;
  const auto sum = [&] {
    const __m128i sums = _mm_sad_epu8(_mm_sub_epi8(_mm_setzero_si128(), counts), _mm_setzero_si128());
    feeds += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    counts = _mm_setzero_si128();
    counted = 0;
  };
  for (; end + 16 <= bytes.size(); end += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + end));
    const __m128i feed = _mm_cmpeq_epi8(v, lf);
    const __m128i plain = _mm_or_si128(_mm_cmplt_epi8(_mm_add_epi8(v, shift), last),
                                       _mm_or_si128(feed, _mm_cmpeq_epi8(v, cr)));
    if (_mm_movemask_epi8(plain) != 0xFFFF) break;
    counts = _mm_add_epi8(counts, feed);
    if (++counted == 255) sum();
  }
  sum();
#endif
  for (; end < bytes.size(); ++end) {
    const auto c = static_cast<unsigned char>(data[end]);
    if (c == '\n') {
      ++feeds;
    } else if (static_cast<unsigned char>(c - 0x20) >= 0x5F && c != '\r') {
      break;
    }
  }
  return {end, feeds};
}

// The first carriage return or line feed in [i, to), or `to`.
std::size_t next_control(const char* data, std::size_t i, std::size_t to) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; i + 16 <= to; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    if (found != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
  }
#endif
  while (i < to && data[i] != '\n' && data[i] != '\r') ++i;
  return i;
}

// Where the `n`th line feed from the end of [from, to) is; there are at least `n` (n > 0).
std::size_t nth_last_feed(const char* data, std::size_t from, std::size_t to, std::size_t n) {
  std::size_t i = to;
#if defined(__SSE2__)
  // Sixteen bytes at a time while they hold fewer than the line feeds still to pass.
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i >= from + 16; i -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i - 16));
    const auto found = static_cast<std::size_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))));
    if (found >= n) break;
    n -= found;
  }
#endif
  for (; i > from; --i)
    if (data[i - 1] == '\n' && --n == 0) return i - 1;
  return from;
}

// The last carriage return or `other` in [from, to), or `to`.
std::size_t last_reset(const char* data, std::size_t from, std::size_t to, char other) {
  std::size_t i = to;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), alt = _mm_set1_epi8(other);
  for (; i >= from + 16; i -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i - 16));
    const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, alt)));
    if (found != 0) return i - 16 + static_cast<std::size_t>(31 - __builtin_clz(static_cast<unsigned>(found)));
  }
#endif
  for (; i > from; --i)
    if (data[i - 1] == '\r' || data[i - 1] == other) return i - 1;
  return to;
}

// How many of the first `n` bytes of `a` and `b` agree.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  constexpr std::size_t kBlock = 256;
  std::size_t k = 0;
  while (k + kBlock <= n && std::memcmp(a + k, b + k, kBlock) == 0) k += kBlock;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

int clamp_int(std::int64_t v, std::int64_t lo, std::int64_t hi) { return static_cast<int>(std::clamp(v, lo, hi)); }

}  // namespace

// ---- The screen ----

Screen::Screen(int rows, int cols)
    : parser_(*this), rows_(std::max(rows, 1)), cols_(std::max(cols, kMinCols)), active_(&main_) {
  main_.history = true;
  // The scrollback is kept packed; the rows of the screen are not.
  main_.lines.hold(static_cast<std::size_t>(rows_));
  reset_buffer(main_);
  reset_buffer(alt_);
  alt_.lines.clear();  // the alternate screen is filled when it shows
}

void Screen::reset_buffer(Buffer& b) {
  b.lines.clear();
  b.lines.set_max(static_cast<std::size_t>(rows_) + (b.history ? kScrollback : 0));
  fill_viewport(b);
  b.tabs.assign(static_cast<std::size_t>(cols_) + 1, false);
  for (int c = 0; c < cols_; c += 8) b.tabs[static_cast<std::size_t>(c)] = true;
  b.x = b.y = 0;
  b.top = 0;
  b.bottom = rows_ - 1;
  b.ybase = 0;
}

void Screen::fill_viewport(Buffer& b) {
  if (b.lines.size() == 0)
    for (int r = 0; r < rows_; ++r) b.lines.push(cols_);
}

void Screen::full_reset() {
  parser_.reset();
  reset_buffer(main_);
  reset_buffer(alt_);
  alt_.lines.clear();
  for (Buffer* b : {&main_, &alt_}) {
    b->saved_x = b->saved_y = 0;
    b->saved_charset = nullptr;
  }
  active_ = &main_;
  wrap_ = true;
  origin_ = insert_ = guarded_ = reverse_wrap_ = false;
  std::fill(std::begin(charsets_), std::end(charsets_), nullptr);
  glevel_ = 0;
  charset_ = nullptr;
  pool_.clear();
}

// ---- Cursor ----

void Screen::restrict_cursor(int max_col) {
  Buffer& b = *active_;
  b.x = std::clamp(b.x, 0, max_col);
  b.y = origin_ ? std::clamp(b.y, b.top, b.bottom) : std::clamp(b.y, 0, rows_ - 1);
}

void Screen::set_cursor(std::int64_t x, std::int64_t y) {
  Buffer& b = *active_;
  if (origin_) y += b.top;
  b.x = clamp_int(x, -1, cols_);
  b.y = clamp_int(y, -1, rows_);
  restrict_cursor();
}

// Relative moves count from the cursor kept on the screen; in origin mode they also add the region's top, as
// the widget does.
void Screen::move_cursor(std::int64_t dx, std::int64_t dy) {
  restrict_cursor();
  set_cursor(active_->x + dx, active_->y + dy);
}

// Up and down stop at the region's edge when the cursor is inside it, else at the screen's.
void Screen::cursor_up(std::int64_t n) {
  const int diff = active_->y - active_->top;
  move_cursor(0, diff >= 0 ? -std::min<std::int64_t>(diff, n) : -n);
}

void Screen::cursor_down(std::int64_t n) {
  const int diff = active_->bottom - active_->y;
  move_cursor(0, diff >= 0 ? std::min<std::int64_t>(diff, n) : n);
}

// The widget's scroll: with the region at the top, the top line goes into the scrollback (the oldest one out when
// it is full) and a blank line comes in below the region; else the region's lines move up.
void Screen::scroll_one(bool wrapped) {
  Buffer& b = *active_;
  const auto top_row = static_cast<std::size_t>(b.ybase + b.top);
  const auto bottom_row = static_cast<std::size_t>(b.ybase + b.bottom);
  if (b.top == 0) {
    const bool trimmed = b.lines.full();
    if (bottom_row == b.lines.size() - 1) {
      b.lines.push(cols_);
    } else {
      b.lines.insert(bottom_row + 1, cols_);
    }
    if (!trimmed) ++b.ybase;
  } else {
    b.lines.rotate(top_row, bottom_row, 1, cols_);
  }
  line(b.bottom).wrapped = wrapped;
}

void Screen::line_feed() {
  Buffer& b = *active_;
  if (newline_) b.x = 0;
  ++b.y;
  if (b.y == b.bottom + 1) {
    --b.y;
    scroll_one();
  } else if (b.y >= rows_) {
    b.y = rows_ - 1;
  } else {
    line(b.y).wrapped = false;  // an explicit line feed
  }
  if (b.x >= cols_) --b.x;
}

void Screen::index() {
  restrict_cursor();
  Buffer& b = *active_;
  ++b.y;
  if (b.y == b.bottom + 1) {
    --b.y;
    scroll_one();
  } else if (b.y >= rows_) {
    b.y = rows_ - 1;
  }
  restrict_cursor();
}

void Screen::reverse_index() {
  restrict_cursor();
  Buffer& b = *active_;
  if (b.y == b.top) {
    scroll_down(b.top, b.bottom, 1);
  } else {
    --b.y;
    restrict_cursor();
  }
}

// With reverse wraparound, a backspace from the pending wrap lands on the last column, and one at the left edge
// goes back onto the line that this one continues (inside the region only).
void Screen::backspace() {
  Buffer& b = *active_;
  if (!reverse_wrap_) {
    restrict_cursor();
    if (b.x > 0) --b.x;
    return;
  }
  restrict_cursor(cols_);
  if (b.x > 0) {
    --b.x;
  } else if (b.y > b.top && b.y <= b.bottom && line(b.y).wrapped) {
    line(b.y).wrapped = false;
    --b.y;
    b.x = cols_ - 1;
    // A cell left empty by a wide character that wrapped early is passed over.
    const Cell& last = line(b.y).cells[static_cast<std::size_t>(b.x)];
    if (last.width != 0 && last.ch == 0) --b.x;
  }
}

void Screen::save_cursor() {
  Buffer& b = *active_;
  b.saved_x = b.x;
  b.saved_y = b.ybase + b.y;
  b.saved_charset = charset_;
}

void Screen::restore_cursor() {
  Buffer& b = *active_;
  b.x = clamp_int(b.saved_x, 0, cols_);
  b.y = clamp_int(std::max<std::int64_t>(b.saved_y - b.ybase, 0), 0, rows_);
  charset_ = b.saved_charset;
  restrict_cursor();
}

// At the cursor, which may be at the pending wrap or past it.
void Screen::set_tab(Buffer& b) {
  const auto x = static_cast<std::size_t>(std::max(b.x, 0));
  if (x >= b.tabs.size()) b.tabs.resize(x + 1, false);
  b.tabs[x] = true;
}

int Screen::next_stop() const {
  const Buffer& b = *active_;
  int x = b.x;
  while (++x < cols_ && !b.tabs[static_cast<std::size_t>(x)]) {
  }
  return x >= cols_ ? cols_ - 1 : std::max(x, 0);
}

int Screen::prev_stop() const {
  const Buffer& b = *active_;
  int x = std::min(b.x, cols_);
  while (--x > 0 && !b.tabs[static_cast<std::size_t>(x)]) {
  }
  return x >= cols_ ? cols_ - 1 : std::max(x, 0);
}

// ---- Rows and cells ----

void Screen::clear_row(int r, bool respect_guard) {
  Line& l = line(r);
  if (!respect_guard) {
    l.reset(static_cast<int>(l.cells.size()), false);
    return;
  }
  for (int c = 0; c < l.used; ++c)
    if (!l.cells[static_cast<std::size_t>(c)].guarded) l.cells[static_cast<std::size_t>(c)] = blank();
  l.wrapped = false;
}

void Screen::scroll_up(int top, int bottom, std::int64_t n) {
  if (bottom < top || n <= 0) return;
  const auto base = static_cast<std::size_t>(active_->ybase);
  active_->lines.rotate(base + static_cast<std::size_t>(top), base + static_cast<std::size_t>(bottom), n, cols_);
}

void Screen::scroll_down(int top, int bottom, std::int64_t n) {
  if (bottom < top || n <= 0) return;
  const auto base = static_cast<std::size_t>(active_->ybase);
  active_->lines.rotate(base + static_cast<std::size_t>(top), base + static_cast<std::size_t>(bottom), -n, cols_);
}

// Erases [start, end) of row `r`; a wide character cut at either end goes as a whole.
void Screen::replace_cells(int r, std::int64_t start, std::int64_t end, bool respect_guard) {
  // Blanks only: what is used stays so. The end is cut to the line, not the screen: an alternate line can reach
  // past the edge, and erasing characters there clears it as in the widget.
  Cell* cells = line(r).cells.data();
  const auto n = static_cast<std::int64_t>(line(r).cells.size());
  if (start > 0 && start <= n && cells[start - 1].width == 2 && !(respect_guard && cells[start - 1].guarded))
    cells[start - 1] = blank();
  if (end < n && end >= 1 && cells[end - 1].width == 2 && !(respect_guard && cells[end].guarded)) cells[end] = blank();
  for (std::int64_t c = std::max<std::int64_t>(start, 0); c < end && c < n; ++c)
    if (!respect_guard || !cells[c].guarded) cells[c] = blank();
}

// Inserting and deleting shift the whole line, which on the alternate screen can be wider than the screen (it is
// not cut when the screen narrows), as in the widget.
void Screen::insert_cells(int r, std::int64_t pos, std::int64_t n) {
  Cell* cells = row(r);
  const auto len = static_cast<std::int64_t>(line(r).cells.size());
  pos %= len;
  if (pos > 0 && cells[pos - 1].width == 2) cells[pos - 1] = blank();
  if (n < len - pos) {
    std::copy_backward(cells + pos, cells + len - n, cells + len);
    std::fill(cells + pos, cells + pos + n, blank());
    note_joined(line(r), pos + n, len);
  } else {
    std::fill(cells + pos, cells + len, blank());
  }
  if (cells[len - 1].width == 2) cells[len - 1] = blank();
}

void Screen::delete_cells(int r, std::int64_t pos, std::int64_t n) {
  Cell* cells = row(r);
  const auto len = static_cast<std::int64_t>(line(r).cells.size());
  pos %= len;
  if (n < len - pos) {
    std::copy(cells + pos + n, cells + len, cells + pos);
    std::fill(cells + len - n, cells + len, blank());
    note_joined(line(r), pos, len - n);
  } else {
    std::fill(cells + pos, cells + len, blank());
  }
  if (pos > 0 && cells[pos - 1].width == 2) cells[pos - 1] = blank();
  if (cells[pos].width == 0 && cells[pos].ch == 0) cells[pos] = blank();
}

void Screen::erase_in_display(int mode, bool respect_guard) {
  restrict_cursor(cols_);
  Buffer& b = *active_;
  switch (mode) {
    case 0:
      replace_cells(b.y, b.x, cols_, respect_guard);
      if (b.x == 0) line(b.y).wrapped = false;
      for (int r = b.y + 1; r < rows_; ++r) clear_row(r, respect_guard);
      break;
    case 1:
      replace_cells(b.y, 0, std::int64_t{b.x} + 1, respect_guard);
      line(b.y).wrapped = false;
      // The widget means the next line here but counts from the top of its scrollback.
      if (b.x + 1 >= cols_ && static_cast<std::size_t>(b.y) + 1 < b.lines.size())
        b.lines[static_cast<std::size_t>(b.y) + 1].wrapped = false;
      for (int r = 0; r < b.y; ++r) clear_row(r, respect_guard);
      break;
    case 2:
      for (int r = 0; r < rows_; ++r) clear_row(r, respect_guard);
      break;
    case 3:
      // The scrollback goes; the screen stays.
      if (b.lines.size() > static_cast<std::size_t>(rows_)) {
        const std::size_t n = b.lines.size() - static_cast<std::size_t>(rows_);
        b.lines.trim_start(n);
        b.ybase = std::max<std::int64_t>(b.ybase - static_cast<std::int64_t>(n), 0);
      }
      break;
    default: break;
  }
}

void Screen::erase_in_line(int mode, bool respect_guard) {
  restrict_cursor(cols_);
  Buffer& b = *active_;
  if (mode == 0) {
    replace_cells(b.y, b.x, cols_, respect_guard);
    if (b.x == 0) line(b.y).wrapped = false;
  }
  if (mode == 1) replace_cells(b.y, 0, std::int64_t{b.x} + 1, respect_guard);
  if (mode == 2) {
    replace_cells(b.y, 0, cols_, respect_guard);
    line(b.y).wrapped = false;
  }
}

void Screen::add_combining(Cell& cell, char32_t mark, int width) {
  if (cell.ch == 0) {
    cell.ch = mark;
    cell.combined = 0;
    cell.width = 1;
  } else {
    std::u32string marks = cell.combined != 0 ? pool_[cell.combined - 1] : std::u32string();
    marks += mark;
    if (pool_.size() > 2 * (main_.lines.size() + alt_.lines.size()) * static_cast<std::size_t>(cols_) + 1024)
      compact_pool();
    pool_.push_back(std::move(marks));
    cell.combined = static_cast<std::uint32_t>(pool_.size()) & kCombinedMask;
  }
  if (width != 0) cell.width = static_cast<std::uint32_t>(width) & 3U;
}

// Keeps only the marks that cells still hold. (A packed line with marks is unpacked here and stays so until it is
// used again: packing it again would move cells that the caller may be writing.)
void Screen::compact_pool() {
  std::vector<std::u32string> kept;
  for (Buffer* b : {&main_, &alt_}) {
    for (std::size_t i = 0; i < b->lines.size(); ++i) {
      if (b->lines.packed_plain(i)) continue;
      Line& l = b->lines[i];
      for (int c = 0; c < l.used; ++c) {
        Cell& cell = l.cells[static_cast<std::size_t>(c)];
        if (cell.combined == 0) continue;
        kept.push_back(pool_[cell.combined - 1]);
        cell.combined = static_cast<std::uint32_t>(kept.size()) & kCombinedMask;
      }
      for (auto& [col, cell] : l.joined) {
        if (cell.combined == 0) continue;
        kept.push_back(pool_[cell.combined - 1]);
        cell.combined = static_cast<std::uint32_t>(kept.size()) & kCombinedMask;
      }
    }
  }
  pool_ = std::move(kept);
}

// ---- Printing ----

// Output that is only printable ASCII, carriage returns and line feeds (nearly all of a flood) goes past the parser:
// these are the calls the parser would make for it, without decoding it first.
void Screen::feed(std::string_view bytes) {
  constexpr std::size_t kParsed = 4096;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (parser_.at_rest()) at = feed_plain(bytes, fast_forward(bytes, at));
    if (at == bytes.size()) break;
    // Up to the next line feed through the parser, then back here.
    const std::size_t next_line = bytes.find('\n', at);
    const std::size_t end = std::min(next_line == std::string_view::npos ? bytes.size() : next_line + 1, at + kParsed);
    parser_.feed(bytes.substr(at, end - at));
    at = end;
  }
}

std::size_t Screen::walk_ahead(std::string_view bytes) { return parser_.at_rest() ? fast_forward(bytes, 0) : 0; }

std::size_t Screen::feed_plain(std::string_view bytes, std::size_t at) {
  std::array<char32_t, 256> run;
  const char* data = bytes.data();
  while (at < bytes.size()) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (c >= 0x20 && c < 0x7F) {
      std::size_t n = 0;
      for (; at < bytes.size() && n < run.size(); ++at, ++n) {
        const auto d = static_cast<unsigned char>(data[at]);
        if (d < 0x20 || d >= 0x7F) break;
        run[n] = d;
      }
      print(run.data(), n);
    } else if (c == '\n' || c == '\r') {
      // As the parser executes a control.
      execute(c);
      parser_.preceding = 0;
      ++at;
    } else {
      break;
    }
  }
  return at;
}

// A flood of plain lines (`yes`) in one call can hold far more line feeds than the main screen keeps lines: every
// line there before the last (kept lines + rows) line feeds is pushed out of the scrollback again before the call
// ends, from the top row even, so nothing written before that point can still be seen. Up to it only the cursor
// moves, as the normal feed would move it; the rest is fed normally. Plain bytes change nothing else that outlives
// those lines: they print one column each, never join, and leave the modes, tab stops, saved cursors and the pool of
// marks as they are.
std::size_t Screen::fast_forward(std::string_view bytes, std::size_t at) {
  Buffer& b = main_;
  const std::size_t needed = b.lines.max() + static_cast<std::size_t>(rows_);
  if (active_ != &main_ || bytes.size() - at <= needed) return at;
  if (b.top != 0 || b.bottom != rows_ - 1 || b.x < 0 || b.x > cols_ || b.y < 0 || b.y >= rows_) return at;
  // A scroll then adds its line at the end of the list.
  if (static_cast<std::size_t>(b.ybase) + static_cast<std::size_t>(rows_) != b.lines.size()) return at;
  if (!prints_one_column()) return at;

  const char* data = bytes.data();
  const auto [end, feeds] = plain_run(bytes, at);
  if (feeds <= needed) return at;
  // The normal feed takes the last `needed` line feeds: at most rows - 1 of them before the bottom row, each
  // other one pushes out a line, so every line that exists where it starts goes.
  const std::size_t tail = nth_last_feed(data, at, end, needed);

  // Once on the bottom row the cursor stays there, and from the last carriage return (or line feed in newline
  // mode) on its column no longer depends on what came before.
  int x = b.x, y = b.y;
  std::size_t from = walk(data, at, tail, x, y, true);
  if (from < tail) {
    const std::size_t reset = last_reset(data, from, tail, newline_ ? '\n' : '\r');
    if (reset != tail) {
      x = 0;
      from = reset + 1;
    }
    walk(data, from, tail, x, y, false);
  }
  b.x = x;
  b.y = y;
  const char last = data[tail - 1];
  parser_.preceding = last == '\n' || last == '\r' ? 0 : join_state(1, false);
  // A list not yet full needs no lines added here: the rest alone fills it (and `ybase` with it).
  skipped_lines_ += feeds - needed;
  return tail;
}

// The cursor through plain bytes as print and line_feed move it, the region being the whole screen; with
// `to_bottom`, only until it is on the bottom row. Where it stopped.
std::size_t Screen::walk(const char* data, std::size_t from, std::size_t to, int& x, int& y, bool to_bottom) const {
  const int bottom = rows_ - 1;
  std::size_t i = from;
  std::size_t line_start = from;
  int line_x = x;
  while (i < to && !(to_bottom && y == bottom)) {
    const char c = data[i];
    if (c == '\n') {
      if (newline_) x = 0;
      if (y != bottom) ++y;
      if (x >= cols_) --x;
      ++i;
      // A line that left the cursor where it found it on the bottom row does so again each time it repeats
      // (`yes` on a raw terminal, once its lines reach the right edge).
      if (x == line_x && y == bottom && line_start < i) {
        const std::size_t period = i - line_start;
        i += common_prefix(data + line_start, data + i, to - i) / period * period;
      }
      line_start = i;
      line_x = x;
      continue;
    }
    if (c == '\r') {
      x = 0;
      ++i;
      continue;
    }
    const std::size_t j = next_control(data, i + 1, to);
    std::int64_t n = static_cast<std::int64_t>(j - i);
    i = j;
    if (x + n <= cols_) {
      x += static_cast<int>(n);
      continue;
    }
    // To the pending wrap at the last column, then a row further down for each row's worth begun (autowrap), or
    // the last column written over and over.
    n -= cols_ - x;
    x = cols_;
    if (!wrap_) continue;
    const std::int64_t rows_begun = (n + cols_ - 1) / cols_;
    x = static_cast<int>(n - (rows_begun - 1) * cols_);
    y = static_cast<int>(std::min<std::int64_t>(std::int64_t{y} + rows_begun, bottom));
  }
  return i;
}

// Whether every printable ASCII byte takes one column under the character set in use.
bool Screen::prints_one_column() const {
  if (charset_ == nullptr) return true;
  for (char32_t c = 0x20; c < 0x7F; ++c) {
    const char32_t code = charset_[c];
    if (code >= 0x300 && char_width(code) != 1) return false;
  }
  return true;
}

void Screen::print(const char32_t* text, std::size_t size) {
  if (size == 0) return;
  Buffer& b = *active_;
  Line* ln = &line(b.y);
  Cell* line = ln->cells.data();
  // Cells written up to `end` are marked as used. A line of the alternate screen can be longer than the screen
  // is wide (it is not cut when the screen narrows): a zero-width character at the pending wrap goes into the cell
  // past the edge, as in the widget.
  auto mark = [&](int end) { ln->mark(end); };
  if (b.x > 0 && b.x <= cols_ && line[b.x - 1].width == 2) {
    line[b.x - 1] = written(0, 1);
    mark(b.x);
  }
  std::uint32_t preceding = parser_.preceding;
  const bool plain = charset_ == nullptr && !insert_;
  for (std::size_t i = 0; i < size; ++i) {
    if (plain && b.x < cols_ && text[i] < 0x7F) {
      // A run of ASCII on the line, by far the most common: one column each, nothing joins.
      Cell cell = written(0, 1);
      const int begin = b.x;
      std::size_t j = i;
      for (; j < size && b.x < cols_ && text[j] < 0x7F; ++j) {
        cell.ch = text[j];
        line[b.x++] = cell;
      }
      preceding = join_state(1, false);
      ln->mark_run(begin, b.x);
      i = j - 1;
      continue;
    }
    char32_t code = text[i];
    if (code < 127 && charset_ != nullptr) code = charset_[code];
    int width = code < 0x300 ? 1 : char_width(code);
    bool join = width == 0 && preceding != 0;
    if (join) {
      const int before = join_width(preceding);
      if (before == 0) {
        join = false;
      } else if (before > width) {
        width = before;
      }
    }
    const int old_width = join ? join_width(preceding) : 0;
    preceding = join_state(width, join);

    if (b.x + width - old_width > cols_) {
      if (wrap_) {
        int old_col = b.x - old_width;
        std::array<Cell, 2> carried{};
        for (int k = 0; k < old_width && k < 2; ++k)
          if (old_col + k >= 0 && old_col + k < cols_) carried[static_cast<std::size_t>(k)] = line[old_col + k];
        Line joined_from;  // the texts of the line left, moved with the carried cells
        if (old_width > 0) joined_from.joined = ln->joined;
        // What is left at the right of the line the character did not fit on is blanked: here when the next
        // character goes onto another line (a scroll may move the lines), after the copy when it stays on this
        // one (the bottom one, below the region).
        const bool same_line = b.y + 1 != b.bottom + 1 && b.y + 1 >= rows_;
        auto blank_rest = [&](Line& l, int from) {
          for (; from < cols_; ++from)
            if (from >= 0) l.cells[static_cast<std::size_t>(from)] = written(0, 1);
          l.mark(cols_);
        };
        if (!same_line) blank_rest(*ln, old_col);
        b.x = old_width;
        ++b.y;
        if (b.y == b.bottom + 1) {
          --b.y;
          scroll_one(true);
        } else {
          if (b.y >= rows_) b.y = rows_ - 1;
          this->line(b.y).wrapped = true;
        }
        ln = &this->line(b.y);
        line = ln->cells.data();
        for (int k = 0; k < old_width && k < 2 && k < cols_; ++k) line[k] = carried[static_cast<std::size_t>(k)];
        if (old_width > 0) copy_joined(*ln, joined_from, std::max(old_col, 0), 0);
        mark(old_width);
        if (same_line) blank_rest(*ln, old_col);
      } else {
        b.x = cols_ - 1;
        if (width == 2) continue;  // a wide character does not fit in the last column and is dropped
      }
    }

    if (join && b.x > 0) {
      const int offset = line[std::min(b.x, cols_) - 1].width != 0 ? 1 : 2;
      const int at = b.x - offset;
      if (at >= 0 && at < static_cast<int>(ln->cells.size())) {
        add_combining(line[at], code, width);
        if (line[at].combined != 0) ln->set_joined(at, line[at]);
      }
      mark(at + 1);
      continue;
    }

    if (insert_) {
      insert_cells(b.y, b.x, width - old_width);
      if (line[cols_ - 1].width == 2) line[cols_ - 1] = written(0, 1);
    }

    if (b.x < static_cast<int>(ln->cells.size())) line[b.x] = written(code, width);
    ++b.x;
    for (int k = 1; k < width; ++k) {
      if (b.x < cols_) line[b.x] = written(0, 0);
      ++b.x;
    }
    mark(b.x);
  }
  parser_.preceding = preceding;
  if (b.x < cols_ && line[b.x].width == 0 && line[b.x].ch == 0) {
    line[b.x] = written(0, 1);
    mark(b.x + 1);
  }
}

// Prints again what the last printed character left in its cell. The page cuts a count past a screenful (two rows
// over) to its remainder by what fits on a row of characters one or two columns wide (the same cut as
// `effectiveCount` in frontend/src/highlighter.ts), so the same count is printed here.
void Screen::repeat(std::int64_t n) {
  const std::uint32_t state = parser_.preceding;
  if (state == 0) return;
  const int width = join_width(state);
  Buffer& b = *active_;
  const int x = b.x - width;
  std::u32string text;
  if (x >= 0 && x < cols_) {
    const Cell& cell = line(b.y).cells[static_cast<std::size_t>(x)];
    if (cell.ch != 0) {
      text += cell.ch;
      if (cell.combined != 0) text += pool_[cell.combined - 1];
    }
  }
  if (text.empty()) return;
  const std::int64_t enough = (std::int64_t{rows_} + 2) * cols_;
  if (n > enough) {
    const std::int64_t half = std::max(1, cols_ / 2);
    const std::int64_t period = cols_ / std::gcd(std::int64_t{cols_}, half) * half;
    n = enough + (n - enough) % period;
  }
  std::u32string all;
  all.reserve(text.size() * static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) all += text;
  print(all.data(), all.size());
}

// ---- Controls ----

void Screen::execute(char32_t control) {
  Buffer& b = *active_;
  switch (control) {
    case 0x0A:
    case 0x0B:
    case 0x0C: line_feed(); break;
    case 0x0D: b.x = 0; break;
    case 0x08: backspace(); break;
    case 0x09:
      if (b.x < cols_) b.x = next_stop();
      break;
    case 0x0E:
      glevel_ = 1;
      charset_ = charsets_[1];
      break;
    case 0x0F:
      glevel_ = 0;
      charset_ = charsets_[0];
      break;
    case 0x84:  // IND
      index();
      break;
    case 0x85:  // NEL
      b.x = 0;
      index();
      break;
    case 0x88:  // HTS
      set_tab(b);
      break;
    default: break;
  }
}

void Screen::select_charset(char set, char final) {
  int g = 0;
  switch (set) {
    case '(': g = 0; break;
    case ')':
    case '-': g = 1; break;
    case '*':
    case '.': g = 2; break;
    case '+': g = 3; break;
    default: return;  // '/' designates nothing here
  }
  const Charset cs = find_charset(final);
  charsets_[g] = cs;
  if (glevel_ == g) charset_ = cs;
}

void Screen::esc(std::uint32_t function) {
  Buffer& b = *active_;
  const char final = static_cast<char>(function & 0xFF);
  const std::uint32_t collected = function >> 8;
  if (collected != 0) {
    if (collected > 0xFF) return;
    const char set = static_cast<char>(collected);
    if (set == '%' && (final == '@' || final == 'G')) {
      glevel_ = 0;
      charsets_[0] = nullptr;
      charset_ = nullptr;
    } else if (set == '#' && final == '8') {  // DECALN
      set_cursor(0, 0);
      for (int r = b.y; r < rows_; ++r) {
        Line& l = line(r);
        std::fill(l.cells.begin(), l.cells.end(), written(U'E', 1));
        l.joined.clear();
        l.mark(static_cast<int>(l.cells.size()));
        l.wrapped = false;
      }
      set_cursor(0, 0);
    } else if (std::string_view("()*+-./").find(set) != std::string_view::npos &&
               std::string_view("0AB4C5RQKYE6ZH7=").find(final) != std::string_view::npos) {
      select_charset(set, final);
    }
    return;
  }
  switch (final) {
    case '7': save_cursor(); break;
    case '8': restore_cursor(); break;
    case 'D': index(); break;
    case 'E':
      b.x = 0;
      index();
      break;
    case 'H': set_tab(b); break;
    case 'M': reverse_index(); break;
    case 'c': full_reset(); break;
    case 'n':
    case '}':
      glevel_ = 2;
      charset_ = charsets_[2];
      break;
    case 'o':
    case '|':
      glevel_ = 3;
      charset_ = charsets_[3];
      break;
    case '~':
      glevel_ = 1;
      charset_ = charsets_[1];
      break;
    default: break;
  }
}

void Screen::set_private_mode(const Params& params, bool on) {
  for (int i = 0; i < params.size(); ++i) {
    switch (params[i]) {
      case 2:
        if (on) {
          std::fill(std::begin(charsets_), std::end(charsets_), nullptr);
          charset_ = nullptr;
        }
        break;
      case 6:
        origin_ = on;
        set_cursor(0, 0);
        break;
      case 7: wrap_ = on; break;
      case 45: reverse_wrap_ = on; break;
      case 1048:
        if (on) save_cursor();
        else restore_cursor();
        break;
      case 1049:
      case 47:
      case 1047:
        if (on) {
          if (params[i] == 1049) save_cursor();
          if (active_ != &alt_) {
            fill_viewport(alt_);
            alt_.x = main_.x;
            alt_.y = main_.y;
            active_ = &alt_;
          }
        } else {
          if (active_ != &main_) {
            main_.x = alt_.x;
            main_.y = alt_.y;
            // The alternate screen is cleared on leaving it; its saved cursor stays.
            const auto saved_x = alt_.saved_x;
            const auto saved_y = alt_.saved_y;
            const Charset saved_charset = alt_.saved_charset;
            reset_buffer(alt_);
            alt_.lines.clear();
            alt_.saved_x = saved_x;
            alt_.saved_y = saved_y;
            alt_.saved_charset = saved_charset;
            active_ = &main_;
          }
          if (params[i] == 1049) restore_cursor();
        }
        break;
      default: break;
    }
  }
}

void Screen::csi(std::uint32_t function, const Params& p) {
  Buffer& b = *active_;
  const std::int64_t n = p.or_default(0, 1);
  // SL, SR, DECIC and DECDC: every row of the region, when the cursor is inside it.
  auto shift_columns = [&](std::int64_t pos, bool insert) {
    if (b.y < b.top || b.y > b.bottom) return;
    for (int r = b.top; r <= b.bottom; ++r) {
      if (insert) insert_cells(r, pos, n);
      else delete_cells(r, pos, n);
      line(r).wrapped = false;
    }
  };
  switch (function) {
    case id("", '@'):
      restrict_cursor();
      insert_cells(b.y, b.x, n);
      break;
    case id(" ", '@'):  // SL
      shift_columns(0, false);
      break;
    case id("", 'A'): cursor_up(n); break;
    case id(" ", 'A'):  // SR
      shift_columns(0, true);
      break;
    case id("", 'B'): cursor_down(n); break;
    case id("", 'C'):
    case id("", 'a'): move_cursor(n, 0); break;
    case id("", 'D'): move_cursor(-n, 0); break;
    case id("", 'E'):
      cursor_down(n);
      b.x = 0;
      break;
    case id("", 'F'):
      cursor_up(n);
      b.x = 0;
      break;
    case id("", 'G'):
    case id("", '`'): set_cursor(n - 1, b.y); break;
    case id("", 'H'):
    case id("", 'f'): set_cursor(p.size() >= 2 ? std::int64_t{p.or_default(1, 1)} - 1 : 0, n - 1); break;
    case id("", 'I'):
      if (b.x < cols_)
        for (std::int64_t k = std::min<std::int64_t>(n, cols_); k > 0; --k) b.x = next_stop();
      break;
    case id("", 'Z'):
      if (b.x < cols_)
        for (std::int64_t k = std::min<std::int64_t>(n, cols_); k > 0; --k) b.x = prev_stop();
      break;
    case id("", 'J'):
    case id("?", 'J'): erase_in_display(p[0], function >> 8 != 0); break;
    case id("", 'K'):
    case id("?", 'K'): erase_in_line(p[0], function >> 8 != 0); break;
    case id("", 'L'):
    case id("", 'M'):
      restrict_cursor();
      if (b.y >= b.top && b.y <= b.bottom) {
        if ((function & 0xFF) == 'L') scroll_down(b.y, b.bottom, n);
        else scroll_up(b.y, b.bottom, n);
        b.x = 0;
      }
      break;
    case id("", 'P'):
      restrict_cursor();
      delete_cells(b.y, b.x, n);
      break;
    case id("", 'S'): scroll_up(b.top, b.bottom, n); break;
    case id("", 'T'): scroll_down(b.top, b.bottom, n); break;
    case id("", 'X'):
      restrict_cursor();
      replace_cells(b.y, b.x, b.x + n, false);
      break;
    case id("", 'b'): repeat(n); break;
    case id("", 'd'): set_cursor(b.x, n - 1); break;
    case id("", 'e'): move_cursor(0, n); break;
    case id("", 'g'):
      if (p[0] == 0 && static_cast<std::size_t>(b.x) < b.tabs.size()) b.tabs[static_cast<std::size_t>(b.x)] = false;
      if (p[0] == 3) std::fill(b.tabs.begin(), b.tabs.end(), false);
      break;
    case id("", 'h'):
    case id("", 'l'):
      for (int i = 0; i < p.size(); ++i) {
        if (p[i] == 4) insert_ = (function & 0xFF) == 'h';
        if (p[i] == 20) newline_ = (function & 0xFF) == 'h';
      }
      break;
    case id("?", 'h'):
    case id("?", 'l'): set_private_mode(p, (function & 0xFF) == 'h'); break;
    case id("!", 'p'):  // DECSTR
      b.top = 0;
      b.bottom = rows_ - 1;
      guarded_ = insert_ = origin_ = false;
      wrap_ = true;
      std::fill(std::begin(charsets_), std::end(charsets_), nullptr);
      glevel_ = 0;
      charset_ = nullptr;
      b.saved_x = 0;
      b.saved_y = b.ybase;
      b.saved_charset = nullptr;
      break;
    case id("", 'r'): {
      const std::int64_t top = n;
      std::int64_t bottom = p[1];
      if (p.size() < 2 || bottom > rows_ || bottom == 0) bottom = rows_;
      if (bottom > top) {
        b.top = static_cast<int>(top - 1);
        b.bottom = static_cast<int>(bottom - 1);
        set_cursor(0, 0);
      }
      break;
    }
    case id("", 's'): save_cursor(); break;
    case id("", 'u'): restore_cursor(); break;
    case id("'", '}'):  // DECIC
      shift_columns(b.x, true);
      break;
    case id("'", '~'):  // DECDC
      shift_columns(b.x, false);
      break;
    case id("\"", 'q'):  // DECSCA
      if (p[0] == 1) guarded_ = true;
      if (p[0] == 2 || p[0] == 0) guarded_ = false;
      break;
    default: break;  // colours, reports and the like change nothing on the screen
  }
}

std::string Screen::text() const {
  const Buffer& b = *active_;
  std::string out;
  std::size_t kept = 0;  // the length of `out` up to its last non-empty row
  for (int r = 0; r < rows_; ++r) {
    if (r > 0) out += '\n';
    const std::size_t at = static_cast<std::size_t>(b.ybase + r);
    if (at >= b.lines.size() && !b.lines.full()) continue;
    const Line& l = b.lines[at];
    const std::size_t row_start = out.size();
    const Cell* cells = l.cells.data();
    // The row ends after its last written cell, as far as that cell's width reaches (but no further than the
    // screen's edge): a zero-width character on its own in the last written cell is not shown, as in the widget.
    // The last written cell is looked for in the whole line, which can reach past the edge.
    int end = std::min(l.used, static_cast<int>(l.cells.size()));
    while (end > 0 && cells[end - 1].ch == 0) --end;
    if (end > 0) end = std::min(cols_, end - 1 + cells[end - 1].width);
    for (int c = 0; c < end;) {
      const Cell& cell = cells[c];
      if (cell.ch == 0) {
        out += ' ';
      } else {
        append_utf8(out, cell.ch);
        if (cell.combined != 0)
          for (const char32_t m : pool_[cell.combined - 1]) append_utf8(out, m);
      }
      c += cell.width != 0 ? static_cast<int>(cell.width) : 1;
    }
    while (out.size() > row_start && out.back() == ' ') out.pop_back();
    if (out.size() > row_start) kept = out.size();
  }
  out.resize(kept);
  return out;
}

}  // namespace hal::terminal
