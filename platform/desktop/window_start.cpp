// The window's start on its data folder: one program per folder, and starts that cannot go on.

#include "platform/desktop/instance.hpp"
#include "platform/desktop/message_box.hpp"
#include "platform/desktop/window.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace hal::desktop::detail {

void Window::hold_data_folder() {
  FolderClaim claim = claim_data_folder(data_dir);
  switch (claim.outcome) {
    case FolderClaim::Outcome::held:
      folder_lock_ = std::move(claim.lock);
      // A folder made by an earlier version may be open to others; what is in it is the user's alone.
      (void)::chmod(data_dir.c_str(), 0700);
      if (claim.listener.valid()) {
        serve_show_requests(std::move(claim.listener), [this](UniqueFd connection) {
          auto held = std::make_shared<UniqueFd>(std::move(connection));
          post_to_main([this, held] {
            // Hidden only behind a box that ends the start: that box stays the one shown.
            if (window != nullptr && gtk_widget_get_visible(window)) gtk_window_present(GTK_WINDOW(window));
            answer_shown(*held);
          });
        });
      }
      return;
    case FolderClaim::Outcome::shown: std::fflush(nullptr); _exit(0);
    case FolderClaim::Outcome::busy: fail_with_box(folder_in_use_text(data_dir, claim.reason));
    case FolderClaim::Outcome::failed: fail_with_box(claim.reason);
  }
}

void Window::fail_with_box(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", g_get_prgname() != nullptr ? g_get_prgname() : "halcyra", text.c_str());
  std::fflush(nullptr);
  if (window != nullptr) gtk_widget_hide(window);
  BoxOptions options;
  options.title = config.window.title;
  options.message = text;
  options.kind = MessageKind::error;
  GtkWidget* box = make_message_box(nullptr, options);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  (void)gtk_dialog_run(GTK_DIALOG(box));
  _exit(1);
}

}  // namespace hal::desktop::detail
