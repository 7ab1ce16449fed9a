#pragma once
// One open serial port and its two threads:
//   "serial-read"  polls the port (up to 100 ms; while the channel's window is full the port stays in the poll
//                  set with no events, so a hang-up is still seen), the session's stop eventfd and the flow's
//                  wake-up; pushes each read (at most 4096 bytes) as an output event; ends with closed [] once
//                  the session is closed, or closed ["serial.lost" {port}, text] when the port hangs up or a
//                  read fails;
//   "serial-write" writes each queued chunk whole, waiting in poll for room or the session's end (a write that
//                  would block, times out or is interrupted is retried); before a break it waits until the
//                  driver's output queue is empty, then holds the break for 300 ms.
// Both share the port; it closes (its exclusive mark cleared first) when the last lets go.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "core/model/error.hpp"
#include "core/model/options.hpp"
#include "core/runtime/queue.hpp"
#include "core/session/event.hpp"
#include "core/session/flow.hpp"
#include "core/session/session.hpp"

namespace hal::serial {

struct SerialData {
  std::string bytes;
};
struct SerialBreak {};
using SerialWrite = std::variant<SerialData, SerialBreak>;

struct SerialShared;

class SerialSession final : public session::Session {
 public:
  static constexpr session::SessionKind kKind = session::SessionKind::serial;
  SerialSession(rt::Sender<SerialWrite> writer, std::shared_ptr<SerialShared> shared);
  SerialSession(SerialSession&&) noexcept = default;
  SerialSession& operator=(SerialSession&& o) noexcept;
  ~SerialSession() override;

  [[nodiscard]] session::SessionKind kind() const override { return kKind; }
  void write(std::string bytes) const override;
  // A serial port has no size.
  void resize(std::uint32_t, std::uint32_t) const override {}
  void send_break() const;
  // Ends the session: the reader pushes closed [] within about one read timeout.
  void close() override;

 private:
  rt::Sender<SerialWrite> writer_;
  std::shared_ptr<SerialShared> shared_;
};

// Opens `port` with `options`; events go to `events`, `flow` (may be null) pauses the reader. Failures:
// "serial.badOptions" (baud 0, data bits not 5-8, stop bits not 1-2), "serial.open" {port} with the system's
// text (or "not a serial port"), the system's error when a thread cannot start; nothing is pushed then.
[[nodiscard]] std::expected<SerialSession, Error> open_serial_port(const std::string& port,
                                                                   const model::SerialOptions& options,
                                                                   rt::Sender<session::SessionEvent> events,
                                                                   session::FlowPtr flow);

}  // namespace hal::serial
