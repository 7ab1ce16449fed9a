#pragma once
// Polls a condition until it holds or the time is up (20 s unless told: a loaded machine must pass); the
// condition's last answer. The one copy for every test.

#include <chrono>
#include <thread>

namespace hal::testing {

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace hal::testing
