// The reader gate of the pty and serial readers: their output counts as undelivered from the moment it is
// queued for the session's pump, so a pump that lags behind the reader pauses it as a slow page does.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/runtime/queue.hpp"
#include "core/session/reader_gate.hpp"

namespace {

using namespace hal;
using namespace std::chrono_literals;
using session::kOutputWindow;

constexpr std::size_t kHalf = kOutputWindow / 2;

struct GateFixture {
  std::shared_ptr<std::atomic<std::uint64_t>> in_channel = std::make_shared<std::atomic<std::uint64_t>>(0);
  session::FlowPtr flow = std::make_shared<session::Flow>([c = in_channel] { return c->load(); });
  rt::Receiver<session::SessionEvent> pump;
  std::unique_ptr<session::ReaderGate> gate;

  GateFixture() {
    auto [tx, rx] = rt::unbounded<session::SessionEvent>();
    pump = std::move(rx);
    gate = std::make_unique<session::ReaderGate>(std::move(tx), flow);
  }

  // The pump delivers one event to the channel, as the session's pump does.
  void deliver_one() {
    auto ev = pump.try_recv();
    ASSERT_TRUE(ev.has_value());
    if (const auto* out = std::get_if<session::Output>(&ev->value)) in_channel->fetch_add(out->bytes.size());
  }
};

// Whether the gate's descriptor says "look again", within `wait` (a wake-up may come from another thread).
bool rung(const session::ReaderGate& gate, std::chrono::milliseconds wait) {
  pollfd p{gate.fd(), POLLIN, 0};
  const bool ready = ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  if (ready) gate.drain();
  return ready;
}

TEST(ReaderGate, OutputQueuedForThePumpCountsAndItsTakingWakesTheReader) {
  GateFixture f;
  ASSERT_TRUE(f.gate->send_output(std::string(kHalf, 'a')));
  EXPECT_FALSE(f.gate->paused());
  ASSERT_TRUE(f.gate->send_output(std::string(kHalf, 'b')));
  // The channel has seen nothing, yet the window is full: the pump has not kept up.
  EXPECT_TRUE(f.gate->paused());
  EXPECT_FALSE(rung(*f.gate, 50ms));
  f.deliver_one();
  EXPECT_FALSE(rung(*f.gate, 50ms)) << "half of the output still waits for the pump";
  f.deliver_one();
  EXPECT_TRUE(rung(*f.gate, 5s)) << "the queue is empty: the reader looks again";
  // Now the whole window stands in the channel: the pause goes on until the page acknowledges.
  EXPECT_TRUE(f.gate->paused());
  EXPECT_FALSE(rung(*f.gate, 50ms));
  f.in_channel->store(kOutputWindow - 1);
  f.flow->wake();
  EXPECT_TRUE(rung(*f.gate, 5s));
  EXPECT_FALSE(f.gate->paused());
}

TEST(ReaderGate, QueueAndChannelAddUpAndOtherEventsAreNotCounted) {
  GateFixture f;
  f.in_channel->store(kHalf);
  ASSERT_TRUE(f.gate->send_output(std::string(kHalf - 1, 'a')));
  ASSERT_TRUE(f.gate->send(session::SessionEvent{session::DesktopSize{}}));
  EXPECT_FALSE(f.gate->paused());
  ASSERT_TRUE(f.gate->send_output("b"));
  EXPECT_TRUE(f.gate->paused());
  // Taking the other event and the first output leaves one byte queued: no wake-up yet.
  f.deliver_one();
  f.deliver_one();
  EXPECT_FALSE(rung(*f.gate, 50ms));
  f.deliver_one();
  EXPECT_TRUE(rung(*f.gate, 5s));
}

TEST(ReaderGate, AClosedFlowOrAGoneReceiverNeverHoldsTheReader) {
  {
    GateFixture f;
    ASSERT_TRUE(f.gate->send_output(std::string(kOutputWindow, 'a')));
    EXPECT_TRUE(f.gate->paused());
    f.flow->close();
    EXPECT_FALSE(f.gate->paused());
  }
  {
    GateFixture f;
    f.pump.close();
    EXPECT_FALSE(f.gate->send_output(std::string(kOutputWindow, 'a')));
    // What was refused is not counted.
    EXPECT_FALSE(f.gate->paused());
  }
  {
    // Without a flow the reader never pauses.
    auto [tx, rx] = rt::unbounded<session::SessionEvent>();
    session::ReaderGate gate(std::move(tx), nullptr);
    ASSERT_TRUE(gate.send_output(std::string(kOutputWindow, 'a')));
    EXPECT_FALSE(gate.paused());
  }
}

}  // namespace
