#pragma once
// The machine's serial ports as the kernel's tty subsystem shows them (libudev over sysfs; no udev daemon is
// needed): devices with a `device` link, except serial-core ports without a UART (`type` 0), and rfcomm ports.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace hal::serialport {

struct PortRecord {
  enum class Kind { usb, pci, bluetooth, unknown };
  std::string node;  // "/dev/ttyUSB0"
  Kind kind = Kind::unknown;
  std::optional<std::string> product, manufacturer;  // USB only
};

// The ports in the enumeration's order, or the failure's text.
[[nodiscard]] std::expected<std::vector<PortRecord>, std::string> list_ports();

}  // namespace hal::serialport
