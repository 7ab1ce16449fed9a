#pragma once
// What the page may load and where it may go: the content-security policy that HTML pages are served with,
// and the one origin that the window shows and takes commands from.

#include <span>
#include <string>
#include <string_view>

namespace hal::desktop {

// The policy `policy` with the script hashes of the asset table allowed as scripts. The hashes join an
// existing script-src directive; without one, a script-src directive is added that keeps what default-src
// allowed ('self' when there is no default-src) and adds the hashes. No other directive changes: style-src in
// particular stays as written, since a hash there would switch off its 'unsafe-inline'. Without hashes the
// policy comes back unchanged.
[[nodiscard]] std::string content_security_policy(std::string_view policy,
                                                  std::span<const std::string_view> script_hashes);

// The origin of the embedded front-end.
inline constexpr std::string_view kAppOrigin = "app://localhost";

// True for a URL of the app origin: "app://localhost" followed by nothing, '/', '?' or '#'. The web view
// hands over URLs in canonical form (lower-case scheme and host), so no other spelling is the origin.
[[nodiscard]] bool is_app_url(std::string_view url);

}  // namespace hal::desktop
