#pragma once
// A cell that is filled at most once by an asynchronous initialiser, then shared by every caller for the rest
// of its life. Of several first callers only one initialises at a time; the others wait for it. When it
// succeeds they all get its value; when it fails it returns its own error, the cell stays empty and the next
// waiting caller makes its own attempt. Reading a filled cell takes no lock.

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/model/error.hpp"
#include "core/runtime/runtime.hpp"

namespace hal::rt {

template <class T>
class OnceCell {
 public:
  using Value = std::shared_ptr<T>;

  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value once the cell is filled, else null.
  [[nodiscard]] Value get() const {
    if (!filled_.load(std::memory_order_acquire)) return nullptr;
    return value_;
  }

  // The value; when the cell is empty, `init()` (a callable giving rt::Task<std::expected<Value, Error>>)
  // runs under the cell's initialisation right. A null value from `init` counts as a failure of the caller's
  // own making and is returned as an error, leaving the cell empty.
  template <class Init>
  rt::Task<std::expected<Value, Error>> get_or_init(Init init) {
    if (Value v = get()) co_return v;
    Right right = co_await acquire();
    if (Value v = get()) co_return v;  // filled by the caller before
    std::expected<Value, Error> made = co_await init();
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (!*made) co_return std::unexpected(Error::message("the initialiser gave no value"));
    value_ = *made;
    filled_.store(true, std::memory_order_release);
    co_return std::move(*made);
  }

 private:
  // The initialisation right; handed on to the next waiter when released.
  class Right {
   public:
    explicit Right(OnceCell* cell) : cell_(cell) {}
    Right(Right&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    Right& operator=(Right&&) = delete;
    ~Right() {
      if (cell_) cell_->release();
    }

   private:
    OnceCell* cell_;
  };

  struct Waiter {
    boost::asio::any_io_executor executor;
    std::move_only_function<void()> resume;
  };

  rt::Task<Right> acquire() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          std::unique_lock lock(mu_);
          if (!busy_) {
            busy_ = true;
            lock.unlock();
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          waiters_.push_back(
              Waiter{boost::asio::any_io_executor(ex), [h = std::move(handler)]() mutable { std::move(h)(); }});
        },
        boost::asio::use_awaitable);
    co_return Right(this);
  }

  void release() {
    std::unique_lock lock(mu_);
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    boost::asio::post(next.executor, std::move(next.resume));
  }

  std::atomic<bool> filled_{false};
  Value value_;  // written once, before filled_ is set
  std::mutex mu_;
  bool busy_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace hal::rt
