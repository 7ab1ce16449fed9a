#include "core/ssh/screen_mirror.hpp"

#include <vterm.h>

#include "core/ssh/vterm_resize.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>
#include <vector>

namespace hal::ssh {

namespace {

std::uint16_t clamp_one(std::uint32_t value) {
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(value, 1, 1000));
}

// The second cell of a wide character: it adds nothing to the text.
constexpr std::uint32_t kContinuation = 0xFFFFFFFF;

struct Cell {
  // chars[0] == 0 is a blank cell (erased or never written); the characters end at the first 0.
  std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL> chars{};
  bool guarded = false;  // written under DECSCA: a selective erase leaves it
};

// One screen's cells. Row `r` of the screen lives at row `map_[r]` of `cells_`, so that scrolling full-width
// rows rotates the map and clears the rows that come in, instead of moving every cell up.
class Grid {
 public:
  Grid(int rows, int cols) { reset(rows, cols); }

  [[nodiscard]] int rows() const { return rows_; }
  [[nodiscard]] int cols() const { return cols_; }

  [[nodiscard]] Cell* row(int r) {
    return cells_.data() + static_cast<std::size_t>(map_[static_cast<std::size_t>(r)]) * ucols();
  }
  [[nodiscard]] const Cell* row(int r) const {
    return cells_.data() + static_cast<std::size_t>(map_[static_cast<std::size_t>(r)]) * ucols();
  }
  [[nodiscard]] Cell* cell(int r, int c) {
    if (r < 0 || r >= rows_ || c < 0 || c >= cols_) return nullptr;
    return row(r) + c;
  }

  // Every cell from `col` to the end of row `r` is blank.
  [[nodiscard]] bool blank_from(int r, int col) const {
    const Cell* cells = row(r);
    return std::all_of(cells + col, cells + cols_, [](const Cell& cell) { return cell.chars[0] == 0; });
  }

  void erase(VTermRect rect, bool selective) {
    clip(rect);
    for (int r = rect.start_row; r < rect.end_row; ++r) {
      Cell* cells = row(r);
      for (int c = rect.start_col; c < rect.end_col; ++c) {
        if (selective && cells[c].guarded) continue;
        cells[c] = Cell{};
      }
    }
  }

  // Copies `src` onto `dest` (the same size), in the order that keeps an overlap intact.
  void move(VTermRect dest, VTermRect src) {
    const int height = dest.end_row - dest.start_row;
    const int width = dest.end_col - dest.start_col;
    if (height <= 0 || width <= 0 || src.end_row - src.start_row != height || src.end_col - src.start_col != width ||
        !inside(dest) || !inside(src)) {
      return;
    }
    const int downward = src.start_row - dest.start_row;
    const auto bytes = static_cast<std::size_t>(width) * sizeof(Cell);
    if (downward < 0) {
      for (int r = dest.end_row - 1; r >= dest.start_row; --r)
        std::memmove(row(r) + dest.start_col, row(r + downward) + src.start_col, bytes);
    } else {
      for (int r = dest.start_row; r < dest.end_row; ++r)
        std::memmove(row(r) + dest.start_col, row(r + downward) + src.start_col, bytes);
    }
  }

