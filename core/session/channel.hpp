#pragma once
// A per-call channel of the window: the page made it and passed it with a command; the back end sends
// binary or JSON messages on it. A send fails once the page side is gone (closed, reloaded or crashed).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hal::session {

class Channel {
 public:
  virtual ~Channel() = default;
  // One binary message. False when the channel is gone.
  virtual bool send_bytes(std::vector<std::uint8_t> bytes) = 0;
  // One JSON message (the text of one JSON value). False when the channel is gone.
  virtual bool send_json(std::string json) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace hal::session
