// The output flow: a reader waits while too much of its output is undelivered, and goes on once the count
// falls below its limit or the receiving side is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/runtime.hpp"
#include "core/session/flow.hpp"

namespace {

using namespace hal;
using namespace std::chrono_literals;

struct Counted {
  std::atomic<std::uint64_t> undelivered{0};
  session::Flow flow{[this] { return undelivered.load(); }};
};

std::future<void> wait(rt::Runtime& runtime, session::Flow& flow, std::uint64_t limit) {
  return boost::asio::co_spawn(
      runtime.executor(), [&flow, limit]() -> rt::Task<void> { co_await flow.wait_below(limit); },
      boost::asio::use_future);
}

TEST(Flow, AWaitBelowTheLimitEndsAtOnceAndOneAboveItEndsWhenTheCountFalls) {
  rt::Runtime runtime;
  Counted c;
  c.undelivered = 100;
  EXPECT_EQ(wait(runtime, c.flow, 101).wait_for(2s), std::future_status::ready);

  auto blocked = wait(runtime, c.flow, 100);
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  // A wake while the count is still too high changes nothing.
  c.undelivered = 100;
  c.flow.wake();
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  c.undelivered = 99;
  c.flow.wake();
  EXPECT_EQ(blocked.wait_for(2s), std::future_status::ready);
}

TEST(Flow, WaitersWithDifferentLimitsWakeEachAtItsOwn) {
  rt::Runtime runtime;
  Counted c;
  c.undelivered = 1000;
  auto low = wait(runtime, c.flow, 10);
  auto high = wait(runtime, c.flow, 500);
  EXPECT_EQ(high.wait_for(100ms), std::future_status::timeout);
  c.undelivered = 400;
  c.flow.wake();
  EXPECT_EQ(high.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(low.wait_for(100ms), std::future_status::timeout);
  c.undelivered = 0;
  c.flow.wake();
  EXPECT_EQ(low.wait_for(2s), std::future_status::ready);
}

TEST(Flow, ClosingEndsEveryWaitNowAndLater) {
  rt::Runtime runtime;
  Counted c;
  c.undelivered = 1 << 30;
  auto blocked = wait(runtime, c.flow, 1);
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  c.flow.close();
  EXPECT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(c.flow.closed());
  EXPECT_EQ(wait(runtime, c.flow, 1).wait_for(2s), std::future_status::ready);
}

// A fall that races with the registration of a wait is never missed: many rounds of one waiter against a
// thread that lowers the count and wakes right away.
TEST(Flow, AFallDuringTheRegistrationOfAWaitIsNotMissed) {
  rt::Runtime runtime;
  Counted c;
  for (int round = 0; round < 500; ++round) {
    c.undelivered = 10;
    auto waiting = wait(runtime, c.flow, 5);
    std::thread lower([&c] {
      c.undelivered = 0;
      c.flow.wake();
    });
    lower.join();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "round " << round;
  }
}

}  // namespace
