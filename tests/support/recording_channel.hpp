#pragma once
// The page end of a session's or a command's channel, as the window would present it to the back end: it keeps
// every message (binary frames as they are, JSON messages parsed) and accepts the first `accept` of them, then
// reports the channel gone (as it does once `go_away` is called). The one recording channel of the tests:
// a test that needs more views of the frames or a flow of its own derives from it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/model/json_reader.hpp"
#include "core/session/channel.hpp"

namespace hal::testing {

class RecordingChannel : public session::Channel {
 public:
  using Bytes = std::vector<std::uint8_t>;
  explicit RecordingChannel(std::size_t accept = std::numeric_limits<std::size_t>::max()) : accept_(accept) {}

  bool send_bytes(Bytes bytes) override {
    std::lock_guard lock(mu_);
    if (!taking()) return false;
    frames_.push_back(std::move(bytes));
    cv_.notify_all();
    return true;
  }
  bool send_json(std::string json) override {
    std::lock_guard lock(mu_);
    if (!taking()) return false;
    messages_.push_back(json::Value::parse(json));
    cv_.notify_all();
    return true;
  }

  // From now on every send fails, as when the page has gone away.
  void go_away() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }

  std::vector<Bytes> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<json::Value> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The bodies of the output frames (tag 0), joined.
  std::string output() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& f : frames_) {
      if (!f.empty() && f[0] == 0) out.append(f.begin() + 1, f.end());
    }
    return out;
  }
  // Waits until a JSON message satisfies `pred`; false after the deadline.
  template <class Pred>
  bool wait_for_message(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] {
      for (const auto& m : messages_) {
        if (pred(m)) return true;
      }
      return false;
    });
  }

 protected:
  // `f` over the frames, under the channel's lock (for views that must not copy them).
  template <class F>
  auto with_frames(F f) {
    std::lock_guard lock(mu_);
    return f(static_cast<const std::vector<Bytes>&>(frames_));
  }

 private:
  bool taking() const { return !gone_ && frames_.size() + messages_.size() < accept_; }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t accept_;
  bool gone_ = false;
  std::vector<Bytes> frames_;
  std::vector<json::Value> messages_;
};

}  // namespace hal::testing
