#pragma once
// Plain text shared over the RDP clipboard channel: the events that FreeRDP's channel thread queues for the
// session, and the session's clipboard state, which decides what to advertise, ask for and answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/error.hpp"
#include "core/runtime/queue.hpp"
#include "core/session/event.hpp"

namespace hal::rdp {

inline constexpr std::uint32_t kUnicodeText = 13;  // CF_UNICODETEXT
inline constexpr std::size_t kClipboardMax = 4194304;

struct FormatListRequested {};
struct ClipboardReady {};
struct RemoteTextOffered {};
struct DataRequest {
  std::uint32_t format = 0;
};
struct DataResponse {
  std::string text;
};
using ClipboardEvent = std::variant<FormatListRequested, ClipboardReady, RemoteTextOffered, DataRequest, DataResponse>;

// The channel's operations the state uses (FreeRDP's cliprdr client in a session, a recorder in tests).
class ClipboardChannel {
 public:
  virtual ~ClipboardChannel() = default;
  [[nodiscard]] virtual bool ready() const = 0;
  // A format list holding Unicode text, or an empty one.
  virtual std::expected<void, Error> format_list(bool text) = 0;
  virtual std::expected<void, Error> data_request(std::uint32_t format) = 0;
  // Format data; `error` marks a refusal (and `data` is empty then).
  virtual std::expected<void, Error> data_response(std::vector<std::uint8_t> data, bool error) = 0;
};

// UTF-8 as UTF-16LE followed by a two-byte NUL (invalid UTF-8 sequences become U+FFFD).
[[nodiscard]] std::vector<std::uint8_t> utf16le_of(std::string_view utf8);
// UTF-16LE up to the first NUL unit (or the end) as UTF-8; none for an unpaired surrogate or an odd length.
[[nodiscard]] std::optional<std::string> utf8_of_utf16le(const std::uint8_t* data, std::size_t size);

// The server's data answer as a DataResponse event, or none when it is to be dropped (an error, too long,
// undecodable).
[[nodiscard]] std::optional<DataResponse> data_response_event(const std::uint8_t* data, std::size_t size, bool error);

class RdpClipboard {
 public:
  std::expected<void, Error> set_local_text(std::string text, ClipboardChannel& channel);
  std::expected<void, Error> handle_event(ClipboardEvent event, ClipboardChannel& channel,
                                          const rt::Sender<session::SessionEvent>& events);

  [[nodiscard]] const std::optional<std::string>& last_local() const { return last_local_; }
  [[nodiscard]] const std::optional<std::string>& last_remote() const { return last_remote_; }
  [[nodiscard]] bool advertise_pending() const { return advertise_pending_; }

 private:
  std::expected<void, Error> advertise(ClipboardChannel& channel);
  std::optional<std::string> last_local_;
  std::optional<std::string> last_remote_;
  bool advertise_pending_ = false;
};

// The two entries of the session: failures are logged as "RDP clipboard: …" and the session goes on.
void rdp_clipboard_set(RdpClipboard& state, ClipboardChannel* channel, std::string text);
void rdp_clipboard_dispatch(RdpClipboard& state, ClipboardChannel* channel, ClipboardEvent event,
                            const rt::Sender<session::SessionEvent>& events);

}  // namespace hal::rdp
