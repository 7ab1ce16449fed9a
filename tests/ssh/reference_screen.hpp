#pragma once
// libvterm's own screen layer behind the screen mirror's interface and text form: the model the mirror used
// before it kept its own cells. The grid tests compare the mirror with it and the mirror benchmark times it.

#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/ssh/screen_mirror.hpp"
#include "core/ssh/vterm_resize.hpp"

namespace hal::ssh::test {

// libvterm's screen layer with the mirror's settings and text form: no scrollback, the alternate screen on.
class ReferenceScreen {
 public:
  ReferenceScreen(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_.get(), 1);
    vterm_output_set_callback(vt_.get(), [](const char*, std::size_t, void*) {}, nullptr);
    VTermScreen* screen = vterm_obtain_screen(vt_.get());
    vterm_screen_set_callbacks(screen, &kCallbacks, &alternate_);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  void feed(std::string_view bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }
  void resize(int rows, int cols) { vterm_set_size(vt_.get(), rows, cols); }
  // What the mirror does after its resize: the region, the margins and the saved cursor brought inside.
  void settle() { settle_after_resize(vt_.get()); }
  // libvterm's screen layer can leave the cursor above the top after a resize; it then draws nowhere (or, in
  // insert mode, out of its cells) and stops being a model to compare with.
  [[nodiscard]] bool cursor_on_screen() const {
    int rows = 0;
    int cols = 0;
    vterm_get_size(vt_.get(), &rows, &cols);
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &cursor);
    return cursor.row >= 0 && cursor.row < rows && cursor.col >= 0 && cursor.col < cols;
  }

  [[nodiscard]] ssh::ScreenSnapshot snapshot() const {
    VTerm* vt = vt_.get();
    int rows = 0;
    int cols = 0;
    vterm_get_size(vt, &rows, &cols);
    VTermScreen* screen = vterm_obtain_screen(vt);
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    ssh::ScreenSnapshot out;
    out.rows = static_cast<std::uint16_t>(rows);
    out.cols = static_cast<std::uint16_t>(cols);
    out.cursor_row = static_cast<std::uint16_t>(std::clamp(cursor.row, 0, rows - 1));
    out.cursor_col = static_cast<std::uint16_t>(std::clamp(cursor.col, 0, cols - 1));
    out.alternate = alternate_;
    std::vector<char> buffer(static_cast<std::size_t>(cols) * VTERM_MAX_CHARS_PER_CELL * 4);
    std::size_t kept = 0;
    for (int row = 0; row < rows; ++row) {
      const VTermRect rect{.start_row = row, .end_row = row + 1, .start_col = 0, .end_col = cols};
      std::size_t n = std::min(vterm_screen_get_text(screen, buffer.data(), buffer.size(), rect), buffer.size());
      while (n > 0 && buffer[n - 1] == ' ') --n;
      if (row > 0) out.contents += '\n';
      out.contents.append(buffer.data(), n);
      if (n > 0) kept = out.contents.size();
    }
    out.contents.resize(kept);
    return out;
  }

 private:
  static int on_termprop(VTermProp prop, VTermValue* value, void* user) {
    if (prop == VTERM_PROP_ALTSCREEN) *static_cast<bool*>(user) = value->boolean != 0;
    return 1;
  }
  static constexpr VTermScreenCallbacks kCallbacks = {.damage = nullptr, .moverect = nullptr,
                                                      .movecursor = nullptr, .settermprop = on_termprop,
                                                      .bell = nullptr, .resize = nullptr,
                                                      .sb_pushline = nullptr, .sb_popline = nullptr};
  struct Free {
    void operator()(VTerm* vt) const noexcept { vterm_free(vt); }
  };
  std::unique_ptr<VTerm, Free> vt_;
  bool alternate_ = false;
};

}  // namespace hal::ssh::test
