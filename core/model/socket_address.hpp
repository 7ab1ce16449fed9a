#pragma once
// A socket address (IPv4 or IPv6 with port) as a value, and its text form for error parameters:
// IPv4 "a.b.c.d:port"; IPv6 "[addr]:port" with the address in the compressed form of RFC 5952 and
// "%scope" inside the brackets when the scope id is not 0.

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace hal {

class SocketAddress {
 public:
  SocketAddress(const sockaddr_in& address) noexcept;        // NOLINT(google-explicit-constructor)
  SocketAddress(const sockaddr_in6& address) noexcept;       // NOLINT(google-explicit-constructor)
  // An address of another family than AF_INET or AF_INET6 is kept and written as "<family N>".
  SocketAddress(const sockaddr_storage& address) noexcept;   // NOLINT(google-explicit-constructor)

  // The address that `length` bytes at `address` hold, or nothing when they are too few for its family.
  [[nodiscard]] static std::optional<SocketAddress> from(const sockaddr* address, socklen_t length) noexcept;

  [[nodiscard]] const sockaddr_storage& storage() const noexcept { return storage_; }
  [[nodiscard]] std::string to_string() const;

 private:
  sockaddr_storage storage_{};
};

// The text of an IPv6 address by RFC 5952: lower-case hexadecimal groups without leading zeros, the
// longest run of two or more zero groups (the first of equal runs) written as "::", and an IPv4-mapped
// address (::ffff:0:0/96) as "::ffff:" and the IPv4 address in dotted decimal.
[[nodiscard]] std::string format_ipv6(const in6_addr& address);

// The text of an IPv4 address in dotted decimal.
[[nodiscard]] std::string format_ipv4(const in_addr& address);

}  // namespace hal
