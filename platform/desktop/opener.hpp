#pragma once
// Opening web addresses in the system's default browser. Only absolute http and https URLs are accepted, and
// they are handed to GIO's launcher as one argument: no shell or command line is ever made from a URL.

#include <expected>
#include <string>
#include <string_view>

namespace hal::desktop {

// True for an absolute http or https URL with a host, by GLib's strict URI parser.
[[nodiscard]] bool is_web_url(std::string_view url);

// Opens `url` with the default handler of its scheme. Anything but an absolute http or https URL is refused
// before GIO sees it. The error is the text to show.
std::expected<void, std::string> open_web_url(std::string_view url);

// Launches the default handler for `uri` (any scheme; the callers check it). Shared with the other openers.
std::expected<void, std::string> launch_default_for_uri(const std::string& uri);

// What the web view's link rule looks at.
struct LinkAction {
  bool new_window = false;  // a new-window action (target="_blank", window.open)
  bool user_gesture = false;
  unsigned mouse_button = 0;  // 1 is the main button
  bool ctrl = false, shift = false, meta = false, alt = false;
};

// Whether a navigation away from the app is an external link to open in the browser: a new-window action, or a
// navigation with Ctrl or Shift held, started by a user gesture with the main button and without Meta or Alt,
// to an http or https URL.
[[nodiscard]] bool opens_in_browser(const LinkAction& action, std::string_view url);

}  // namespace hal::desktop