  // Moves the content of `rect` up by `downward` rows (down when negative) and left by `rightward` columns
  // (right when negative); what comes in is blank.
  void scroll(VTermRect rect, int downward, int rightward) {
    clip(rect);
    const int height = rect.end_row - rect.start_row;
    const int width = rect.end_col - rect.start_col;
    if (height <= 0 || width <= 0 || (downward == 0 && rightward == 0)) return;
    if (std::abs(downward) >= height || std::abs(rightward) >= width) {
      erase(rect, false);
      return;
    }
    if (rightward == 0 && rect.start_col == 0 && rect.end_col == cols_) {
      // Whole rows: rotate their indices and clear the ones that come in.
      const auto first = map_.begin() + rect.start_row;
      const auto last = map_.begin() + rect.end_row;
      if (downward > 0) {
        std::rotate(first, first + downward, last);
        clear_rows(rect.end_row - downward, rect.end_row);
      } else {
        std::rotate(first, last + downward, last);
        clear_rows(rect.start_row, rect.start_row - downward);
      }
      return;
    }
    VTermRect dest = rect;
    VTermRect src = rect;
    if (rightward >= 0) {
      dest.end_col = rect.end_col - rightward;
      src.start_col = rect.start_col + rightward;
    } else {
      dest.start_col = rect.start_col - rightward;
      src.end_col = rect.end_col + rightward;
    }
    if (downward >= 0) {
      dest.end_row = rect.end_row - downward;
      src.start_row = rect.start_row + downward;
    } else {
      dest.start_row = rect.start_row - downward;
      src.end_row = rect.end_row + downward;
    }
    move(dest, src);
    VTermRect gone = rect;
    if (downward > 0) gone.start_row = rect.end_row - downward;
    if (downward < 0) gone.end_row = rect.start_row - downward;
    if (rightward > 0) gone.start_col = rect.end_col - rightward;
    if (rightward < 0) gone.end_col = rect.start_col - rightward;
    erase(gone, false);
  }

  // The new size keeps the top-left part of the old cells; new cells are blank.
  void resize(int rows, int cols) {
    Grid next(rows, cols);
    const auto width = static_cast<std::size_t>(std::min(cols, cols_)) * sizeof(Cell);
    for (int r = 0; r < std::min(rows, rows_); ++r) std::memcpy(next.row(r), row(r), width);
    *this = std::move(next);
  }

 private:
  void reset(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    cells_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), Cell{});
    map_.resize(static_cast<std::size_t>(rows));
    std::iota(map_.begin(), map_.end(), 0U);
  }
  [[nodiscard]] std::size_t ucols() const { return static_cast<std::size_t>(cols_); }
  void clip(VTermRect& rect) const {
    rect.start_row = std::max(rect.start_row, 0);
    rect.start_col = std::max(rect.start_col, 0);
    rect.end_row = std::min(rect.end_row, rows_);
    rect.end_col = std::min(rect.end_col, cols_);
  }
  [[nodiscard]] bool inside(const VTermRect& rect) const {
    return rect.start_row >= 0 && rect.start_col >= 0 && rect.end_row <= rows_ && rect.end_col <= cols_;
  }
  void clear_rows(int from, int to) {
    for (int r = from; r < to; ++r) std::fill_n(row(r), cols_, Cell{});
  }

  int rows_ = 0, cols_ = 0;
  std::vector<Cell> cells_;
  std::vector<std::uint32_t> map_;
};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF) cp = 0xFFFD;  // only valid UTF-8 leaves the mirror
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

// The number of bytes at the end of `bytes` that begin a UTF-8 sequence without finishing it.
std::size_t unfinished_utf8(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back for the lead
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return byte >= 0xC2 && byte <= 0xF4 && back < length ? back : 0;
  }
  return 0;
}

// Cuts the stream so that libvterm's parser is in its ground state after every write, which a resize needs (it
// writes control sequences of its own): an ESC or CSI sequence is held back until it ends and then written whole;
// an OSC or DCS string (a title, a query whose answer is discarded) never reaches libvterm, only the C0 controls
// inside it, which libvterm carries out there too. The states follow libvterm 0.1.4's parser.
class WholeSequences {
 public:
  // Appends what libvterm is to get of `bytes` to `out`; returns where in `out` the text at its end begins
  // (`out.size()` when it does not end in text).
  std::size_t take(std::string_view bytes, std::string& out) {
    std::size_t text_from = mode_ == Mode::Ground ? 0 : out.size();
    for (std::size_t i = 0; i < bytes.size();) {
      if (mode_ == Mode::Ground) {
        const std::size_t esc = std::min(bytes.find('\x1b', i), bytes.size());
        out.append(bytes.substr(i, esc - i));
        if (esc == bytes.size()) break;
        start_escape();
        i = esc + 1;
        continue;
      }
      step(static_cast<unsigned char>(bytes[i++]), out);
      text_from = out.size();
    }
    return mode_ == Mode::Ground ? std::min(text_from, out.size()) : out.size();
  }

