#pragma once
// The serial ports for the port field of a serial connection, described and in natural order (ttyS2 before
// ttyS10).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/session_records.hpp"
#include "platform/serial/port_list.hpp"

namespace hal::serial {

// (the name without its trailing ASCII digits, those digits as a number; 0 when none or above 2^32-1).
[[nodiscard]] std::pair<std::string_view, std::uint32_t> port_sort_key(std::string_view name);
// True when a sorts before b: prefixes bytewise (a leading part first), then the numbers.
[[nodiscard]] bool compare_port_names(std::string_view a, std::string_view b);

// The entries of the records, described and stably sorted.
[[nodiscard]] std::vector<model::SerialPortEntry> port_entries(const std::vector<serialport::PortRecord>& records);

// The machine's ports; an empty list when they cannot be listed.
[[nodiscard]] std::vector<model::SerialPortEntry> list_serial_ports();

}  // namespace hal::serial
