#pragma once
// Serial ports as terminal devices: opening one for this process alone with the line settings of a serial
// connection, reading with a short wait, writing past flow control, and the break state.
//
// The port is held exclusively twice over: TIOCEXCL (other opens fail with EBUSY, except for root) and an
// exclusive flock (which also holds against root). On a pty the exclusive mark outlives the descriptor, so it
// is cleared before the last descriptor closes.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "core/runtime/unique_fd.hpp"

namespace hal::serialport {

// An open port; the exclusive mark is cleared and the descriptor closed when it is dropped.
class Port {
 public:
  explicit Port(UniqueFd fd) : fd_(std::move(fd)) {}
  ~Port();
  Port(Port&&) = default;
  Port& operator=(Port&&) = default;
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct Settings {
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;  // 5 to 8
  enum class Parity { none, odd, even } parity = Parity::none;
  std::uint8_t stop_bits = 1;  // 1 or 2
  enum class Flow { none, software, hardware } flow = Flow::none;
};

struct OpenError {
  std::error_code error;   // the system's error, unless not_terminal
  bool not_terminal = false;  // the path is no terminal device
};

// Opens `path` (non-blocking) and sets the line.
[[nodiscard]] std::expected<Port, OpenError> open(const std::string& path, const Settings& settings);

// Any baud rate, through TCSETS2 with BOTHER; input and output speed alike.
[[nodiscard]] std::error_code set_speed(int fd, std::uint32_t baud);

// The line as the driver holds it (TCGETS2).
struct LineSettings {
  std::uint32_t ispeed = 0, ospeed = 0;
  std::uint8_t data_bits = 8;
  bool parity = false, odd = false, two_stop = false, rtscts = false, ixon = false, ixoff = false;
};
[[nodiscard]] std::expected<LineSettings, std::error_code> read_line(int fd);

// Holds the line in the break state (true) or clears it.
[[nodiscard]] std::error_code set_break(int fd, bool on);
// Bytes still in the driver's output queue, or an error.
[[nodiscard]] std::expected<int, std::error_code> output_queued(int fd);

}  // namespace hal::serialport
