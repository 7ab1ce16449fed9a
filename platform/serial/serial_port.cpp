/*
 * Opens a serial device, claims it and puts its line into raw mode with the requested settings.
 * The claims come before any change to the line, so a port in use by another holder of the lock is
 * left as it was. Once TIOCEXCL is set, a Port owns the descriptor, and its destructor clears the
 * mark on every later error return.
 */
#include "platform/serial/serial_port.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace hal::serialport {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// 8 and any value outside 5 to 7 give CS8; nothing is rejected.
tcflag_t size_bits(std::uint8_t bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

}  // namespace

Port::~Port() {
  if (fd_.valid()) (void)::ioctl(fd_.get(), TIOCNXCL);
}

std::expected<Port, OpenError> open(const std::string& path, const Settings& options) {
  // O_NOCTTY keeps the port from becoming this process's controlling terminal, and O_NONBLOCK
  // keeps open from waiting for a carrier.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(OpenError{last_error()});
  termios tio{};
  if (::isatty(fd.get()) == 0 || ::tcgetattr(fd.get(), &tio) != 0) {
    return std::unexpected(OpenError{{}, true});
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A lock conflict is reported as EBUSY, the same code an open refused by TIOCEXCL gives.
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    return std::unexpected(OpenError{{e, std::system_category()}});
  }
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return std::unexpected(OpenError{last_error()});
  Port port(std::move(fd));

  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= size_bits(options.data_bits);
  if (options.parity != Settings::Parity::none) tio.c_cflag |= PARENB;
  if (options.parity == Settings::Parity::odd) tio.c_cflag |= PARODD;
  if (options.stop_bits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (options.flow == Settings::Flow::software) tio.c_iflag |= IXON | IXOFF;
  if (options.flow == Settings::Flow::hardware) tio.c_cflag |= CRTSCTS;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(port.fd(), TCSANOW, &tio) != 0) return std::unexpected(OpenError{last_error()});
  // The speed goes last: tio still holds the old one, so a later tcsetattr with it would undo
  // this.
  if (auto ec = set_speed(port.fd(), options.baud)) return std::unexpected(OpenError{ec});
  return port;
}

std::error_code set_break(int fd, bool on) {
  if (::ioctl(fd, on ? TIOCSBRK : TIOCCBRK) != 0) return last_error();
  return {};
}

std::expected<int, std::error_code> output_queued(int fd) {
  int n = 0;
  if (::ioctl(fd, TIOCOUTQ, &n) != 0) return std::unexpected(last_error());
  return n;
}

}  // namespace hal::serialport
