// Once under races: a setter on another thread completes a wait the moment it is published, while the wait can
// also be cancelled (the losing side of `||`). The waiting task's frame, and with it the wait's start, may end
// on another thread before that start has returned; every wait still ends cleanly with the value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/once.hpp"

namespace {

using hal::rt::Once;

TEST(OnceRace, AWaitThatASetterOnAnotherThreadCompletesAtOnceEndsWithTheValue) {
  constexpr int kRounds = 50000;
  boost::asio::thread_pool pool(4);
  std::atomic<Once<bool>*> current{nullptr};
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    // It gives up its core while there is nothing to set: on two cores a pure spin starves the very threads
    // whose wait it races, and every round then waits for the scheduler.
    while (!stop) {
      if (auto* once = current.exchange(nullptr)) {
        (void)once->set(true);
      } else {
        std::this_thread::yield();
      }
    }
  });
  int values = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto done = boost::asio::co_spawn(
        pool,
        [&]() -> boost::asio::awaitable<bool> {
          using namespace boost::asio::experimental::awaitable_operators;
          Once<bool> once;
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(60));
          current = &once;
          auto r = co_await (once.wait() || timer.async_wait(boost::asio::use_awaitable));
          co_return r.index() == 0 && std::get<0>(r) == std::optional<bool>(true);
        },
        boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
    values += done.get() ? 1 : 0;
  }
  stop = true;
  setter.join();
  pool.join();
  EXPECT_EQ(values, kRounds);
}

}  // namespace
