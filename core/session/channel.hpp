#pragma once
// A per-call channel of the window: the page made it and passed it with a command; the back end sends
// binary or JSON messages on it. A send fails once the page side is gone (closed, reloaded or crashed).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/session/flow.hpp"

namespace hal::session {

class Channel {
 public:
  virtual ~Channel() = default;
  // One binary message. False when the channel is gone.
  virtual bool send_bytes(std::vector<std::uint8_t> bytes) = 0;
  // One JSON message (the text of one JSON value). False when the channel is gone.
  virtual bool send_json(std::string json) = 0;
  // The channel's output flow (how much the page has not consumed yet), or none when the channel does not
  // count: its producers then never wait.
  virtual FlowPtr flow() { return nullptr; }
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace hal::session
