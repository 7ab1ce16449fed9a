#pragma once
// Polls a condition until it holds or the time is up; the condition's last answer.

#include <chrono>
#include <thread>

namespace hal::testing {

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace hal::testing
