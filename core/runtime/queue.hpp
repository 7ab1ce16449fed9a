#pragma once
// Unbounded multi-producer, single-consumer queues. Sending never blocks; the receiver sees the end of the
// queue once every sender is gone and everything sent has been taken. A send after the receiver is gone is
// dropped and reported as false.
//
// The receiver waits either as an Asio coroutine (`co_await rx.recv()`) or on a thread (`recv_blocking`).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hal::rt {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // A coroutine waiting for the next item: where it resumes, and how.
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::move_only_function<void(std::optional<T>)> resume;
  };
  std::optional<Waiter> waiter;
  std::condition_variable cv;
  // Told of every new item and of the end (Receiver::set_notify).
  std::function<void()> notify;
  // Told of every item the receiver takes, with `mu` held (Sender::set_on_take).
  std::function<void(const T&)> on_take;

  // Called with `mu` held and an item queued: removes the front item and hands it out.
  T take_front() {
    T v(std::move(items.front()));
    items.pop_front();
    if (on_take) on_take(v);
    return v;
  }

  // Called with `mu` held: hands the next item (or the end) to a waiting coroutine, if any, or wakes a thread
  // in `recv_blocking`. The lock is given up before a blocked thread is woken, so that it does not wake only
  // to wait for the mutex that the sender still holds. (The caller keeps the state alive through the call.)
  void wake(std::unique_lock<std::mutex>& lock) {
    if (notify) notify();
    if (!waiter) {
      lock.unlock();
      cv.notify_one();
      return;
    }
    if (items.empty() && senders != 0) return;
    Waiter w = std::move(*waiter);
    waiter.reset();
    std::optional<T> value;
    if (!items.empty()) value.emplace(take_front());
    lock.unlock();
    // Resumes the waiter on its own executor, never inside the sender's call.
    boost::asio::post(w.executor,
                      [resume = std::move(w.resume), v = std::move(value)]() mutable { resume(std::move(v)); });
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item; false when the receiver is gone (the item is dropped).
  bool send(T item) const {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->items.push_back(std::move(item));
    s_->wake(lock);
    return true;
  }
  // `on_take` is called, with the queue's mutex held, with every item the receiver takes (whichever way it
  // takes it); it must neither block nor touch this queue. A producer uses it to learn how far the consumer
  // has got. An empty function stops the calls.
  void set_on_take(std::function<void(const T&)> on_take) const {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->on_take = std::move(on_take);
  }
  [[nodiscard]] bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver_alive;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { add(); }
  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (--s_->senders == 0) s_->wake(lock);
    s_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, or none once the queue has ended. One wait at a time.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto recv(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          std::unique_lock lock(s_->mu);
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          s_->waiter.emplace(typename detail::QueueState<T>::Waiter{
              boost::asio::any_io_executor(ex),
              [h = std::move(handler)](std::optional<T> v) mutable { std::move(h)(std::move(v)); }});
          s_->wake(lock);
        },
        token);
  }

  // The next item without waiting: none when the queue is empty for now or has ended.
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return std::optional<T>(s_->take_front());
  }

  // Waits on this thread for the next item; none once the queue has ended.
  std::optional<T> recv_blocking() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (s_->items.empty()) return std::nullopt;
    return std::optional<T>(s_->take_front());
  }

  // Whether nothing is queued now.
  [[nodiscard]] bool empty() const {
    std::lock_guard lock(s_->mu);
    return s_->items.empty();
  }

  // Whether every sender is gone and nothing is left.
  [[nodiscard]] bool ended() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->items.empty();
  }

  // `notify` is called, with the queue's mutex held, whenever an item arrives or the queue ends; it must
  // neither block nor touch this queue. A consumer that watches several queues (with `try_recv` and
  // `ended`) uses it to learn when to look again (see Doorbell). An empty function stops the calls.
  void set_notify(std::function<void()> notify) {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->notify = std::move(notify);
  }

  // Drops what is queued; later sends fail.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->waiter.reset();
      s_->notify = nullptr;
      s_->on_take = nullptr;
    }
    s_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> s_;
};

// A wake-up for a coroutine that watches several sources: `ring` from any thread (cheap, never blocks);
// `co_await wait()` completes at once when it was rung since the last wait, else at the next ring. Rings
// between two waits count once. One waiter at a time.
class Doorbell {
 public:
  void ring() { ring_with(false); }
  // As `ring`, for a handler that runs on the waiter's executor and ends right after the ring: the waiter then
  // runs next on this same thread (Asio's `defer`), where `ring` would wake another thread to run it while this
  // one goes idle. From any other thread it is `ring`.
  void ring_last() { ring_with(true); }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          std::unique_lock lock(mu_);
          if (rung_) {
            rung_ = false;
            lock.unlock();
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          waiter_.emplace(
              Waiter{boost::asio::any_io_executor(ex), [h = std::move(handler)]() mutable { std::move(h)(); }});
        },
        token);
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::move_only_function<void()> resume;
  };
  void ring_with(bool last) {
    std::unique_lock lock(mu_);
    if (!waiter_) {
      rung_ = true;
      return;
    }
    Waiter w = std::move(*waiter_);
    waiter_.reset();
    lock.unlock();
    if (last) {
      boost::asio::defer(w.executor, std::move(w.resume));
    } else {
      boost::asio::post(w.executor, std::move(w.resume));
    }
  }
  std::mutex mu_;
  bool rung_ = false;
  std::optional<Waiter> waiter_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace hal::rt
