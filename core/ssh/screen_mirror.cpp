#include "core/ssh/screen_mirror.hpp"

#include <algorithm>

namespace hal::ssh {

namespace {

std::uint16_t clamp_one(std::uint32_t value) {
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(value, 1, 1000));
}

}  // namespace

TerminalSize clamp_terminal_size(std::uint32_t rows, std::uint32_t cols) {
  return TerminalSize{clamp_one(rows), clamp_one(cols)};
}

// The sizes come clamped; clamping again keeps a stray 0 out.
ScreenMirror::ScreenMirror(std::uint16_t rows, std::uint16_t cols)
    : screen_(std::make_unique<terminal::Screen>(clamp_one(rows), clamp_one(cols))) {}

void ScreenMirror::feed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  screen_->feed(bytes);
}

void ScreenMirror::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(mu_);
  screen_->resize(clamp_one(rows), clamp_one(cols));
}

ScreenSnapshot ScreenMirror::snapshot() const {
  std::lock_guard lock(mu_);
  const int rows = screen_->rows();
  const int cols = screen_->cols();
  ScreenSnapshot out;
  out.contents = screen_->text();
  out.rows = static_cast<std::uint16_t>(rows);
  out.cols = static_cast<std::uint16_t>(cols);
  out.cursor_row = static_cast<std::uint16_t>(std::clamp(screen_->cursor_row(), 0, rows - 1));
  out.cursor_col = static_cast<std::uint16_t>(std::clamp(screen_->cursor_col(), 0, cols - 1));
  out.alternate = screen_->alternate();
  return out;
}

}  // namespace hal::ssh
