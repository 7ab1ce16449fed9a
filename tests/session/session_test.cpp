/*
 * Drives session events from the moment they are sent to the bytes a channel receives, and
 * requests from the registry to a session's own queue. A pump is spawned first and the session is
 * registered afterwards with the pump's token, so an event can arrive, or the pump can end, before
 * the registration. The pump turns each event it delivers into a frame for the channel, and when
 * it stops it marks the token as ended and takes the session and its info out of the registry.
 * Closing through the registry removes only the session. The queue and the doorbell beneath are
 * also tested directly, with real threads and coroutines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/rdp/command.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/event.hpp"
#include "core/session/registry.hpp"
#include "core/ssh_session/handles.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_channel.hpp"

namespace {

using namespace hal;
using namespace hal::session;
using ssh_session::CwdSlot;
using ssh_session::SshClose;
using ssh_session::SshRequest;
using ssh_session::SshSession;
using ssh_session::SshWrite;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(SessionEvent e) { return SessionEvent::to_frame(std::move(e)); }

// The first byte of a frame is its tag and the rest is the payload. Numbers in binary payloads are
// 16 bits wide with the low byte first: 1280 is 0x0500 and goes out as 00 05, 800 is 0x0320 and
// goes out as 20 03.
TEST(Frames, EachTagIsByteExact) {
  EXPECT_EQ(frame({Closed{}}), (Bytes{0x04, '[', ']'}));
  EXPECT_EQ(frame({DesktopSize{1280, 800}}), (Bytes{0x02, 0x00, 0x05, 0x20, 0x03}));
  EXPECT_EQ(frame({Frame{3, 4, 1, 1, {9, 8, 7, 0xFF}}}),
            (Bytes{0x01, 0x03, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 9, 8, 7, 0xFF}));
  EXPECT_EQ(frame({Output{}}), (Bytes{0x00}));
  // The explicit length keeps the zero byte and what follows it; built from the bare literal, the
  // string would end after the `a`.
  EXPECT_EQ(frame({Output{std::string("a\0\xff", 3)}}), (Bytes{0x00, 'a', 0x00, 0xFF}));
  EXPECT_EQ(frame({Clipboard{"\xc3\xa9"}}), (Bytes{0x10, 0xC3, 0xA9}));
  auto notice = frame({Notice{UserError("ssh.hostTrusted").with_param("host", "h").to_part()}});
  EXPECT_EQ(std::string(notice.begin() + 1, notice.end()), R"({"code":"ssh.hostTrusted","params":{"host":"h"}})");
  EXPECT_EQ(notice[0], 3);
  Closed failed;
  failed.parts.push_back(UserError("ssh.connectionLost").to_part());
  failed.parts.push_back(Part{Part::Text{"broken pipe"}});
  auto closed = frame({std::move(failed)});
  EXPECT_EQ(std::string(closed.begin() + 1, closed.end()),
            R"([{"code":"ssh.connectionLost","params":{}},{"text":"broken pipe"}])");
  model::HostStats stats;
  stats.hostname = "h";
  // The value must be printed as a float. Widened to double first, it would show as
  // 33.29999923706055, and the comma at the end of the 34 characters compared below would not
  // match.
  stats.cpuPercent = 33.3f;
  auto s = frame({Stats{stats}});
  EXPECT_EQ(s[0], 5);
  EXPECT_EQ(std::string(s.begin() + 1, s.end()).substr(0, 34), R"({"hostname":"h","cpuPercent":33.3,)");
  EXPECT_EQ(frame({Tunnels{}}), (Bytes{0x06, '[', ']'}));
}

TEST(Queue, OrderEndAndDroppedReceiver) {
  auto [tx, rx] = rt::unbounded<int>();
  auto tx2 = tx;
  // The copy moves into the thread's closure and goes away with it, so after the join `tx` is the
  // only sender left.
  std::thread producer([t = std::move(tx2)] {
    for (int i = 0; i < 1000; ++i) t.send(i);
  });
  producer.join();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv_blocking(), i);
  EXPECT_FALSE(rx.ended());  // one sender is still alive
  { auto gone = std::move(tx); }
  // With the queue empty and its last sender gone, a blocking receive returns nothing instead of
  // waiting forever.
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  EXPECT_TRUE(rx.ended());

  auto [tx3, rx3] = rt::unbounded<std::string>();
  EXPECT_TRUE(tx3.send("kept"));
  rx3.close();
  EXPECT_FALSE(tx3.send("dropped"));
  EXPECT_FALSE(tx3.receiver_alive());
}

TEST(Queue, CoroutineReceiverSeesItemsThenTheEnd) {
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = rt::unbounded<int>();
  std::promise<std::vector<int>> got;
  // The receiver is a parameter and not a capture because parameters live in the coroutine's
  // frame, while captures live in the lambda object, which is gone after this statement. The
  // promise is passed by reference and must outlive the task; the wait for its future below
  // ensures that the task has set it.
  runtime.spawn([](rt::Receiver<int> r, std::promise<std::vector<int>>& p) -> rt::Task<void> {
    std::vector<int> seen;
    while (auto v = co_await r.recv()) seen.push_back(*v);
    p.set_value(seen);
  }(std::move(rx), got));
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([s = tx, t] {
      // The value carries its producer: item 249 of producer 3 is 3249, and 3249 / 1000 gives 3
      // again.
      for (int i = 0; i < 250; ++i) s.send(t * 1000 + i);
    });
  for (auto& p : producers) p.join();
  { auto last = std::move(tx); }
  // The result comes only after the coroutine's loop has ended, which needs all five senders gone:
  // the four copies in the producers and `tx` itself.
  auto seen = got.get_future().get();
  ASSERT_EQ(seen.size(), 1000u);
  // Each producer's items arrive in the order it sent them.
  for (int t = 0; t < 4; ++t) {
    int prev = -1;
    for (int v : seen)
      if (v / 1000 == t) {
        EXPECT_GT(v, prev);
        prev = v;
      }
  }
}

using hal::testing::RecordingChannel;

using hal::testing::eventually;

// The receiving end is dropped on return, so nobody can read requests sent to this entry. That is
// enough for the pump tests, which only look at whether the entry is registered.
SshSession ssh_entry() {
  auto [tx, rx] = rt::unbounded<SshRequest>();
  return SshSession{tx, nullptr, nullptr, nullptr, std::make_shared<CwdSlot>()};
}

TEST(Pump, DeliversInOrderStopsAfterClosedAndUnregisters) {
  rt::Runtime runtime(2, 1);
  auto registry = std::make_shared<Registry>();
  auto channel = std::make_shared<RecordingChannel>();
  Uuid id = Uuid::random();
  auto pump = spawn_session_event_pump(runtime, id, registry, channel);
  // Sent before the session is registered: the queue exists from the spawn on, so early notices
  // reach the channel too.
  pump.events.send({Notice{Part{Part::Text{"connecting"}}}});
  ASSERT_TRUE(registry->insert(id, *pump.token, ssh_entry(), SessionInfo{"web", "h", 1.0f, SessionKind::ssh}));
  EXPECT_TRUE(registry->contains(id));
  EXPECT_EQ(registry->info(id)->name, "web");
  pump.events.send({Output{"hello"}});
  pump.events.send({Closed{}});
  pump.events.send({Output{"never sent"}});
  // The pump works on other threads. Once it has unregistered the session it delivers nothing
  // more, so the frames can be counted exactly: the notice, the output and the closing, without
  // the output queued behind it.
  ASSERT_TRUE(eventually([&] { return !registry->contains(id) && !registry->info(id); }));
  auto frames = channel->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0][0], 3);
  EXPECT_EQ(frames[1], (Bytes{0, 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(frames[2], (Bytes{4, '[', ']'}));
  // Sends after the pump stopped are dropped.
  EXPECT_FALSE(pump.events.send({Output{"late"}}));
}

TEST(Pump, StopsWhenTheChannelIsGone) {
  rt::Runtime runtime(2, 1);
  auto registry = std::make_shared<Registry>();
  // This channel takes one frame. The second output cannot be delivered, and that ends the pump
  // without any `Closed` event.
  auto channel = std::make_shared<RecordingChannel>(1);
  Uuid id = Uuid::random();
  auto pump = spawn_session_event_pump(runtime, id, registry, channel);
  ASSERT_TRUE(registry->insert(id, *pump.token, ssh_entry(), SessionInfo{"a", "b", 1.0f, SessionKind::ssh}));
  pump.events.send({Output{"1"}});
  pump.events.send({Output{"2"}});
  ASSERT_TRUE(eventually([&] { return !registry->contains(id) && !registry->info(id); }));
  EXPECT_EQ(channel->frames().size(), 1u);
}

TEST(Pump, ASessionWhosePumpEndedBeforeItRegisteredLeavesNothingBehind) {
  rt::Runtime runtime(2, 1);
  auto registry = std::make_shared<Registry>();
  auto channel = std::make_shared<RecordingChannel>();
  Uuid id = Uuid::random();
  auto pump = spawn_session_event_pump(runtime, id, registry, channel);
  pump.events.send({Closed{{Part{Part::Text{"lost"}}}}});  // the session's task ended while it opened
  // Waiting for the token fixes the order under test: the pump's own removal has had its turn, so
  // an entry inserted now would stay forever. `insert` therefore has to look at the token and
  // refuse.
  ASSERT_TRUE(eventually([&] { return pump.token->ended.load(); }));
  EXPECT_FALSE(registry->insert(id, *pump.token, ssh_entry(), SessionInfo{"a", "b", 1.0f, SessionKind::ssh}));
  EXPECT_FALSE(registry->contains(id));
  EXPECT_FALSE(registry->info(id));
  EXPECT_TRUE(registry->infos().empty());
}

TEST(Pump, AFailedOpenEndsThePumpWhenItsSendersAreDropped) {
  rt::Runtime runtime(2, 1);
  auto registry = std::make_shared<Registry>();
  auto channel = std::make_shared<RecordingChannel>();
  Uuid id = Uuid::random();
  // Only the token leaves the lambda. The pump's sender is destroyed with the local `pump`, so the
  // queue ends with no event in it and the pump stops without making up a closing frame.
  auto token = [&] {
    auto pump = spawn_session_event_pump(runtime, id, registry, channel);
    return pump.token;  // the open fails: its senders go
  }();
  ASSERT_TRUE(eventually([&] { return token->ended.load(); }));
  EXPECT_TRUE(channel->frames().empty());
}

// An SSH and an RDP session registered with their infos; their request queues' receiving ends.
struct TwoSessions {
  Registry registry;
  // One token serves both sessions; it is not marked as ended, so both inserts are accepted.
  SessionToken token;
  rt::Receiver<SshRequest> ssh_rx;
  rt::Receiver<rdp::RdpCommand> rdp_rx;
  Uuid ssh = Uuid::random(), desk = Uuid::random();

  // The receivers move into the fields so that the queues keep a living receiver and the tests can
  // read what the registry sent. The checks use EXPECT because the ASSERT macros contain a
  // `return` that a constructor does not allow.
  TwoSessions() {
    auto [ssh_tx, ssh_requests] = rt::unbounded<SshRequest>();
    auto [rdp_tx, rdp_commands] = rt::unbounded<rdp::RdpCommand>();
    ssh_rx = std::move(ssh_requests);
    rdp_rx = std::move(rdp_commands);
    EXPECT_TRUE(registry.insert(ssh, token, SshSession{ssh_tx, nullptr, nullptr, nullptr, std::make_shared<CwdSlot>()},
                                SessionInfo{"web", "h", 1.0f, SessionKind::ssh}));
    EXPECT_TRUE(
        registry.insert(desk, token, rdp::RdpSession{rdp_tx}, SessionInfo{"desk", "w", 1.0f, SessionKind::rdp}));
  }
};

// The one close path takes a session only when it is of a kind the command names, and asks it to end; the kind
// also gates the commands' steps under the lock. The info entry stays for the pump to remove.
TEST(Registry, CloseAndStepsReachOnlyTheNamedKinds) {
  TwoSessions two;
  // These names bind by position to the fields of `TwoSessions`, so reordering or adding fields
  // there means changing this line and its twin in the next test.
  auto& [registry, token, ssh_rx, rdp_rx, ssh, desk] = two;
  EXPECT_EQ(registry.kind(desk), SessionKind::rdp);

  // The step is not run when the kind does not match. Had `x` been queued, it would come out below
  // before `typed`.
  EXPECT_FALSE(registry.with<rdp::RdpSession>(ssh, [](const Session& s) { s.write("x"); }));
  EXPECT_TRUE(registry.with<SshSession>(ssh, [](const Session& s) { s.write("typed"); }));
  auto written = ssh_rx.try_recv();
  ASSERT_TRUE(written && std::holds_alternative<SshWrite>(*written));
  EXPECT_EQ(std::get<SshWrite>(*written).data, "typed");
  EXPECT_FALSE(ssh_rx.try_recv());

  // A refused close has no side effect: the session stays registered and gets no request.
  EXPECT_FALSE(registry.close(ssh, {SessionKind::local, SessionKind::serial}));
  EXPECT_TRUE(registry.contains(ssh));
  EXPECT_FALSE(ssh_rx.try_recv());
  EXPECT_TRUE(registry.close(ssh, {SessionKind::ssh, SessionKind::rdp}));
  EXPECT_FALSE(registry.contains(ssh));
  EXPECT_TRUE(registry.info(ssh));
  auto closed = ssh_rx.try_recv();
  EXPECT_TRUE(closed && std::holds_alternative<SshClose>(*closed));
  // The first close already took the session out, so a second one finds nothing and sends nothing.
  EXPECT_FALSE(registry.close(ssh, {SessionKind::ssh}));

  EXPECT_TRUE(registry.close(desk, {SessionKind::ssh, SessionKind::rdp}));
  auto ended = rdp_rx.try_recv();
  EXPECT_TRUE(ended && std::holds_alternative<rdp::CloseCommand>(*ended));
  EXPECT_EQ(registry.size(), 0u);
}

// When the page is lost every session of every kind is asked to end at once; the info entries stay for the pumps.
TEST(Registry, CloseAllEndsEverySessionOfEveryKind) {
  TwoSessions two;
  auto& [registry, token, ssh_rx, rdp_rx, ssh, desk] = two;
  EXPECT_EQ(registry.close_all(), 2u);
  EXPECT_EQ(registry.size(), 0u);
  auto closed = ssh_rx.try_recv();
  EXPECT_TRUE(closed && std::holds_alternative<SshClose>(*closed));
  auto ended = rdp_rx.try_recv();
  EXPECT_TRUE(ended && std::holds_alternative<rdp::CloseCommand>(*ended));
  EXPECT_TRUE(registry.info(ssh) && registry.info(desk));
  EXPECT_EQ(registry.close_all(), 0u);
}

}  // namespace

// A task that watches two queues through their notify hooks and one doorbell sees every item and both ends,
// however the rings and the items interleave.
TEST(Doorbell, WakesAWatcherOfTwoQueuesForEveryItemAndTheirEnds) {
  rt::Runtime runtime(2, 1);
  auto [atx, arx] = rt::unbounded<int>();
  auto [btx, brx] = rt::unbounded<int>();
  auto bell = std::make_shared<rt::Doorbell>();
  // Both hooks are set before the first item is sent and before the watcher starts.
  arx.set_notify([bell] { bell->ring(); });
  brx.set_notify([bell] { bell->ring(); });
  std::promise<std::pair<int, int>> result;
  auto done = result.get_future();
  runtime.spawn([](rt::Receiver<int>& a, rt::Receiver<int>& b, std::shared_ptr<rt::Doorbell> d,
                   std::promise<std::pair<int, int>>& out) -> rt::Task<void> {
    int sum_a = 0, sum_b = 0;
    for (;;) {
      // The watcher sleeps only after a full pass over both queues found nothing. A ring between
      // that pass and the wait is kept, so an item arriving there still wakes it.
      bool any = false;
      while (auto v = a.try_recv()) sum_a += *v, any = true;
      while (auto v = b.try_recv()) sum_b += *v, any = true;
      if (a.ended() && b.ended()) break;
      if (!any) co_await d->wait();
    }
    out.set_value({sum_a, sum_b});
  }(arx, brx, bell, result));
  std::thread other([tx = std::move(btx)]() mutable {
    for (int i = 1; i <= 1000; ++i) tx.send(i);
    // Drops this queue's last sender. That end must ring the bell as well, or the watcher could
    // sleep on after the last item.
    tx = rt::Sender<int>{};
  });
  for (int i = 1; i <= 1000; ++i) {
    atx.send(2 * i);
    // The pauses let the watcher run dry and really wait, instead of finding items on every pass.
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  atx = rt::Sender<int>{};
  other.join();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The numbers 1 to 1000 add up to 500500, and the first queue carried each of them doubled.
  EXPECT_EQ(done.get(), std::make_pair(1001000, 500500));
}

// `ring_last` loses no wake-up, whether it comes from a task on the waiter's workers that ends right after it or
// from a thread outside them, nor when it comes before the wait.
TEST(Doorbell, RingLastWakesTheWaiterFromTheWorkersAndFromOutside) {
  rt::Runtime runtime(2, 1);
  auto bell = std::make_shared<rt::Doorbell>();
  std::atomic<int> rung{0};
  std::atomic<int> seen{0};
  std::promise<void> finished;
  auto done = finished.get_future();
  constexpr int kRounds = 200;
  runtime.spawn([](std::shared_ptr<rt::Doorbell> d, std::atomic<int>& r, std::atomic<int>& s,
                   std::promise<void>& out) -> rt::Task<void> {
    while (s.load() < kRounds) {
      // A wake-up carries no value, so the waiter copies the newest round number into `seen`, and
      // the loop ends once that is 200.
      co_await d->wait();
      s.store(r.load());
    }
    out.set_value();
  }(bell, rung, seen, finished));
  for (int i = 1; i <= kRounds; ++i) {
    if (i % 2 == 0) {
      // The number is stored before the ring. The other way round, the waiter could wake, copy the
      // old number and sleep again with no further ring to come.
      rung.store(i);
      bell->ring_last();  // not on a worker: as `ring`
    } else {
      runtime.spawn([](std::shared_ptr<rt::Doorbell> d, std::atomic<int>& r, int n) -> rt::Task<void> {
        r.store(n);
        d->ring_last();
        co_return;
      }(bell, rung, i));
    }
    // The next ring only once this one was seen: every round needs its own wake-up.
    ASSERT_TRUE(eventually([&] { return seen.load() >= i; }, std::chrono::seconds(20))) << "round " << i;
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}
