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
ScreenMirror::ScreenMirror(std::uint16_t rows, std::uint16_t cols, std::size_t held_bytes)
    : screen_(std::make_unique<terminal::Screen>(clamp_one(rows), clamp_one(cols))), held_bytes_(held_bytes),
      walk_at_(held_bytes) {}

void ScreenMirror::feed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  held_ += bytes;
  if (held_.size() < walk_at_) return;
  // What cannot be walked yet (the last lines of a flood, output that is not plain) waits for more, up to a bound.
  held_.erase(0, screen_->walk_ahead(held_));
  if (held_.size() < 2 * held_bytes_) {
    walk_at_ = held_.size() + held_bytes_;
    return;
  }
  screen_->feed(held_);
  held_.clear();
  walk_at_ = held_bytes_;
}

// The screen takes what is held (already walked where it could be) before anything reads or changes it. An
// idle session's mirror then holds no buffer.
void ScreenMirror::catch_up() const {
  if (held_.empty()) return;
  screen_->feed(held_);
  std::string().swap(held_);
  walk_at_ = held_bytes_;
}

void ScreenMirror::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(mu_);
  catch_up();
  screen_->resize(clamp_one(rows), clamp_one(cols));
}

std::size_t ScreenMirror::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::uint64_t ScreenMirror::skipped_lines() const {
  std::lock_guard lock(mu_);
  return screen_->skipped_lines();
}

ScreenSnapshot ScreenMirror::snapshot() const {
  std::lock_guard lock(mu_);
  catch_up();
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
