/*
 * Decides whether a URL or a click may go to the system's browser, and launches it through GIO. A
 * URL passes a character check, then GLib's parser, then a test of scheme and host; a refusal or a
 * failed launch comes back as error text.
 */
#include "platform/desktop/opener.hpp"

#include <gio/gio.h>

#include <memory>

namespace hal::desktop {

namespace {

// The characters a URI may hold (RFC 3986: unreserved, reserved and '%'); blanks, controls, NULs, quotes,
// angle brackets and the like make no URI, whatever a lenient parser would make of them.
bool uri_characters(std::string_view text) {
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool is_web_url(std::string_view url) {
  if (url.empty() || !uri_characters(url)) return false;
  const std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  std::unique_ptr<GUri, decltype(&g_uri_unref)> owned(uri, &g_uri_unref);
  const std::string_view scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  return (scheme == "http" || scheme == "https") && host != nullptr && *host != '\0';
}

std::expected<void, std::string> launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "the default application could not be started";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> open_web_url(std::string_view url) {
  if (!is_web_url(url)) return std::unexpected("not a web address: " + std::string(url));
  return launch_default_for_uri(std::string(url));
}

bool opens_in_browser(const LinkAction& action, std::string_view url) {
  if (!action.user_gesture || action.mouse_button != 1 || action.meta || action.alt) return false;
  // A plain click in the same window ends here, before the URL is parsed.
  if (!action.new_window && !action.ctrl && !action.shift) return false;
  return is_web_url(url);
}

}  // namespace hal::desktop
