#pragma once
// A terminal screen without scrollback: the character cells of a main and an alternate screen, the cursor and
// the modes, driven by the escape-sequence parser. It carries out the control functions the way the terminal
// widget of the tabs does, so that what it holds is what the user sees: cursor movement with the scroll region
// and origin mode, both cursor saves (ESC 7 / ESC 8 and CSI s / CSI u), IL/DL/ICH/DCH/ECH/REP, erasing (also the
// selective forms), tab stops, autowrap with the pending wrap at the last column, insert mode, the alternate
// screens (47, 1047, 1048, 1049), DECSTR and RIS, the character sets of ESC ( and its kind (DEC line drawing
// among them), and character widths with combining marks. Colours and other attributes are not kept. Rows are
// reached through a row map, so that scrolling moves row indices, not cells.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal/parser.hpp"

namespace hal::terminal {

struct Cell {
  char32_t ch = 0;             // 0: blank; with width 0, the second half of a wide character
  std::uint32_t combined = 0;  // 1 + the index of the combining marks that follow `ch` in the screen's pool, or 0
  std::uint8_t width = 1;      // 0, 1 or 2 columns
  bool guarded = false;        // written under DECSCA 1: a selective erase leaves it
};

// One 128-entry replacement of ASCII, or none.
using Charset = const char32_t*;

class Screen : private Handler {
 public:
  Screen(int rows, int cols);
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes) { parser_.feed(bytes); }
  // Both screens take the new size (at least 1 x 1). They keep their top-left part; when the main screen shows and
  // loses rows, blank rows below the cursor go first, then rows from the top (the cursor moves up with its text).
  // The scroll regions become the whole screen and the saved cursors move onto it.
  void resize(int rows, int cols);

  [[nodiscard]] int rows() const { return rows_; }
  [[nodiscard]] int cols() const { return cols_; }
  [[nodiscard]] bool alternate() const { return active_ == &alt_; }
  // The showing screen's cursor; the column may be one past the last while a wrap is pending.
  [[nodiscard]] int cursor_row() const { return active_->y; }
  [[nodiscard]] int cursor_col() const { return active_->x; }
  // The showing screen's rows from the top, each without trailing blanks, joined by "\n", with trailing empty
  // rows dropped; a wide character once, combining marks after their base; UTF-8.
  [[nodiscard]] std::string text() const;

 private:
  struct Buffer {
    std::vector<Cell> cells;
    std::vector<std::uint32_t> map;  // screen row -> row of `cells`
    std::vector<bool> tabs;
    int x = 0, y = 0, top = 0, bottom = 0;
    std::int64_t saved_x = 0, saved_y = 0;  // saved_y counts from the first row ever scrolled into history
    Charset saved_charset = nullptr;
    std::int64_t ybase = 0;  // rows the widget would keep as history above this screen (main screen only)
  };

  // Handler
  void print(const char32_t* text, std::size_t size) override;
  void execute(char32_t control) override;
  void csi(std::uint32_t function, const Params& params) override;
  void esc(std::uint32_t function) override;

  void reset_buffer(Buffer& b);
  void full_reset();
  Cell* row(int r) { return active_->cells.data() + static_cast<std::size_t>(active_->map[static_cast<std::size_t>(r)]) * static_cast<std::size_t>(cols_); }
  [[nodiscard]] Cell blank() const { return Cell{}; }
  [[nodiscard]] Cell written(char32_t ch, int width) const {
    return Cell{ch, 0, static_cast<std::uint8_t>(width), guarded_};
  }

  // Cursor
  void restrict_cursor(int max_col);
  void restrict_cursor() { restrict_cursor(cols_ - 1); }
  void set_cursor(std::int64_t x, std::int64_t y);
  void move_cursor(std::int64_t dx, std::int64_t dy);
  void cursor_up(std::int64_t n);
  void cursor_down(std::int64_t n);
  void line_feed();
  void index();
  void reverse_index();
  void save_cursor();
  void restore_cursor();
  [[nodiscard]] int next_stop() const;
  [[nodiscard]] int prev_stop() const;

  // Rows and cells
  void scroll_up(int top, int bottom, std::int64_t n);  // rows top..bottom move up by n; blanks come in
  void scroll_down(int top, int bottom, std::int64_t n);
  void scroll_one();  // a line feed at the bottom of the region
  void clear_row(int r, bool respect_guard);
  void replace_cells(int r, std::int64_t start, std::int64_t end, bool respect_guard);
  void insert_cells(int r, std::int64_t pos, std::int64_t n);
  void delete_cells(int r, std::int64_t pos, std::int64_t n);
  void erase_in_display(int mode, bool respect_guard);
  void erase_in_line(int mode, bool respect_guard);
  void add_combining(Cell& cell, char32_t mark, int width);
  void repeat(std::int64_t n);
  void set_private_mode(const Params& params, bool on);
  void select_charset(char set, char final);
  void compact_pool();

  Parser parser_;
  int rows_, cols_;
  Buffer main_, alt_;
  Buffer* active_;
  bool wrap_ = true, origin_ = false, insert_ = false, newline_ = false, guarded_ = false;
  Charset charsets_[4] = {nullptr, nullptr, nullptr, nullptr};
  int glevel_ = 0;
  Charset charset_ = nullptr;
  std::vector<std::u32string> pool_;  // combining marks of cells
};

}  // namespace hal::terminal
