#pragma once
// A terminal screen as the terminal widget of the tabs keeps it: the character cells of a main screen with its
// scrollback (10,000 lines, as the page's) and an alternate screen, the cursor and the modes, driven by the
// escape-sequence parser. It carries out the control functions the way the widget does, so that what it holds is
// what the user sees: cursor movement with the scroll region and origin mode, both cursor saves (ESC 7 / ESC 8 and
// CSI s / CSI u), IL/DL/ICH/DCH/ECH/REP, erasing (also the selective forms), tab stops, autowrap with the pending
// wrap at the last column and reverse wraparound, insert mode, the alternate screens (47, 1047, 1048, 1049),
// DECSTR and RIS, the character sets of ESC ( and its kind (DEC line drawing among them), and character widths with
// combining marks; a resize re-wraps the main screen's wrapped lines and brings scrolled-off lines back as the
// widget does. Colours and other attributes are not kept. The lines are kept in `Lines` (lines.hpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal/lines.hpp"
#include "core/terminal/parser.hpp"

namespace hal::terminal {

// One 128-entry replacement of ASCII, or none.
using Charset = const char32_t*;

class Screen final : private Handler {
 public:
  Screen(int rows, int cols);
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes);
  // The part of `bytes` that `feed` would only walk (see `fast_forward`), walked now: where it returns n > 0, the
  // caller must feed bytes[n, end) before it reads or changes the screen, and may first append to that rest and
  // walk ahead again. So a caller that holds output back walks a flood in pieces without writing its lines.
  std::size_t walk_ahead(std::string_view bytes);
  // Both screens take the new size (at least kMinCols wide and one row high), as the widget resizes: the main screen's
  // wrapped lines are re-wrapped to the new width (but for the cursor's), growing rows bring lines back from the
  // scrollback with the cursor, and shrinking rows drops lines below the cursor first, then moves lines into the
  // scrollback. The scroll regions become the whole screen. The same size again changes nothing (the cursor keeps a
  // pending wrap).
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
  // Lines kept above the main screen.
  [[nodiscard]] std::size_t scrollback() const { return static_cast<std::size_t>(main_.ybase); }
  // Line feeds of plain output walked through without writing their lines, because the same call pushed those
  // out of the scrollback again (see `fast_forward`).
  [[nodiscard]] std::uint64_t skipped_lines() const { return skipped_lines_; }

  static constexpr int kScrollback = 10000;
  // The widget is never narrower: a wide character must fit on a row.
  static constexpr int kMinCols = 2;

 private:
  struct Buffer {
    Lines lines;
    std::vector<bool> tabs;  // at least one past the edge; stops past it are kept for a wider screen
    int x = 0, y = 0, top = 0, bottom = 0;
    std::int64_t saved_x = 0, saved_y = 0;  // saved_y counts from the first line of `lines`
    Charset saved_charset = nullptr;
    std::int64_t ybase = 0;  // lines above the screen
    bool history = false;  // the main screen: scrollback and re-wrapping
  };

  // Printable ASCII, carriage returns and line feeds from `at` on, while the parser is at rest; where it stopped.
  std::size_t feed_plain(std::string_view bytes, std::size_t at);
  // Where plain output from `at` on is followed by more line feeds at the bottom than the main screen keeps lines,
  // the part before them only moves the cursor: it is walked without writing cells. Where the normal feed goes on.
  std::size_t fast_forward(std::string_view bytes, std::size_t at);
  std::size_t walk(const char* data, std::size_t from, std::size_t to, int& x, int& y, bool to_bottom) const;
  [[nodiscard]] bool prints_one_column() const;

  // Handler
  void print(const char32_t* text, std::size_t size) override;
  void execute(char32_t control) override;
  void csi(std::uint32_t function, const Params& params) override;
  void esc(std::uint32_t function) override;

  void reset_buffer(Buffer& b);
  void fill_viewport(Buffer& b);
  void full_reset();
  Line& line(int r) { return active_->lines[static_cast<std::size_t>(active_->ybase + r)]; }
  Cell* row(int r) { return line(r).write(); }
  [[nodiscard]] Cell blank() const { return Cell{}; }
  [[nodiscard]] Cell written(char32_t ch, int width) const {
    return Cell{ch, 0, static_cast<std::uint32_t>(width) & 3U, guarded_ ? 1U : 0U};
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
  void backspace();
  void save_cursor();
  void restore_cursor();
  static void set_tab(Buffer& b);
  [[nodiscard]] int next_stop() const;
  [[nodiscard]] int prev_stop() const;

  // Rows and cells
  void scroll_up(int top, int bottom, std::int64_t n);  // rows top..bottom move up by n; blanks come in
  void scroll_down(int top, int bottom, std::int64_t n);
  void scroll_one(bool wrapped = false);  // a line feed at the bottom of the region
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

  // Resizing the main screen
  void resize_buffer(Buffer& b, int rows, int cols);
  void reflow_larger(Buffer& b, int cols, int rows);
  void reflow_smaller(Buffer& b, int cols, int rows);

  Parser parser_;
  int rows_, cols_;
  Buffer main_, alt_;
  Buffer* active_;
  bool wrap_ = true, origin_ = false, insert_ = false, newline_ = false, guarded_ = false, reverse_wrap_ = false;
  Charset charsets_[4] = {nullptr, nullptr, nullptr, nullptr};
  int glevel_ = 0;
  Charset charset_ = nullptr;
  std::vector<std::u32string> pool_;  // combining marks of cells
  std::uint64_t skipped_lines_ = 0;
};

}  // namespace hal::terminal
