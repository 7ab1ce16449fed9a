/*
 * Runs an open serial port with two threads that share one SerialShared. The reader passes what
 * the port delivers through the ReaderGate as output events, and the writer takes data and breaks
 * from one queue, so a break keeps its place between the writes around it. SerialSession itself
 * holds just the queue's sender and a share of that state. Closing raises the stop flag, signals
 * the eventfd that both threads poll, and then lets go of the queue. The closed event comes from
 * the reader; the writer pushes none.
 */
#include "core/serial/session.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/runtime/thread.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/session/reader_gate.hpp"
#include "platform/serial/serial_port.hpp"

namespace hal::serial {

struct SerialShared {
  serialport::Port port;
  UniqueFd stop_fd;  // written once at the session's end, never read: stays readable
  std::atomic<bool> stop{false};

  explicit SerialShared(serialport::Port p) : port(std::move(p)) {}
  // The exchange lets one call through, so repeated ends write the eventfd once. The flag goes up
  // before the write, so a thread woken by the eventfd already finds it set.
  void end() {
    if (!stop.exchange(true)) (void)::eventfd_write(stop_fd.get(), 1);
  }
};

namespace {

using session::SessionEvent;
using namespace std::chrono_literals;
constexpr std::size_t kReadSize = 4096;
// Also limits the writer's poll. Both threads look at the stop flag again after a timeout.
constexpr int kReadWaitMs = 100;

std::vector<Part> lost_parts(const std::string& port, Error cause) {
  return error_parts(UserError("serial.lost").with_param("port", port).with_source(std::move(cause)));
}

// `parts` stays empty when the session was stopped, which makes the closed event a clean end;
// lost_parts fills it for a hang-up or an error.
void reader_thread(std::shared_ptr<SerialShared> s, std::string port, session::ReaderGate gate) {
  std::vector<char> buf(kReadSize);
  std::vector<Part> parts;
  const int fd = s->port.fd();
  for (;;) {
    if (s->stop.load()) break;
    // Asked before every poll, because a true answer also registers the wake-up that later makes
    // gate.fd() readable.
    const bool paused = gate.paused();
    pollfd fds[3] = {
        {fd, static_cast<short>(paused ? 0 : POLLIN), 0}, {s->stop_fd.get(), POLLIN, 0}, {gate.fd(), POLLIN, 0}};
    const int r = ::poll(fds, 3, kReadWaitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      parts = lost_parts(port, Error::os(errno));
      break;
    }
    if (r == 0) continue;
    // Left undrained, the eventfd would stay readable and each later poll would return at once.
    if (fds[2].revents != 0) gate.drain();
    if ((fds[1].revents & POLLIN) != 0) break;
    const short rev = fds[0].revents;
    // Just the gate woke the thread: the next turn asks paused() again and polls for input if
    // there is room.
    if (rev == 0) continue;
    // Data first (a hang-up may follow the device's last output), then the hang-up.
    bool lost = false;
    // After a hang-up this reads until nothing is left, even if the gate was paused. With 10000
    // bytes remaining and full reads, that is 4096, 4096 and 1808, then the end.
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        // False means nobody receives events any more, so a closed event would reach no one
        // either.
        if (!gate.send_output(std::string(buf.data(), static_cast<std::size_t>(n)))) return;
        if ((rev & (POLLHUP | POLLERR)) == 0) break;  // one read per turn while the line is up
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN with the line up matches neither branch and leads back to poll. With POLLHUP or
      // POLLERR set it means the last output has been read, and the next branch ends the session.
      if (n < 0 && errno != EAGAIN) {
        parts = lost_parts(port, Error::os(errno));
        lost = true;
      } else if (n == 0 || (rev & (POLLHUP | POLLERR)) != 0) {
        // A hung-up tty reads 0 bytes at once, forever: that is the end, not an empty read.
        parts = lost_parts(port, Error::message("the port hung up"));
        lost = true;
      }
      break;
    }
    if (lost) break;
  }
  (void)gate.send(SessionEvent{session::Closed{std::move(parts)}});
}

// Waits for room to write; false when the session ends or the port fails.
bool wait_writable(const SerialShared& s) {
  pollfd fds[2] = {{s.port.fd(), POLLOUT, 0}, {s.stop_fd.get(), POLLIN, 0}};
  const int r = ::poll(fds, 2, kReadWaitMs);
  // An interrupted poll returns true, as does a timeout, whose revents are all 0: the caller then
  // checks the stop flag and simply tries the write again.
  if (r < 0) return errno == EINTR;
  if ((fds[1].revents & POLLIN) != 0) return false;
  return (fds[0].revents & (POLLERR | POLLNVAL)) == 0;
}

void writer_thread(std::shared_ptr<SerialShared> s, rt::Receiver<SerialWrite> queue) {
  const int fd = s->port.fd();
  while (auto msg = queue.recv_blocking()) {
    if (auto* data = std::get_if<SerialData>(&*msg)) {
      std::size_t done = 0;
      while (done < data->bytes.size()) {
        // Checked before each write, so a close drops the rest of this chunk and whatever is still
        // queued.
        if (s->stop.load()) return;
        // A write may take part of the chunk: if 6 of 10 bytes go out, `done` is 6 and the next
        // call offers the remaining 4.
        const ssize_t n = ::write(fd, data->bytes.data() + done, data->bytes.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) return;
        if (!wait_writable(*s)) return;
      }
      continue;
    }
    // A break: what was written goes out first.
    for (;;) {
      // Looking every 10 ms keeps the stop flag in view while a slow line empties: 4096 bytes at
      // 9600 baud and 10 bits per byte take over 4 seconds. A failed query counts as empty.
      if (s->stop.load()) return;
      auto queued = serialport::output_queued(fd);
      if (!queued || *queued <= 0) break;
      std::this_thread::sleep_for(10ms);
    }
    if (serialport::set_break(fd, true)) return;
    // A close does not cut this hold short; the writer keeps its share of the port until the break
    // is switched off.
    std::this_thread::sleep_for(300ms);
    if (serialport::set_break(fd, false)) return;
  }
}

// Parity and flow values without a case of their own become none. The numbers are copied
// unchecked, as open_serial_port has already tested their ranges.
serialport::Settings settings_of(const model::SerialOptions& o) {
  serialport::Settings s;
  s.baud = o.baudRate;
  s.data_bits = o.dataBits;
  s.stop_bits = o.stopBits;
  s.parity = o.parity == model::Parity::Odd    ? serialport::Settings::Parity::odd
             : o.parity == model::Parity::Even ? serialport::Settings::Parity::even
                                               : serialport::Settings::Parity::none;
  s.flow = o.flowControl == model::FlowControl::Software   ? serialport::Settings::Flow::software
           : o.flowControl == model::FlowControl::Hardware ? serialport::Settings::Flow::hardware
                                                           : serialport::Settings::Flow::none;
  return s;
}

}  // namespace

