/*
 * Turns the folder into a file URI and hands it to GIO to open, freeing the URI and copying any
 * error text before the error is cleared.
 */
#include "platform/desktop/folder_opener.hpp"

#include <gio/gio.h>

namespace hal::desktop {

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  GError* error = nullptr;
  // GLib builds a file URI from an absolute path and sets the error for a relative one.
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "the folder has no URI";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (ok == FALSE) {
    std::string text = error != nullptr ? error->message : "the folder cannot be opened";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace hal::desktop
