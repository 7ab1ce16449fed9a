/*
 * Events put into a sender copied from `sender()` travel through an unbounded queue to a polling
 * thread, which files them under `mu_` and wakes the waiters. The waiting calls and getters read
 * that history under the same mutex. Nothing is removed from it, so a wait also succeeds on
 * something that arrived before the call.
 */
#pragma once
// The tunnels lists and closed events that a session sends, collected on a thread for the tests to wait on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "core/model/session_records.hpp"
#include "core/runtime/queue.hpp"
#include "core/session/event.hpp"

namespace hal::tunnel::test {

using namespace std::chrono_literals;
using model::TunnelState;
using model::TunnelStatus;

// Every tunnels list the session sends, and how many closed events it sent, drained on a thread.
class Lists {
 public:
  Lists() {
    auto [tx, rx] = rt::unbounded<session::SessionEvent>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    thread_ = std::thread([this] {
      while (!stop_) {
        // Polling, with the mutex not held during the sleep, lets the loop notice `stop_` within
        // about a millisecond even when no event comes.
        auto e = rx_.try_recv();
        if (!e) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        std::lock_guard lock(mu_);
        if (auto* t = std::get_if<session::Tunnels>(&e->value)) lists_.push_back(t->tunnels);
        if (std::holds_alternative<session::Closed>(e->value)) ++closed_;
        cv_.notify_all();
      }
    });
  }
  ~Lists() {
    // The flag must be set before the join, or the loop would never end. Events still queued then
    // may go unrecorded.
    stop_ = true;
    thread_.join();
  }
  Lists(const Lists&) = delete;
  Lists& operator=(const Lists&) = delete;
  [[nodiscard]] rt::Sender<session::SessionEvent> sender() const { return tx_; }
  void drop_sender() { tx_ = {}; }

  // Waits until the latest list satisfies `f`.
  bool wait(const std::function<bool(const std::vector<TunnelStatus>&)>& f, std::chrono::milliseconds t = 15s) {
    // `f` runs with `mu_` held, so it must not call this object's methods. A list replaced before
    // the waiter wakes is missed; `all()` still has it.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return !lists_.empty() && f(lists_.back()); });
  }
  bool wait_state(std::size_t i, TunnelState s) {
    return wait([&](const auto& l) { return l.size() > i && l[i].state == s; });
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds t = 15s) {
    // Counts from construction: after 3 lists, waiting for 3 returns at once, and a new one needs
    // `size() + 1`.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return lists_.size() >= n; });
  }
  std::vector<std::vector<TunnelStatus>> all() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  std::vector<TunnelStatus> latest() {
    std::lock_guard lock(mu_);
    return lists_.empty() ? std::vector<TunnelStatus>{} : lists_.back();
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return lists_.size();
  }
  bool wait_closed(std::chrono::milliseconds t = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return closed_ > 0; });
  }
  int closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  rt::Sender<session::SessionEvent> tx_;
  rt::Receiver<session::SessionEvent> rx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<TunnelStatus>> lists_;
  int closed_ = 0;
  std::atomic<bool> stop_{false};
  // Declared last, so the members the loop uses are constructed before it starts.
  std::thread thread_;
};

}  // namespace hal::tunnel::test
