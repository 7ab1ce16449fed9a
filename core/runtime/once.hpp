#pragma once
// A value that is set once, and awaited by tasks. A wait completes with the value, or with none when it is
// cancelled through Asio's per-operation cancellation (for example as the losing side of `a || b`), so a
// waiting task can be abandoned cleanly. Setting and waiting work from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hal::rt {

template <class T>
class Once {
 public:
  Once() : s_(std::make_shared<State>()) {}

  // Sets the value and wakes every waiter; false when it was already set.
  bool set(T value) const {
    std::vector<Waiter> woken;
    std::function<void()> told;
    std::optional<T> set_value;
    {
      std::lock_guard lock(s_->mu);
      if (s_->value) return false;
      s_->value.emplace(std::move(value));
      set_value = s_->value;
      woken.swap(s_->waiters);
      told = s_->on_set;
    }
    // A woken task may end this Once's owner at any time now: only the copies above are used.
    for (auto& w : woken) resume(std::move(w), set_value);
    if (told) told();
    return true;
  }
  [[nodiscard]] std::optional<T> peek() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  [[nodiscard]] bool is_set() const { return peek().has_value(); }
  // Called once, after the value is set (on the setter's thread); set before anyone sets.
  void on_set(std::function<void()> f) const {
    std::lock_guard lock(s_->mu);
    s_->on_set = std::move(f);
  }

  // Completes with the value, or none when the wait is cancelled.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) const {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [s_ref = s_](auto handler) {
          // Once the waiter is published, a setter on another thread may resume the waiting task, which can
          // end this initiation (and the awaiting frame with the handler's cancellation slot) before it
          // returns: the state is held by a copy and the slot is assigned before the waiter is published.
          const std::shared_ptr<State> s = s_ref;
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(s->mu);
          if (s->value) {
            std::optional<T> v = s->value;
            lock.unlock();
            boost::asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
            return;
          }
          const std::uint64_t id = ++s->next_id;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(s), id](boost::asio::cancellation_type) {
              auto st = weak.lock();
              if (!st) return;
              std::unique_lock l(st->mu);
              for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
                if (it->id != id) continue;
                Waiter w = std::move(*it);
                st->waiters.erase(it);
                l.unlock();
                Once::resume(std::move(w), std::nullopt);
                return;
              }
            });
          }
          s->waiters.push_back(
              Waiter{id, boost::asio::any_io_executor(ex),
                     [h = std::move(handler)](std::optional<T> v) mutable { std::move(h)(std::move(v)); }});
        },
        token);
  }

 private:
  struct Waiter {
    std::uint64_t id = 0;
    boost::asio::any_io_executor executor;
    std::move_only_function<void(std::optional<T>)> resume;
  };
  struct State {
    std::mutex mu;
    std::optional<T> value;
    std::vector<Waiter> waiters;
    std::uint64_t next_id = 0;
    std::function<void()> on_set;
  };
  static void resume(Waiter w, std::optional<T> v) {
    boost::asio::post(w.executor, [r = std::move(w.resume), v = std::move(v)]() mutable { r(std::move(v)); });
  }
  std::shared_ptr<State> s_;
};

}  // namespace hal::rt
