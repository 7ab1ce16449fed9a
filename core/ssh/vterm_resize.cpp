#include "core/ssh/vterm_resize.hpp"

#include <vterm.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace hal::ssh {

namespace {

void keep_reply(const char* bytes, std::size_t len, void* user) { static_cast<std::string*>(user)->append(bytes, len); }
void drop_reply(const char*, std::size_t, void*) {}

void write(VTerm* vt, std::string_view bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }

// CUP to `pos` brought into a `rows` x `cols` screen; with the region and the margins the whole screen, origin
// mode makes no difference.
std::string move_to(VTermPos pos, int rows, int cols) {
  return "\x1b[" + std::to_string(std::clamp(pos.row, 0, rows - 1) + 1) + ";" +
         std::to_string(std::clamp(pos.col, 0, cols - 1) + 1) + "H";
}

}  // namespace

void settle_after_resize(VTerm* vt) {
  VTermState* state = vterm_obtain_state(vt);
  int rows = 0;
  int cols = 0;
  vterm_get_size(vt, &rows, &cols);
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);

  // CSI s sets the margins only in left/right margin mode; otherwise it saves the cursor. DECRQM tells which.
  std::string reply;
  vterm_output_set_callback(vt, keep_reply, &reply);
  write(vt, "\x1b[?69$p");
  vterm_output_set_callback(vt, drop_reply, nullptr);
  if (reply.find("?69;1$y") != std::string::npos) write(vt, "\x1b[s");
  write(vt, "\x1b[r");  // the whole screen; homes the cursor

  // The saved cursor comes back to be moved inside and saved again (libvterm keeps one for both screens).
  write(vt, "\x1b" "8");
  VTermPos saved{};
  vterm_state_get_cursorpos(state, &saved);
  write(vt, move_to(saved, rows, cols) + "\x1b" "7" + move_to(cursor, rows, cols));
}

}  // namespace hal::ssh
