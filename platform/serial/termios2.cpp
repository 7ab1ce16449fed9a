// TCSETS2 and TCGETS2 (any baud rate through BOTHER). <asm/termbits.h> clashes with <termios.h>, so this file
// includes only the kernel's header.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <expected>
#include <system_error>

#include "platform/serial/serial_port.hpp"

namespace hal::serialport {

// Reads the current settings and changes only the speed, so the framing and flow control that open
// has just set survive.
std::error_code set_speed(int fd, std::uint32_t baud) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return {errno, std::system_category()};
  // The speed code sits twice in c_cflag, for output and, shifted by IBSHIFT, for input. With
  // BOTHER in both places the driver takes the plain numbers below, such as 250000, which has no B
  // constant.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &t) != 0) return {errno, std::system_category()};
  return {};
}

std::expected<LineSettings, std::error_code> read_line(int fd) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  LineSettings s;
  s.ispeed = t.c_ispeed;
  s.ospeed = t.c_ospeed;
  // CSIZE is a field of several bits and CS5 is zero, so the masked value is compared whole.
  switch (t.c_cflag & CSIZE) {
    case CS5: s.data_bits = 5; break;
    case CS6: s.data_bits = 6; break;
    case CS7: s.data_bits = 7; break;
    default: s.data_bits = 8; break;
  }
  s.parity = (t.c_cflag & PARENB) != 0;
  s.odd = (t.c_cflag & PARODD) != 0;
  s.two_stop = (t.c_cflag & CSTOPB) != 0;
  s.rtscts = (t.c_cflag & CRTSCTS) != 0;
  s.ixon = (t.c_iflag & IXON) != 0;
  s.ixoff = (t.c_iflag & IXOFF) != 0;
  return s;
}

}  // namespace hal::serialport
