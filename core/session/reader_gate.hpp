#pragma once
// Output flow for a session whose reader is a thread waiting in poll: while the channel holds kOutputWindow or
// more undelivered bytes the reader leaves its descriptor unread, and the channel's acknowledgement wakes it
// through an eventfd that it polls beside its descriptor.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "core/runtime/unique_fd.hpp"
#include "core/session/flow.hpp"

namespace hal::session {

class ReaderGate {
 public:
  // `flow` may be null: the reader never pauses then. An eventfd that cannot be made leaves the gate open.
  explicit ReaderGate(FlowPtr flow)
      : flow_(std::move(flow)), state_(std::make_shared<State>()) {
    state_->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  // The descriptor to poll for POLLIN beside the reader's own.
  [[nodiscard]] int fd() const { return state_->fd.get(); }

  // Whether the reader must leave its descriptor unread now. When it must, a wake-up is registered with the
  // flow (once per pause), which writes fd() when the count falls below the window or the channel goes.
  bool paused() {
    if (!flow_ || !state_->fd.valid()) return false;
    if (flow_->closed() || flow_->undelivered() < kOutputWindow) return false;
    if (!state_->waiting.exchange(true)) {
      flow_->wait_below(kOutputWindow, [s = state_] {
        s->waiting.store(false);
        const eventfd_t one = 1;
        (void)::eventfd_write(s->fd.get(), one);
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
    std::atomic<bool> waiting{false};
  };
  FlowPtr flow_;
  std::shared_ptr<State> state_;
};

}  // namespace hal::session
