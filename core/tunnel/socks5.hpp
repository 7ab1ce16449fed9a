#pragma once
// The SOCKS5 exchange of a dynamic tunnel's connection (RFC 1928): the no-authentication method only, the
// CONNECT command only, IPv4, domain-name and IPv6 addresses. The exchange asks the stream for exact counts
// and never more than the request holds: data that the client sends right after its request is the stream's
// to keep for the copy (the socket's stream reads ahead and hands such bytes on to the channel). The exchange
// is written over a small stream interface, so the same code serves sockets, tests and the fuzzer.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/model/error.hpp"
#include "core/runtime/runtime.hpp"

namespace hal::tunnel {

class SocksStream {
 public:
  SocksStream() = default;
  SocksStream(const SocksStream&) = delete;
  SocksStream& operator=(const SocksStream&) = delete;
  virtual ~SocksStream() = default;
  // Fills `out` whole; an early end of data is an error.
  virtual rt::Task<std::expected<void, Error>> read_exact(std::span<std::uint8_t> out) = 0;
  virtual rt::Task<std::expected<void, Error>> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// Why an exchange failed.
struct SocksError {
  enum class Kind { Io, BadVersion, NoAcceptableMethod, UnsupportedCommand, UnsupportedAddressType, BadDomain };
  Kind kind = Kind::Io;
  std::uint8_t byte = 0;  // the version, command or address-type byte
  std::string io;         // the I/O error's text (Io)

  // "not SOCKS5 (version byte 4)", "client requires authentication", ...
  [[nodiscard]] std::string display() const;
  // The variant's name, with the carried value in parentheses: "BadVersion(4)".
  [[nodiscard]] std::string debug() const;
};

struct SocksTarget {
  std::string host;  // as sent: an IPv4 dotted text, a domain name, or a compressed IPv6 text (no brackets)
  std::uint16_t port = 0;
  friend bool operator==(const SocksTarget&, const SocksTarget&) = default;
};

// The reply codes this service sends.
enum class SocksReply : std::uint8_t {
  Succeeded = 0x00,
  HostUnreachable = 0x04,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08
};
// The ten bytes of a reply: 05, the code, 00, 01 (IPv4), bound address 0.0.0.0 and port 0.
[[nodiscard]] std::string socks5_reply(SocksReply code);

// Greeting, method choice and request; the destination asked for.
rt::Task<std::expected<SocksTarget, SocksError>> socks5_handshake(SocksStream& stream);

}  // namespace hal::tunnel
