#pragma once
// Inside the SSH module: what a connection's handles (`Connection`, `Channel`, `ChannelWriter`) and its actor
// share. The core holds the request queue that the handles post to, the eventfd that wakes the actor, the
// connection's end and its forward handlers; it outlives the actor for as long as a handle holds it.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <algorithm>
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
#include <vector>

#include "core/model/error.hpp"
#include "core/runtime/queue.hpp"
#include "core/ssh/actor_requests.hpp"
#include "core/ssh/connection.hpp"

namespace hal::ssh::detail {

using Clock = std::chrono::steady_clock;

// The actor's eventfd: written by every request post and by a consumer that has caught up (`Backlog`).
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
  std::size_t limit = kChannelBacklog;  // the bound, fixed at the open
};

class Core {
 public:
  Core() : waker_(std::make_shared<Waker>()) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() { stop_and_join(); }

  // Queues a request and wakes the actor; false once the actor has ended (the request is dropped).
  bool post(ActorRequest request) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      requests_.push_back(std::move(request));
      queued_.store(true, std::memory_order_release);
    }
    wake();
    return true;
  }
  void wake() const { waker_->wake(); }
  void drain_wake() const { waker_->drain(); }
  [[nodiscard]] int wake_fd() const noexcept { return waker_->fd(); }
  [[nodiscard]] const std::shared_ptr<Waker>& waker() const noexcept { return waker_; }

  // (Asked twice in every round of the loop: no lock.)
  [[nodiscard]] bool has_requests() const { return queued_.load(std::memory_order_acquire); }
  std::deque<ActorRequest> take_requests() {
    std::lock_guard lock(mu_);
    std::deque<ActorRequest> out;
    out.swap(requests_);
    queued_.store(false, std::memory_order_relaxed);
    return out;
  }
  // Marks the actor ended; requests still queued are returned so that their replies are dropped here.
  std::deque<ActorRequest> end(std::string reason) {
    std::lock_guard lock(mu_);
    ended_ = true;
    if (!reason_) reason_ = std::move(reason);
    alive_.store(false);
    std::deque<ActorRequest> out;
    out.swap(requests_);
    queued_.store(false, std::memory_order_relaxed);
    return out;
  }
  void set_alive() { alive_.store(true); }
  [[nodiscard]] bool alive() const noexcept { return alive_.load(); }
  [[nodiscard]] std::optional<std::string> reason() const {
    std::lock_guard lock(mu_);
    return reason_;
  }
  void request_stop() {
    stop_.store(true);
    wake();
  }
  [[nodiscard]] bool stop_requested() const noexcept { return stop_.load(); }

  void set_forward(std::uint32_t port, ForwardHandler handler) {
    std::lock_guard lock(fwd_mu_);
    forwards_[port] = std::move(handler);
  }
  void remove_forward(std::uint32_t port) {
    std::lock_guard lock(fwd_mu_);
    forwards_.erase(port);
  }
  [[nodiscard]] std::optional<ForwardHandler> forward(std::uint32_t port) const {
    std::lock_guard lock(fwd_mu_);
    const auto it = forwards_.find(port);
    if (it == forwards_.end()) return std::nullopt;
    return it->second;
  }

  // Storage of data messages that their consumer has finished with (`Channel::give_back`), for the actor's next
  // batches. A batch is larger than the heap's mmap threshold (core/runtime/memory.hpp), so a new one is a fresh
  // mapping with a page fault for every 4 KiB written into it: in a download that was a third of the actor's time.
  // At most `kSpareBuffers` are kept; only storage of `min_capacity` or more is. (Which channels give storage
  // back is kept in their records, so it goes with them.)
  static constexpr std::size_t kSpareBuffers = 4;
  void keep_spare(std::string bytes, std::size_t min_capacity) {
    if (bytes.capacity() < min_capacity) return;
    std::lock_guard lock(spare_mu_);
    if (spares_.size() >= kSpareBuffers) return;
    bytes.clear();
    spares_.push_back(std::move(bytes));
    any_spare_.store(true, std::memory_order_relaxed);
  }
  // Empty storage when none is kept.
  std::string take_spare() {
    if (!any_spare_.load(std::memory_order_relaxed)) return {};
    std::lock_guard lock(spare_mu_);
    if (spares_.empty()) return {};
    std::string out = std::move(spares_.back());
    spares_.pop_back();
    if (spares_.empty()) any_spare_.store(false, std::memory_order_relaxed);
    return out;
  }

  void start(std::thread thread) { thread_ = std::move(thread); }
  void stop_and_join() {
    if (!thread_.joinable()) return;
    request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // The connection's shutdown: the stream is shut so that a blocking handshake returns at once.
  // The stream of a handshake in progress, which the destructor of its connection shuts so that the blocking
  // handshake returns at once. The actor clears it before libssh may close the descriptor.
  void set_stream(int fd) {
    std::lock_guard lock(stream_mu_);
    stream_fd_ = fd;
  }
  void clear_stream() { set_stream(-1); }
  void shut_stream() {
    std::lock_guard lock(stream_mu_);
    if (stream_fd_ >= 0) ::shutdown(stream_fd_, SHUT_RDWR);
  }

 private:
  std::shared_ptr<Waker> waker_;
  mutable std::mutex mu_;
  std::deque<ActorRequest> requests_;
  std::atomic<bool> queued_{false};  // `requests_` is not empty
  bool ended_ = false;
  std::optional<std::string> reason_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> stop_{false};
  std::mutex stream_mu_;
  int stream_fd_ = -1;
  mutable std::mutex fwd_mu_;
  std::map<std::uint32_t, ForwardHandler> forwards_;
  std::mutex spare_mu_;
  std::vector<std::string> spares_;
  std::atomic<bool> any_spare_{false};  // `spares_` is not empty (asked without the lock)
  std::thread thread_;
};

