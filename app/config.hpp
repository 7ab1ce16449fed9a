#pragma once
// The application's configuration: its identifier (which names the data folder), version, window and the
// page's content-security policy.

#include <string_view>

namespace hal::app {

inline constexpr std::string_view kIdentifier = "com.halcyradesk.app";
inline constexpr std::string_view kTitle = "Halcyra";
// The policy of the page; the hash of each embedded script is added to it as its script source.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: "
    "http://ipc.localhost ws://localhost:1420";

}  // namespace hal::app
