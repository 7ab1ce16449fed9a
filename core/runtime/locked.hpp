#pragma once
// A value behind its own mutex (the stores and the vault of the application state): the guard gives access while
// it holds the mutex.

#include <mutex>
#include <utility>

namespace hal {

template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}

  class Guard {
   public:
    T* operator->() const noexcept { return value_; }
    T& operator*() const noexcept { return *value_; }

   private:
    friend class Locked;
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };
  // Holds the mutex until the guard is released.
  [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace hal
