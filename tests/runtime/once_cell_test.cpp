// The once-cell of a session's SFTP client, with a stand-in initialiser that takes its time: concurrent first
// callers share one initialisation, a failure leaves the cell empty for the next caller, and a filled cell is
// never initialised again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/once_cell.hpp"

namespace hal::rt {
namespace {

using namespace std::chrono_literals;

struct Resource {
  int serial = 0;
};

struct Init {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> failures_left{0};

  // Waits a little (so that other callers pile up), then fails while failures are left, else makes a client.
  rt::Task<std::expected<std::shared_ptr<Resource>, Error>> operator()() {
    const int serial = ++calls;
    const int now = ++running;
    int seen = max_running.load();
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    --running;
    if (failures_left.fetch_sub(1) > 0) co_return std::unexpected(Error::message("refused " + std::to_string(serial)));
    co_return std::make_shared<Resource>(Resource{serial});
  }
};

using Result = std::expected<std::shared_ptr<Resource>, Error>;

std::vector<Result> call_at_once(rt::Runtime& runtime, OnceCell<Resource>& cell, Init& init, int callers) {
  std::vector<std::future<Result>> pending;
  for (int i = 0; i < callers; ++i) {
    pending.push_back(boost::asio::co_spawn(
        runtime.executor(),
        [&cell, &init]() -> rt::Task<Result> { co_return co_await cell.get_or_init([&init] { return init(); }); },
        boost::asio::use_future));
  }
  std::vector<Result> out;
  for (auto& f : pending) out.push_back(f.get());
  return out;
}

TEST(OnceCell, ConcurrentFirstCallersShareOneInitialisation) {
  rt::Runtime runtime(4, 1);
  OnceCell<Resource> cell;
  Init init;
  EXPECT_EQ(cell.get(), nullptr);
  const auto results = call_at_once(runtime, cell, init, 8);
  EXPECT_EQ(init.calls, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->get(), results[0]->get());
  }
  // Filled: later calls neither wait nor initialise.
  EXPECT_EQ(cell.get(), *results[0]);
  const auto later = call_at_once(runtime, cell, init, 3);
  EXPECT_EQ(init.calls, 1);
  EXPECT_EQ(later[2]->get(), results[0]->get());
}

TEST(OnceCell, AFailureLeavesTheCellEmptyAndTheNextWaiterTriesItself) {
  rt::Runtime runtime(4, 1);
  OnceCell<Resource> cell;
  Init init;
  init.failures_left = 2;
  const auto results = call_at_once(runtime, cell, init, 5);
  // One at a time: two callers get their own failure, the third fills the cell for itself and the rest.
  EXPECT_EQ(init.max_running, 1);
  EXPECT_EQ(init.calls, 3);
  int failed = 0;
  std::shared_ptr<Resource> client;
  for (const auto& r : results) {
    if (!r) {
      ++failed;
      EXPECT_TRUE(r.error().display().starts_with("refused ")) << r.error().display();
      continue;
    }
    if (!client) client = *r;
    EXPECT_EQ(r->get(), client.get());
  }
  EXPECT_EQ(failed, 2);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->serial, 3);
  EXPECT_EQ(cell.get(), client);
}

TEST(OnceCell, AFailedCallLeavesNoTrace) {
  rt::Runtime runtime(2, 1);
  OnceCell<Resource> cell;
  Init init;
  init.failures_left = 1;
  EXPECT_FALSE(call_at_once(runtime, cell, init, 1)[0]);
  EXPECT_EQ(cell.get(), nullptr);
  const auto second = call_at_once(runtime, cell, init, 1);
  ASSERT_TRUE(second[0]);
  EXPECT_EQ((*second[0])->serial, 2);
}

}  // namespace
}  // namespace hal::rt
