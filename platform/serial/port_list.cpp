/*
 * Lists serial ports by scanning udev's tty subsystem and dropping the entries that have no
 * hardware behind them. For each device left, kind_of walks up the parent chain to find the bus,
 * and USB devices also get their descriptive texts from the ancestor that stands for the whole
 * device. A device that cannot be read is skipped, while a failure of udev itself ends the listing
 * with a text.
 */
#include "platform/serial/port_list.hpp"

#include <libudev.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace hal::serialport {
namespace {

// One deleter serves the three reference-counted udev types through overloads. Parent devices are
// borrowed from their child and must stay raw pointers.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using Ptr = std::unique_ptr<T, UdevDeleter>;

std::optional<std::string> attribute(udev_device* d, const char* name) {
  const char* v = udev_device_get_sysattr_value(d, name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The nearest known bus wins. A USB adapter's chain meets "usb-serial" or "usb" before the "pci"
// of its host controller, so it counts as usb. An rfcomm port is told by name, since it may have
// no parent to walk.
PortRecord::Kind kind_of(udev_device* parent, const std::string& sysname) {
  if (sysname.starts_with("rfcomm")) return PortRecord::Kind::bluetooth;
  for (udev_device* d = parent; d != nullptr; d = udev_device_get_parent(d)) {
    const char* sub = udev_device_get_subsystem(d);
    if (sub == nullptr) continue;
    std::string_view s(sub);
    if (s == "usb" || s == "usb-serial") return PortRecord::Kind::usb;
    if (s == "pci") return PortRecord::Kind::pci;
    if (s == "bluetooth") return PortRecord::Kind::bluetooth;
  }
  return PortRecord::Kind::unknown;
}

}  // namespace

std::expected<std::vector<PortRecord>, std::string> list_ports() {
  Ptr<udev> u(udev_new());
  if (!u) return std::unexpected(std::string("udev is not available"));
  Ptr<udev_enumerate> e(udev_enumerate_new(u.get()));
  if (!e) return std::unexpected(std::string("udev enumeration failed"));
  if (udev_enumerate_add_match_subsystem(e.get(), "tty") < 0 || udev_enumerate_scan_devices(e.get()) < 0) {
    return std::unexpected(std::string("the tty devices cannot be listed"));
  }
  std::vector<PortRecord> out;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
    Ptr<udev_device> dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    // A device can be unplugged between the scan and this lookup.
    if (!dev) continue;
    const char* sysname_c = udev_device_get_sysname(dev.get());
    const char* node = udev_device_get_devnode(dev.get());
    if (sysname_c == nullptr || node == nullptr) continue;
    const std::string sysname(sysname_c);
    udev_device* parent = udev_device_get_parent(dev.get());  // the `device` link; owned by dev
    const bool rfcomm = sysname.starts_with("rfcomm");
    // Virtual consoles and the like have no parent device.
    if (parent == nullptr && !rfcomm) continue;
    // Serial-core ports are listed for every possible UART; type 0 means no UART is there.
    if (auto type = attribute(dev.get(), "type"); type && *type == "0") continue;
    PortRecord r;
    r.node = node;
    r.kind = kind_of(parent, sysname);
    if (r.kind == PortRecord::Kind::usb && parent != nullptr) {
      // The parent is usually just an interface of the USB device; the product and manufacturer
      // attributes sit higher up, on the usb_device.
      if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(parent, "usb", "usb_device")) {
        r.product = attribute(usb, "product");
        r.manufacturer = attribute(usb, "manufacturer");
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace hal::serialport