 private:
  enum class Mode : std::uint8_t { Ground, Escape, CsiLeader, CsiArgs, CsiIntermediate, String, StringEscape, Dropped };
  // Longer than any real control sequence.
  static constexpr std::size_t kLongest = 256;
  // libvterm 0.1.4 keeps this many arguments of a CSI sequence and writes past them when there are more.
  static constexpr int kMostArguments = 16;

  void start_escape() {
    held_ = "\x1b";
    mode_ = Mode::Escape;
  }
  void finish(std::string& out) {
    out += held_;
    held_.clear();
    mode_ = Mode::Ground;
  }
  // CAN ends a sequence in libvterm without any other effect; the controls inside it still happen.
  void cancel(std::string& out) {
    held_ += '\x18';
    finish(out);
  }
  // The sequence never reaches libvterm, only the controls inside it; the rest of it is skipped.
  void drop(std::string& out) {
    std::copy_if(held_.begin(), held_.end(), std::back_inserter(out),
                 [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\x1b'; });
    held_.clear();
    mode_ = Mode::Dropped;
  }

  void step(unsigned char c, std::string& out) {
    if (c == 0x00 || c == 0x7F) return;  // ignored inside sequences
    if (mode_ == Mode::String || mode_ == Mode::StringEscape) return step_string(c, out);
    if (c == 0x1B) {
      if (mode_ != Mode::Dropped) cancel(out);
      return start_escape();
    }
    if (c == 0x18 || c == 0x1A) {
      if (mode_ == Mode::Dropped) {
        mode_ = Mode::Ground;
        return;
      }
      held_ += static_cast<char>(c);
      return finish(out);
    }
    if (c < 0x20) {
      if (mode_ == Mode::Dropped) {
        out += static_cast<char>(c);
      } else {
        held_ += static_cast<char>(c);
      }
      return;
    }
    step_sequence(c, out);
    if (mode_ != Mode::Ground && mode_ != Mode::Dropped && (held_.size() > kLongest || arguments_ > kMostArguments))
      drop(out);
  }

  void step_string(unsigned char c, std::string& out) {
    if (c == 0x18 || c == 0x1A || (c == 0x07 && mode_ == Mode::String)) {
      mode_ = Mode::Ground;
    } else if (c == 0x1B) {
      if (mode_ == Mode::String) {
        mode_ = Mode::StringEscape;
      } else {
        start_escape();
      }
    } else if (c < 0x20) {
      out += static_cast<char>(c);
    } else if (mode_ == Mode::StringEscape) {
      if (c == '\\') {
        mode_ = Mode::Ground;
      } else {
        // An ESC that does not end the string cuts it off and starts an escape sequence.
        start_escape();
        step(c, out);
      }
    }
  }

  void step_sequence(unsigned char c, std::string& out) {
    switch (mode_) {
      case Mode::Escape:
        if (c == 'P' || c == ']') {
          cancel(out);
          mode_ = Mode::String;
        } else if (c == '[') {
          held_ += static_cast<char>(c);
          arguments_ = 1;
          mode_ = Mode::CsiLeader;
        } else if (c >= 0x20 && c <= 0x2F) {
          held_ += static_cast<char>(c);  // an intermediate
        } else if (c >= 0x30 && c <= 0x7E) {
          held_ += static_cast<char>(c);
          finish(out);
        }  // anything else is ignored and the escape goes on
        return;
      case Mode::CsiLeader:
        if (c >= 0x3C && c <= 0x3F) {
          held_ += static_cast<char>(c);
          return;
        }
        mode_ = Mode::CsiArgs;
        [[fallthrough]];
      case Mode::CsiArgs:
        if ((c >= '0' && c <= '9') || c == ';' || c == ':') {
          held_ += static_cast<char>(c);
          if (c == ';' || c == ':') ++arguments_;
          return;
        }
        mode_ = Mode::CsiIntermediate;
        [[fallthrough]];
      case Mode::CsiIntermediate:
        held_ += static_cast<char>(c);
        if (c < 0x20 || c > 0x2F) finish(out);  // the final byte, or one that ends it as invalid
        return;
      case Mode::Dropped:
        if (c < 0x20 || c > 0x3F) mode_ = Mode::Ground;  // its final byte goes with it
        return;
      default:
        return;
    }
  }

  Mode mode_ = Mode::Ground;
  int arguments_ = 0;  // of the CSI sequence being read
  std::string held_;  // the unfinished sequence, not yet written
};

// Answers the terminal would send back (device attributes, cursor reports) are not ours to send.
void discard_output(const char*, std::size_t, void*) {}

struct MirrorScreens {
  MirrorScreens(int rows, int cols) : main(rows, cols), alt(rows, cols) {}
  Grid& showing() { return alternate ? alt : main; }
  [[nodiscard]] const Grid& showing() const { return alternate ? alt : main; }

  Grid main, alt;
  bool alternate = false;
  VTermState* state = nullptr;
};

int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  Grid& grid = static_cast<MirrorScreens*>(user)->showing();
  Cell* cell = grid.cell(pos.row, pos.col);
  if (cell == nullptr) return 0;
  std::size_t i = 0;
  for (; i < cell->chars.size() && info->chars[i] != 0; ++i) cell->chars[i] = info->chars[i];
  if (i < cell->chars.size()) cell->chars[i] = 0;
  cell->guarded = info->protected_cell != 0;
  for (int col = 1; col < info->width; ++col) {
    if (Cell* next = grid.cell(pos.row, pos.col + col)) next->chars[0] = kContinuation;
  }
  return 1;
}

int on_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
  static_cast<MirrorScreens*>(user)->showing().scroll(rect, downward, rightward);
  return 1;
}

