#include "core/ssh/screen_mirror.hpp"

#include <vterm.h>

#include <algorithm>
#include <vector>

namespace hal::ssh {

namespace {

std::uint16_t clamp_one(std::uint32_t value) {
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(value, 1, 1000));
}

// Remembers which screen shows; every other property is accepted unchanged.
int on_termprop(VTermProp prop, VTermValue* value, void* user) {
  if (prop == VTERM_PROP_ALTSCREEN) *static_cast<bool*>(user) = value->boolean != 0;
  return 1;
}

const VTermScreenCallbacks kCallbacks = {
    .damage = nullptr,
    .moverect = nullptr,
    .movecursor = nullptr,
    .settermprop = on_termprop,
    .bell = nullptr,
    .resize = nullptr,
    .sb_pushline = nullptr,  // no scrollback: a line scrolled off the top is gone
    .sb_popline = nullptr,
};

// Answers the terminal would send back (device attributes, cursor reports) are not ours to send.
void discard_output(const char*, std::size_t, void*) {}

}  // namespace

TerminalSize clamp_terminal_size(std::uint32_t rows, std::uint32_t cols) {
  return TerminalSize{clamp_one(rows), clamp_one(cols)};
}

void ScreenMirror::Free::operator()(VTerm* vt) const noexcept { vterm_free(vt); }

// The sizes come clamped; clamping again keeps a stray 0 from reaching libvterm.
ScreenMirror::ScreenMirror(std::uint16_t rows, std::uint16_t cols)
    : vt_(vterm_new(clamp_one(rows), clamp_one(cols))) {
  vterm_set_utf8(vt_.get(), 1);
  vterm_output_set_callback(vt_.get(), discard_output, nullptr);
  VTermScreen* screen = vterm_obtain_screen(vt_.get());
  vterm_screen_set_callbacks(screen, &kCallbacks, &alternate_);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
}

ScreenMirror::~ScreenMirror() = default;

void ScreenMirror::feed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  vterm_input_write(vt_.get(), bytes.data(), bytes.size());
}

void ScreenMirror::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(mu_);
  vterm_set_size(vt_.get(), clamp_one(rows), clamp_one(cols));
}

ScreenSnapshot ScreenMirror::snapshot() const {
  std::lock_guard lock(mu_);
  VTerm* vt = vt_.get();
  int rows = 0;
  int cols = 0;
  vterm_get_size(vt, &rows, &cols);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermPos cursor{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);

  ScreenSnapshot out;
  out.rows = static_cast<std::uint16_t>(rows);
  out.cols = static_cast<std::uint16_t>(cols);
  out.cursor_row = static_cast<std::uint16_t>(std::clamp(cursor.row, 0, rows - 1));
  out.cursor_col = static_cast<std::uint16_t>(std::clamp(cursor.col, 0, cols - 1));
  out.alternate = alternate_;

  // At most 4 bytes for each of a cell's characters.
  std::vector<char> buffer(static_cast<std::size_t>(cols) * VTERM_MAX_CHARS_PER_CELL * 4);
  std::size_t kept = 0;  // the length of `contents` up to its last non-empty row
  for (int row = 0; row < rows; ++row) {
    // libvterm leaves out the trailing cells never written and the second cell of a wide character.
    const VTermRect rect{.start_row = row, .end_row = row + 1, .start_col = 0, .end_col = cols};
    std::size_t n = vterm_screen_get_text(screen, buffer.data(), buffer.size(), rect);
    n = std::min(n, buffer.size());
    while (n > 0 && buffer[n - 1] == ' ') --n;  // blanks that were written count as blanks too
    if (row > 0) out.contents += '\n';
    out.contents.append(buffer.data(), n);
    if (n > 0) kept = out.contents.size();
  }
  out.contents.resize(kept);
  return out;
}

}  // namespace hal::ssh