SerialSession::SerialSession(rt::Sender<SerialWrite> writer, std::shared_ptr<SerialShared> shared)
    : writer_(std::move(writer)), shared_(std::move(shared)) {}

SerialSession& SerialSession::operator=(SerialSession&& o) noexcept {
  if (this != &o) {
    // Ends the session held so far; otherwise its threads would keep running on their own shares.
    // The moved-from object is left without shared state, so its own close() does nothing.
    close();
    writer_ = std::move(o.writer_);
    shared_ = std::move(o.shared_);
  }
  return *this;
}

SerialSession::~SerialSession() { close(); }

void SerialSession::write(std::string bytes) const {
  // Bytes given to a closed or moved-from session are dropped silently.
  if (shared_) (void)writer_.send(SerialWrite{SerialData{std::move(bytes)}});
}

void SerialSession::send_break() const {
  if (shared_) (void)writer_.send(SerialWrite{SerialBreak{}});
}

void SerialSession::close() {
  if (!shared_) return;
  shared_->end();
  // Dropping the sender ends a writer that waits in recv_blocking, where the stop eventfd cannot
  // wake it. The reset below makes a second close() return early.
  writer_ = rt::Sender<SerialWrite>();
  shared_.reset();
}

std::expected<SerialSession, Error> open_serial_port(const std::string& port, const model::SerialOptions& options,
                                                     rt::Sender<session::SessionEvent> events, session::FlowPtr flow) {
  if (options.baudRate == 0 || options.dataBits < 5 || options.dataBits > 8 || options.stopBits < 1 ||
      options.stopBits > 2) {
    return std::unexpected(Error(UserError("serial.badOptions")));
  }
  auto opened = serialport::open(port, settings_of(options));
  if (!opened) {
    Error cause = opened.error().not_terminal ? Error::message("not a serial port") : Error::os(opened.error().error);
    return std::unexpected(Error(UserError("serial.open").with_param("port", port).with_source(std::move(cause))));
  }
  auto shared = std::make_shared<SerialShared>(std::move(*opened));
  shared->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->stop_fd.valid()) return std::unexpected(Error::os(errno));

  session::ReaderGate gate(std::move(events), std::move(flow));
  // Each thread captures its own copy of `shared`, so the port outlives this call and the session
  // object for as long as a thread still uses it.
  if (auto started = rt::spawn_thread("serial-read",
                                      [shared, port, g = std::move(gate)]() mutable {
                                        reader_thread(std::move(shared), std::move(port), std::move(g));
                                      });
      !started) {
    return std::unexpected(std::move(started.error()));
  }
  auto [tx, rx] = rt::unbounded<SerialWrite>();
  if (auto started = rt::spawn_thread(
          "serial-write", [shared, r = std::move(rx)]() mutable { writer_thread(std::move(shared), std::move(r)); });
      !started) {
    // The reader is running: it stops at once and its closed event goes nowhere the tab sees (the open fails).
    shared->end();
    return std::unexpected(std::move(started.error()));
  }
  return SerialSession(std::move(tx), std::move(shared));
}

}  // namespace hal::serial