int on_moverect(VTermRect dest, VTermRect src, void* user) {
  static_cast<MirrorScreens*>(user)->showing().move(dest, src);
  return 1;
}

int on_erase(VTermRect rect, int selective, void* user) {
  static_cast<MirrorScreens*>(user)->showing().erase(rect, selective != 0);
  return 1;
}

// Remembers which screen shows (libvterm then erases the alternate screen on entry); every other property is
// accepted unchanged.
int on_termprop(VTermProp prop, VTermValue* value, void* user) {
  if (prop == VTERM_PROP_ALTSCREEN) static_cast<MirrorScreens*>(user)->alternate = value->boolean != 0;
  return 1;
}

// Both screens keep their top-left part. When the main screen shows and loses rows, rows below the cursor that
// hold nothing are cut first; if that is not enough the screen scrolls up (the top rows are gone) and the
// cursor moves up with its text, at most to the top row (rows below the cursor that hold text stay).
int on_resize(int rows, int cols, VTermPos* delta, void* user) {
  auto* screens = static_cast<MirrorScreens*>(user);
  Grid& main = screens->main;
  const int old_rows = main.rows();
  if (!screens->alternate && rows < old_rows) {
    VTermPos cursor{};
    vterm_state_get_cursorpos(screens->state, &cursor);
    int row = old_rows - 1;
    for (; row >= rows; --row) {
      if (!main.blank_from(row, 0) || cursor.row == row) break;
    }
    const int first_blank = row + 1;
    if (first_blank > rows) {
      main.scroll(VTermRect{.start_row = 0, .end_row = old_rows, .start_col = 0, .end_col = main.cols()},
                  first_blank - rows, 0);
      // libvterm does not bring a cursor moved above the top back onto the screen, and then draws nowhere.
      delta->row -= std::min(first_blank - rows, cursor.row);
    }
  }
  main.resize(rows, cols);
  screens->alt.resize(rows, cols);
  return 1;
}

const VTermStateCallbacks kCallbacks = {
    .putglyph = on_putglyph,
    .movecursor = nullptr,  // the cursor is read from the state
    .scrollrect = on_scrollrect,
    .moverect = on_moverect,
    .erase = on_erase,
    .initpen = nullptr,  // the text form has no colours or attributes
    .setpenattr = nullptr,
    .settermprop = on_termprop,
    .bell = nullptr,
    .resize = on_resize,
    .setlineinfo = nullptr,
};

}  // namespace

