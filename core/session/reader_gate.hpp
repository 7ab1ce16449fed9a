#pragma once
// Output flow for a session whose reader is a thread waiting in poll: the bound of OutputGate, whose wake-ups
// write an eventfd that the reader polls beside its descriptor.

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "core/runtime/unique_fd.hpp"
#include "core/session/output_gate.hpp"

namespace hal::session {

class ReaderGate {
 public:
  // `flow` may be null: the reader never pauses then. An eventfd that cannot be made leaves the gate open.
  ReaderGate(rt::Sender<SessionEvent> events, FlowPtr flow)
      : fd_(std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))),
        gate_(std::move(events), fd_->valid() ? std::move(flow) : nullptr, [fd = fd_] {
          const eventfd_t one = 1;
          (void)::eventfd_write(fd->get(), one);
        }) {}

  // Queues output for the pump; false when the receiving side is gone.
  bool send_output(std::string bytes) { return gate_.send_output(std::move(bytes)); }

  // Any other event, uncounted; false when the receiving side is gone.
  bool send(SessionEvent event) const { return gate_.send(std::move(event)); }

  // The descriptor to poll for POLLIN beside the reader's own.
  [[nodiscard]] int fd() const { return fd_->get(); }

  // Whether the reader must leave its descriptor unread now; when it must, fd() is written once the reader may
  // look again (OutputGate::paused).
  bool paused() { return gate_.paused(); }

  // Clears a wake-up that poll reported.
  void drain() const {
    eventfd_t v = 0;
    (void)::eventfd_read(fd_->get(), &v);
  }

 private:
  std::shared_ptr<UniqueFd> fd_;
  OutputGate gate_;
};

}  // namespace hal::session
