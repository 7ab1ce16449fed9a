#pragma once
// The protocol options every saved connection carries: remote-desktop size and domain, serial line settings
// and the port forwards of an SSH connection.

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/mapping.hpp"

namespace hal::model {

enum class Parity { None, Odd, Even };
enum class FlowControl { None, Software, Hardware };
enum class TunnelKind { Local, Remote, Dynamic };

// Default: 1280 by 800, no domain.
struct RdpOptions {
  std::uint16_t width = 1280;
  std::uint16_t height = 800;
  std::optional<std::string> domain;
  friend bool operator==(const RdpOptions&, const RdpOptions&) = default;
};

// Default: 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control.
struct SerialOptions {
  std::uint32_t baudRate = 9600;
  std::uint8_t dataBits = 8;
  Parity parity = Parity::None;
  std::uint8_t stopBits = 1;
  FlowControl flowControl = FlowControl::None;
  friend bool operator==(const SerialOptions&, const SerialOptions&) = default;
};

// One port forward. "local" and "dynamic" listen on this machine, "remote" on the SSH server; a dynamic tunnel
// is a SOCKS5 proxy and uses no destination.
struct Tunnel {
  TunnelKind kind = TunnelKind::Local;
  std::uint16_t listenPort = 0;
  std::string destHost;
  std::uint16_t destPort = 0;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

}  // namespace hal::model

template <>
struct hal::json::EnumNames<hal::model::Parity> {
  static constexpr std::array<std::string_view, 3> names{"none", "odd", "even"};
};
template <>
struct hal::json::EnumNames<hal::model::FlowControl> {
  static constexpr std::array<std::string_view, 3> names{"none", "software", "hardware"};
};
template <>
struct hal::json::EnumNames<hal::model::TunnelKind> {
  static constexpr std::array<std::string_view, 3> names{"local", "remote", "dynamic"};
};

template <>
struct hal::json::Record<hal::model::RdpOptions> {
  using T = hal::model::RdpOptions;
  static constexpr std::string_view name = "RdpOptions";
  static constexpr auto fields = std::tuple{
      field("width", &T::width),
      field("height", &T::height),
      field("domain", &T::domain),
  };
};

template <>
struct hal::json::Record<hal::model::SerialOptions> {
  using T = hal::model::SerialOptions;
  static constexpr std::string_view name = "SerialOptions";
  static constexpr auto fields = std::tuple{
      field("baudRate", &T::baudRate), field("dataBits", &T::dataBits),       field("parity", &T::parity),
      field("stopBits", &T::stopBits), field("flowControl", &T::flowControl),
  };
};

template <>
struct hal::json::Record<hal::model::Tunnel> {
  using T = hal::model::Tunnel;
  static constexpr std::string_view name = "Tunnel";
  static constexpr auto fields = std::tuple{
      field("kind", &T::kind),
      field("listenPort", &T::listenPort),
      field("destHost", &T::destHost, [] { return std::string(); }),
      field("destPort", &T::destPort, [] { return std::uint16_t{0}; }),
  };
};