struct ScreenMirror::Screens : MirrorScreens {
  using MirrorScreens::MirrorScreens;
  WholeSequences input;
};

TerminalSize clamp_terminal_size(std::uint32_t rows, std::uint32_t cols) {
  return TerminalSize{clamp_one(rows), clamp_one(cols)};
}

void ScreenMirror::Free::operator()(VTerm* vt) const noexcept { vterm_free(vt); }

// The sizes come clamped; clamping again keeps a stray 0 from reaching libvterm.
ScreenMirror::ScreenMirror(std::uint16_t rows, std::uint16_t cols)
    : screens_(std::make_unique<Screens>(clamp_one(rows), clamp_one(cols))),
      vt_(vterm_new(clamp_one(rows), clamp_one(cols))) {
  vterm_set_utf8(vt_.get(), 1);
  vterm_output_set_callback(vt_.get(), discard_output, nullptr);
  screens_->state = vterm_obtain_state(vt_.get());
  vterm_state_set_callbacks(screens_->state, &kCallbacks, static_cast<MirrorScreens*>(screens_.get()));
  vterm_state_reset(screens_->state, 1);
}

ScreenMirror::~ScreenMirror() = default;

// libvterm loses a UTF-8 sequence that a chunk ends inside when other text came before it in that chunk, so the
// unfinished end of a chunk's text waits for the next one; so does an unfinished control sequence.
void ScreenMirror::feed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::string out = std::move(held_);
  held_.clear();
  const std::size_t text_from = screens_->input.take(bytes, out);
  const std::size_t unfinished = unfinished_utf8(std::string_view(out).substr(text_from));
  vterm_input_write(vt_.get(), out.data(), out.size() - unfinished);
  held_.assign(out, out.size() - unfinished);
}

// libvterm's parser is in its ground state between two feeds, so the state can be put right at once.
void ScreenMirror::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(mu_);
  vterm_set_size(vt_.get(), clamp_one(rows), clamp_one(cols));
  settle_after_resize(vt_.get());
}

ScreenSnapshot ScreenMirror::snapshot() const {
  std::lock_guard lock(mu_);
  const Grid& grid = screens_->showing();
  const int rows = grid.rows();
  const int cols = grid.cols();
  VTermPos cursor{};
  vterm_state_get_cursorpos(screens_->state, &cursor);

  ScreenSnapshot out;
  out.rows = static_cast<std::uint16_t>(rows);
  out.cols = static_cast<std::uint16_t>(cols);
  out.cursor_row = static_cast<std::uint16_t>(std::clamp(cursor.row, 0, rows - 1));
  out.cursor_col = static_cast<std::uint16_t>(std::clamp(cursor.col, 0, cols - 1));
  out.alternate = screens_->alternate;

  std::size_t kept = 0;  // the length of `contents` up to its last non-empty row
  for (int r = 0; r < rows; ++r) {
    if (r > 0) out.contents += '\n';
    const std::size_t row_start = out.contents.size();
    const Cell* cells = grid.row(r);
    int pending_blanks = 0;  // blank cells count only when something follows them
    for (int c = 0; c < cols; ++c) {
      const Cell& cell = cells[c];
      if (cell.chars[0] == 0) {
        ++pending_blanks;
      } else if (cell.chars[0] != kContinuation) {
        out.contents.append(static_cast<std::size_t>(pending_blanks), ' ');
        pending_blanks = 0;
        for (std::size_t i = 0; i < cell.chars.size() && cell.chars[i] != 0; ++i)
          append_utf8(out.contents, cell.chars[i]);
      }
    }
    // Blanks that were written count as blanks too.
    while (out.contents.size() > row_start && out.contents.back() == ' ') out.contents.pop_back();
    if (out.contents.size() > row_start) kept = out.contents.size();
  }
  out.contents.resize(kept);
  return out;
}

}  // namespace hal::ssh
