/*
 * Turns the platform's port records into described entries in natural order. Listing fetches the
 * records, port_entries maps and sorts them, and the comparison works on the prefix and number
 * that port_sort_key splits from each name.
 */
#include "core/serial/ports.hpp"

#include <algorithm>

namespace hal::serial {

std::pair<std::string_view, std::uint32_t> port_sort_key(std::string_view name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  std::uint64_t number = 0;
  bool fits = true;
  for (std::size_t i = start; i < name.size(); ++i) {
    number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
    // Checked after each digit, so the 64-bit number cannot wrap however long the run is. With
    // 4294967296 the number becomes 0, while the prefix still ends before the digits.
    if (number > 0xFFFFFFFFull) {
      fits = false;
      break;
    }
  }
  return {name.substr(0, start), fits ? static_cast<std::uint32_t>(number) : 0};
}

bool compare_port_names(std::string_view a, std::string_view b) {
  const auto ka = port_sort_key(a);
  const auto kb = port_sort_key(b);
  // std::string_view compares as char_traits<char>, which orders bytes as unsigned char.
  if (const int c = ka.first.compare(kb.first); c != 0) return c < 0;
  // ttyS2 and ttyS10 share the prefix ttyS, so 2 against 10 decides. ttyS1 and ttyS01 have equal
  // keys and neither sorts first; the stable sort then keeps them in record order.
  return ka.second < kb.second;
}

std::vector<model::SerialPortEntry> port_entries(const std::vector<serialport::PortRecord>& records) {
  std::vector<model::SerialPortEntry> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    model::SerialPortEntry e{r.node, std::nullopt};
    switch (r.kind) {
      case serialport::PortRecord::Kind::usb: e.description = r.product ? r.product : r.manufacturer; break;
      case serialport::PortRecord::Kind::bluetooth: e.description = "Bluetooth"; break;
      default: break;
    }
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return compare_port_names(x.name, y.name); });
  return out;
}

std::vector<model::SerialPortEntry> list_serial_ports() {
  auto records = serialport::list_ports();
  if (!records) return {};
  return port_entries(*records);
}

}  // namespace hal::serial