struct Access {
  static std::shared_ptr<Core>& core(Channel& c) { return c.core_; }
  static std::shared_ptr<Core>& core(Connection& c) { return c.core_; }
  static std::uint64_t id(const Channel& c) { return c.id_; }
  static Channel make_channel(std::shared_ptr<Core> core, std::uint64_t id, rt::Receiver<ChannelEvent> rx) {
    return Channel(std::move(core), id, std::move(rx));
  }
  static std::shared_ptr<Connection> make_connection(std::shared_ptr<Core> core, std::shared_ptr<Connection> via) {
    return std::shared_ptr<Connection>(new Connection(std::move(core), std::move(via)));
  }
};

inline Error ended_error() { return Error::message("the SSH connection has ended"); }
// A reply that never came: the channel or the connection ended before the operation could finish.
inline Error unanswered_error() { return Error::message("the SSH channel or its connection has ended"); }

inline Error unimplemented_error() {
  return Error::message("the server does not implement global requests (SSH_MSG_UNIMPLEMENTED)");
}

// Waits for the one reply of a posted request; an ended actor gives `ended_error`. (Only this coroutine waits:
// the request is built and posted before it starts.)
template <class T>
rt::Task<std::expected<T, Error>> await_reply(bool posted, rt::Receiver<std::expected<T, Error>> rx) {
  if (!posted) co_return std::unexpected(ended_error());
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(unanswered_error());
  co_return std::move(*reply);
}

// Posts `request` with a reply sender of its own, and waits for the reply.
template <class T, class Request>
rt::Task<std::expected<T, Error>> ask(const std::shared_ptr<Core>& core, Request request) {
  auto [tx, rx] = rt::unbounded<std::expected<T, Error>>();
  request.reply = std::move(tx);
  const bool posted = core && core->post(ActorRequest(std::move(request)));
  return await_reply<T>(posted, std::move(rx));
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
