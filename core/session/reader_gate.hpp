#pragma once
// Output flow for a session whose reader is a thread waiting in poll. The reader's output counts as
// undelivered from the moment it is queued for the session's pump until the page acknowledges it: while the
// queue and the channel together hold kOutputWindow or more bytes the reader leaves its descriptor unread. Two
// wake-ups end a pause, both through an eventfd that the reader polls beside its descriptor: the pump taking
// the last queued output (the count may then stand in the channel alone), and the channel's acknowledgement.
//
// Counting the queue is what keeps memory bounded when the pump lags behind the reader (a loaded machine): the
// channel's count alone stays low while the queue grows without end.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/runtime/queue.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/session/event.hpp"
#include "core/session/flow.hpp"

namespace hal::session {

class ReaderGate {
 public:
  // `flow` may be null: the reader never pauses then. An eventfd that cannot be made leaves the gate open.
  ReaderGate(rt::Sender<SessionEvent> events, FlowPtr flow)
      : events_(std::move(events)), flow_(std::move(flow)), state_(std::make_shared<State>()) {
    state_->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    events_.set_on_take([s = state_](const SessionEvent& event) {
      const auto* out = std::get_if<Output>(&event.value);
      if (out == nullptr) return;
      const std::uint64_t n = out->bytes.size();
      if (s->queued.fetch_sub(n) == n && s->waiting_take.exchange(false)) s->ring();
    });
  }
  ReaderGate(ReaderGate&&) noexcept = default;
  ReaderGate& operator=(ReaderGate&&) noexcept = default;
  ReaderGate(const ReaderGate&) = delete;
  ReaderGate& operator=(const ReaderGate&) = delete;
  ~ReaderGate() {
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

  // The descriptor to poll for POLLIN beside the reader's own.
  [[nodiscard]] int fd() const { return state_->fd.get(); }

  // Whether the reader must leave its descriptor unread now. When it must, one wake-up is registered: with
  // the pump while output is still queued, else with the flow (once per pause), which writes fd() when the
  // count falls below the window or the channel goes.
  bool paused() {
    if (!flow_ || !state_->fd.valid()) return false;
    if (flow_->closed()) return false;
    if (state_->queued.load() + flow_->undelivered() < kOutputWindow) return false;
    if (state_->queued.load() != 0) {
      state_->waiting_take.store(true);
      // The pump may have taken the last of it before the flag was up: then nobody rings, so look again.
      if (state_->queued.load() != 0 || !state_->waiting_take.exchange(false)) return true;
      if (flow_->undelivered() < kOutputWindow) return false;
    }
    if (!state_->waiting_flow.exchange(true)) {
      flow_->wait_below(kOutputWindow, [s = state_] {
        s->waiting_flow.store(false);
        s->ring();
      });
    }
    return true;
  }

  // Clears a wake-up that poll reported.
  void drain() const {
    eventfd_t v = 0;
    (void)::eventfd_read(state_->fd.get(), &v);
  }

 private:
  struct State {
    UniqueFd fd;
    std::atomic<std::uint64_t> queued{0};  // output sent to the pump and not taken by it yet
    std::atomic<bool> waiting_flow{false};
    std::atomic<bool> waiting_take{false};
    void ring() const {
      const eventfd_t one = 1;
      (void)::eventfd_write(fd.get(), one);
    }
  };
  rt::Sender<SessionEvent> events_;
  FlowPtr flow_;
  std::shared_ptr<State> state_;
};

}  // namespace hal::session
