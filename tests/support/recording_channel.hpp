#pragma once
// The page end of a session's channel, as the window would present it to the back end: it keeps every frame
// and accepts the first `accept` ones (then reports the channel gone).

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/session/channel.hpp"

namespace hal::testing {

class RecordingChannel : public session::Channel {
 public:
  using Bytes = std::vector<std::uint8_t>;
  explicit RecordingChannel(std::size_t accept = std::numeric_limits<std::size_t>::max()) : accept_(accept) {}
  bool send_bytes(Bytes bytes) override {
    std::lock_guard lock(mu_);
    if (frames_.size() >= accept_) return false;
    frames_.push_back(std::move(bytes));
    return true;
  }
  bool send_json(std::string) override { return false; }
  std::vector<Bytes> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::size_t accept_;
  std::vector<Bytes> frames_;
};

}  // namespace hal::testing
