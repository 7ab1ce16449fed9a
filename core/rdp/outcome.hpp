#pragma once
// What a failed connect and the end of a session mean to the user: pure functions of what FreeRDP reports
// and what our own callbacks saw, so that each case can be tested without a server.

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/error.hpp"

namespace hal::rdp {

// What is known after freerdp_connect failed.
struct ConnectFacts {
  std::uint32_t last_error = 0;   // freerdp_get_last_error
  std::string last_error_text;    // freerdp_get_last_error_string of it
  bool pin_accepted = false;      // the pin callback accepted the key
  bool tcp_refused = false;       // the server's address refused a TCP connection
  std::optional<Error> recorded;  // what the pin callback refused with
  std::string target;             // the first resolved address with port, IPv6 in brackets
};
[[nodiscard]] Error classify_connect_failure(ConnectFacts facts);

// Why the session loop stopped.
enum class EndCause { Close, QueueClosed, CheckFailed, WriteFailed };
struct EndFacts {
  EndCause cause = EndCause::Close;
  std::uint32_t last_error = 0;  // freerdp_get_last_error
  std::uint32_t error_info = 0;  // freerdp_error_info (the server's Set Error Info)
  bool active = true;            // FreeRDP's state was active
  std::string text;              // freerdp_get_last_error_string, for the source
};
// None for an orderly end, else the error the Closed event carries.
[[nodiscard]] std::optional<Error> classify_session_end(const EndFacts& facts);

}  // namespace hal::rdp
