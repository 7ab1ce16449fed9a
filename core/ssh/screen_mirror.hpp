#pragma once
// The screen mirror of an SSH session: a terminal-screen model fed with exactly the bytes the session's tab
// receives, so that the agent tools can read what the user sees: the terminal screen of core/terminal, which
// carries out the control functions as the tab's terminal widget does. It has a main and an alternate screen,
// keeps the tab's scrollback behind the main one (so that a resize does what it does in the tab; snapshots show
// the screen only) and is always sized with `clamp_terminal_size` (the screen itself is never narrower than the
// widget's two columns).
//
// The text form of a snapshot's `contents` (stable; the agent tools read it): the showing screen's rows from
// the top, each row's characters with trailing blanks removed, joined by "\n", trailing empty rows dropped; a
// wide character appears once, combining characters follow their base; UTF-8.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/terminal/screen.hpp"

namespace hal::ssh {

struct TerminalSize {
  std::uint16_t rows = 1, cols = 1;
};
// Each value on its own: 0 becomes 1, 1000 or more becomes 1000.
TerminalSize clamp_terminal_size(std::uint32_t rows, std::uint32_t cols);

struct ScreenSnapshot {
  std::string contents;
  std::uint16_t cursor_row = 0, cursor_col = 0, rows = 0, cols = 0;
  bool alternate = false;  // the alternate screen is showing
};

// Owns its mutex; every public call takes it for the call's duration only.
//
// Output is held back before the screen takes it (a few hundred KiB, see kHeldBytes): most of a flood is then
// only walked (`Screen::walk_ahead`), since only its last lines can still be seen, and every line fed costs far
// more than the walk. A resize or a snapshot feeds what is held first.
class ScreenMirror {
 public:
  // Each time this much more is held the screen walks what it can; once what it could not walk passes twice this, it
  // is fed. So at most three times this is held.
  static constexpr std::size_t kHeldBytes = 512 * 1024;

  // The sizes are already clamped. (Tests hold back less than kHeldBytes, to flood a small screen quickly.)
  ScreenMirror(std::uint16_t rows, std::uint16_t cols, std::size_t held_bytes = kHeldBytes);
  ScreenMirror(const ScreenMirror&) = delete;
  ScreenMirror& operator=(const ScreenMirror&) = delete;

  void feed(std::string_view bytes);
  // Resizes the main and the alternate screen.
  void resize(std::uint16_t rows, std::uint16_t cols);
  // The showing screen: the alternate one while it is active, else the main one.
  [[nodiscard]] ScreenSnapshot snapshot() const;

  // Output held back now, and the line feeds walked without writing their lines (for tests and benchmarks).
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] std::uint64_t skipped_lines() const;

 private:
  void catch_up() const;

  mutable std::mutex mu_;
  std::unique_ptr<terminal::Screen> screen_;
  const std::size_t held_bytes_;
  mutable std::string held_;
  mutable std::size_t walk_at_;  // the held size at which the screen next walks ahead
};

}  // namespace hal::ssh
