#pragma once
// The bound on a session's output between its reader and the page. The reader's output counts from the
// moment it is queued for the session's pump until the page acknowledges it: while the queue and the channel
// together hold the gate's limit (kOutputWindow, or less for a reader that holds output of its own before the
// gate) or more bytes the reader reads no more. Two wake-ups end a pause, both through
// the reader's own `wake`: the pump taking the last queued output (the count may then stand in the channel
// alone), and the channel's acknowledgement.
//
// Counting the queue is what keeps memory bounded when the pump lags behind the reader (a loaded machine, more
// busy sessions than workers): the channel's count alone stays low while the queue grows without end.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/runtime/queue.hpp"
#include "core/session/event.hpp"
#include "core/session/flow.hpp"

namespace hal::session {

class OutputGate {
 public:
  // `flow` may be null: the reader never pauses then. `wake` is called from any thread, once per registered
  // wake-up; it must neither block nor touch the queue.
  OutputGate(rt::Sender<SessionEvent> events, FlowPtr flow, std::function<void()> wake,
             std::uint64_t limit = kOutputWindow)
      : events_(std::move(events)), flow_(std::move(flow)), state_(std::make_shared<State>()), limit_(limit) {
    state_->wake = std::move(wake);
    events_.set_on_take([s = state_](const SessionEvent& event) {
      const auto* out = std::get_if<Output>(&event.value);
      if (out == nullptr) return;
      const std::uint64_t n = out->bytes.size();
      if (s->queued.fetch_sub(n) == n && s->waiting_take.exchange(false)) s->wake();
    });
  }
  OutputGate(OutputGate&&) noexcept = default;
  OutputGate& operator=(OutputGate&&) noexcept = default;
  OutputGate(const OutputGate&) = delete;
  OutputGate& operator=(const OutputGate&) = delete;
  ~OutputGate() {
    if (events_) events_.set_on_take(nullptr);
  }

  // Queues output for the pump; false when the receiving side is gone.
  bool send_output(std::string bytes) {
    const std::uint64_t n = bytes.size();
    state_->queued.fetch_add(n);
    if (events_.send(SessionEvent{Output{std::move(bytes)}})) return true;
    state_->queued.fetch_sub(n);
    return false;
  }

  // Any other event, uncounted; false when the receiving side is gone.
  bool send(SessionEvent event) const { return events_.send(std::move(event)); }

  // The session's output held between the reader and the page now: queued for the pump, or sent and not yet
  // acknowledged.
  [[nodiscard]] std::uint64_t held() const { return state_->queued.load() + (flow_ ? flow_->undelivered() : 0); }

  // Whether the reader must stop reading now, without registering a wake-up.
  [[nodiscard]] bool full() const {
    if (!flow_ || flow_->closed()) return false;
    return held() >= limit_;
  }

  // Whether the reader must stop reading now. When it must, one wake-up is registered: with the pump while
  // output is still queued, else with the flow (once per pause), which calls `wake` when the count falls
  // below the window or the channel goes.
  bool paused() {
    if (!full()) return false;
    if (state_->queued.load() != 0) {
      state_->waiting_take.store(true);
      // The pump may have taken the last of it before the flag was up: then nobody wakes us, so look again.
      if (state_->queued.load() != 0 || !state_->waiting_take.exchange(false)) return true;
      if (flow_->undelivered() < limit_) return false;
    }
    if (!state_->waiting_flow.exchange(true)) {
      flow_->wait_below(limit_, [s = state_] {
        s->waiting_flow.store(false);
        s->wake();
      });
    }
    return true;
  }

 private:
  struct State {
    std::atomic<std::uint64_t> queued{0};  // output sent to the pump and not taken by it yet
    std::atomic<bool> waiting_flow{false};
    std::atomic<bool> waiting_take{false};
    std::function<void()> wake;
  };
  rt::Sender<SessionEvent> events_;
  FlowPtr flow_;
  std::shared_ptr<State> state_;
  std::uint64_t limit_;
};

}  // namespace hal::session
