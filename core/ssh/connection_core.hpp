#pragma once
// Inside the SSH module: what a connection's handles (`Connection`, `Channel`, `ChannelWriter`) and its actor
// share: the eventfd that wakes the actor, a tunnel's open in flight, the errors both sides give.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/model/error.hpp"
#include "core/runtime/queue.hpp"
#include "core/ssh/connection.hpp"

namespace hal::ssh::detail {

using Clock = std::chrono::steady_clock;

using Command = std::move_only_function<void(Actor&)>;

// A tunnelled connection whose channel has not opened yet; it owns the socket and the watcher. Dropped
// unsettled (the command never ran, or the connection ended during the open), it fails as a refused open
// does, so the socket is always answered and closed and the watcher always told.
class PendingTunnel {
 public:
  PendingTunnel(TunnelRequest request, std::unique_ptr<TunnelWatcher> watcher)
      : request_(std::move(request)), watcher_(std::move(watcher)) {}
  PendingTunnel(PendingTunnel&&) noexcept = default;
  PendingTunnel& operator=(PendingTunnel&&) = delete;
  PendingTunnel(const PendingTunnel&) = delete;
  PendingTunnel& operator=(const PendingTunnel&) = delete;
  ~PendingTunnel();
  [[nodiscard]] TunnelRequest& request() noexcept { return request_; }
  // The refusal goes to the socket as far as it takes it now, the socket closes, the watcher hears why.
  void fail(Error why);
  // The socket is the bridge's now: the watcher hears of the open and is handed over to last as long.
  std::unique_ptr<TunnelWatcher> succeed();

 private:
  TunnelRequest request_;
  std::unique_ptr<TunnelWatcher> watcher_;  // null once settled (or moved from)
};

// The actor's eventfd: written by every command post and by a consumer that has caught up (`Backlog`).
// Shared, so that a channel's queue may outlive the connection and still wake nothing wrong.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) internal_fault("eventfd failed");
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() { ::close(fd_); }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto n = ::read(fd_, &value, sizeof value);
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// The data bytes of one channel that are in its queue and not taken yet. The queue's on-take hook counts
// them down (on the consumer's thread) and wakes the actor once they fall below half the bound while the
// actor holds bytes back in libssh.
struct Backlog {
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> want_wake{false};
};

inline Error ended_error() { return Error::message("the SSH connection has ended"); }
// A reply that never came: the channel or the connection ended before the operation could finish.
inline Error unanswered_error() { return Error::message("the SSH channel or its connection has ended"); }

inline Error unimplemented_error() {
  return Error::message("the server does not implement global requests (SSH_MSG_UNIMPLEMENTED)");
}

inline std::string library_error(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("SSH library failure");
}

inline int clamp_int(std::uint32_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

inline void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace hal::ssh::detail
