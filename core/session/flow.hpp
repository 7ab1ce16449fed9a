#pragma once
// Output flow control of a session: how many bytes of its output the window has not consumed yet, and a wait
// that lets the session's reader pause until that falls below a limit. The count itself belongs to the
// channel (the window counts what it sent and what the page acknowledged); the flow reads it through a probe
// and is woken whenever an acknowledgement arrives. Once the receiving side is gone the flow is closed and
// every wait, present or later, ends at once.
//
// Pausing the reader is what carries back-pressure to the source: a reader that does not read leaves the
// SSH channel's window unadjusted, so the server stops sending, and memory stays bounded by the limit plus
// one read.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hal::session {

// How much output of one session may wait undelivered before its reader pauses.
inline constexpr std::uint64_t kOutputWindow = std::uint64_t{4} << 20;

class Flow {
 public:
  using Probe = std::function<std::uint64_t()>;
  explicit Flow(Probe undelivered) : undelivered_(std::move(undelivered)) {}

  [[nodiscard]] std::uint64_t undelivered() const { return undelivered_(); }

  // Any thread, after the count fell: waiters check it again.
  void wake() {
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) return;
      const std::uint64_t now = undelivered_();
      std::vector<Waiter> still;
      for (auto& w : waiters_) {
        if (closed_ || now < w.limit) ready.push_back(std::move(w));
        else still.push_back(std::move(w));
      }
      waiters_.swap(still);
    }
    resume(ready);
  }

  // The receiving side is gone: no wait blocks any more.
  void close() {
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ready.swap(waiters_);
    }
    resume(ready);
  }

  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Completes once fewer than `limit` bytes are undelivered, or the flow is closed. The waiter resumes on
  // its own executor, never inside the call that woke it.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait_below(std::uint64_t limit, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void()>(
        [this, limit](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          Waiter w{limit, boost::asio::any_io_executor(ex), [h = std::move(handler)]() mutable { std::move(h)(); }};
          {
            // The count is read under the lock that wake() takes after every fall, so a fall between this
            // check and the registration cannot be missed.
            std::lock_guard lock(mu_);
            if (!closed_ && undelivered_() >= limit) {
              waiters_.push_back(std::move(w));
              return;
            }
          }
          std::vector<Waiter> now;
          now.push_back(std::move(w));
          resume(now);
        },
        token);
  }

 private:
  struct Waiter {
    std::uint64_t limit = 0;
    boost::asio::any_io_executor executor;
    std::move_only_function<void()> resume;
  };

  static void resume(std::vector<Waiter>& ready) {
    for (auto& w : ready) boost::asio::post(w.executor, std::move(w.resume));
  }

  const Probe undelivered_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<Waiter> waiters_;
};

using FlowPtr = std::shared_ptr<Flow>;

}  // namespace hal::session
