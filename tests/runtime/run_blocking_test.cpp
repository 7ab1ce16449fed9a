// The blocking pool's hand-over: callables with real captures (strings, owned pointers) run once on the
// blocking pool and are destroyed once, whatever their result type.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/runtime.hpp"

namespace hal::rt {
namespace {

// Blocks the calling thread until the task ends on the runtime's executor. The handler hands over
// only the value, and on an exception co_spawn passes a default one, so T must be
// default-constructible.
template <class T>
T run_task(Runtime& runtime, Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(runtime.executor(), std::move(task),
                        [&](std::exception_ptr, T value) { done.set_value(std::move(value)); });
  return result.get();
}

struct Counted {
  std::shared_ptr<int> destroyed;
  explicit Counted(std::shared_ptr<int> d) : destroyed(std::move(d)) {}
  // Moving empties the source's pointer, so moved-from shells do not count and only the last
  // holder adds one.
  Counted(Counted&& o) noexcept : destroyed(std::move(o.destroyed)) {}
  ~Counted() {
    if (destroyed) ++*destroyed;
  }
};

Task<std::string> owned_captures(Runtime& runtime, std::string text, std::thread::id caller) {
  // caller is the test's own thread, captured before the coroutine was spawned.
  auto job = [text = std::move(text), numbers = std::vector<int>(1000, 1), caller] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    return text + ":" + std::to_string(numbers.size());
  };
  co_return co_await runtime.run_blocking(std::move(job));
}

Task<int> void_result(Runtime& runtime, std::shared_ptr<int> destroyed) {
  int ran = 0;
  // Capturing ran by reference works because this frame stays suspended, and so alive, until the
  // job is done.
  auto job = [&ran, c = Counted(destroyed), s = std::string(100, 'x')] { ran += static_cast<int>(s.size()); };
  co_await runtime.run_blocking(std::move(job));
  co_return ran;
}

TEST(RunBlocking, CallableWithRealCapturesRunsOnTheBlockingPool) {
  Runtime runtime(2, 2);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(run_task(runtime, owned_captures(runtime, std::string(200, 'a'), std::this_thread::get_id())),
              std::string(200, 'a') + ":1000");
  }
}

TEST(RunBlocking, CallableIsDestroyedExactlyOnce) {
  Runtime runtime(2, 2);
  auto destroyed = std::make_shared<int>(0);
  EXPECT_EQ(run_task(runtime, void_result(runtime, destroyed)), 100);
  // Zero would mean a callable leaked or destroyed only after the result arrived, two a second
  // live object.
  EXPECT_EQ(*destroyed, 1);
}

}  // namespace
}  // namespace hal::rt
