#pragma once
// A per-call channel: the page creates it, passes it inside a command's arguments, and the back-end sends
// messages on it that the page's handler receives once each and in order. A Channel is a shared handle;
// when the last copy is dropped the page is told that the channel has ended and lets go of its handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace hal::desktop {

namespace detail {
struct ChannelState;
}

class Channel {
 public:
  explicit Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

  // Queue one message for the page, from any thread; messages leave in the order they were sent. False once
  // the page has gone away (reload, crash, window closed): the producer should stop.
  bool send_bytes(std::span<const std::uint8_t> data) const;
  // A JSON message: `json` is JSON text; the page receives the parsed value.
  bool send_json(std::string_view json) const;

  // True once the page that made the channel has gone away.
  [[nodiscard]] bool closed() const;
  // Runs `callback` once when the page goes away (on the main thread), or at once when it already has.
  void on_close(std::function<void()> callback) const;

  [[nodiscard]] std::uint32_t id() const;

  // Delivery: the page acknowledges each message once its handler has consumed it. The bytes sent (binary
  // payloads, JSON texts) that the page has not acknowledged yet, queued ones included.
  [[nodiscard]] std::uint64_t undelivered() const;
  // Runs `callback` on the main thread after each acknowledgement of this channel; replaces the previous one.
  // A producer that waits for the count to fall re-checks it there (and stops waiting at on_close).
  void on_acknowledged(std::function<void()> callback) const;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace hal::desktop
