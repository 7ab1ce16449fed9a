/*
 * Holds an IPv4, IPv6 or other socket address as one zero-filled sockaddr_storage and writes it as
 * text. Typed structures are copied straight in, while from() checks a raw pointer and its length
 * before it copies. to_string() branches on the stored family, copies the bytes back out as the
 * matching structure and leaves the address part to format_ipv4 or format_ipv6; port, brackets and
 * scope it adds itself.
 */
#include "core/model/socket_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hal {

namespace {

template <class Address>
sockaddr_storage store(const Address& address) noexcept {
  static_assert(sizeof(Address) <= sizeof(sockaddr_storage));
  // Zero-filling first matters because the copy covers only sizeof(Address) bytes; the rest of the
  // storage stays zero.
  sockaddr_storage storage{};
  std::memcpy(&storage, &address, sizeof(Address));
  return storage;
}

template <class Address>
Address load(const sockaddr_storage& storage) noexcept {
  Address address{};
  // Copying the bytes, rather than casting the pointer, avoids breaking the aliasing rules. The
  // caller must have checked the family first, as to_string() does.
  std::memcpy(&address, &storage, sizeof(Address));
  return address;
}

void append_hex(std::string& out, std::uint16_t group) {
  constexpr std::string_view kHex = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const auto digit = static_cast<std::size_t>((group >> shift) & 0xF);
    // Leading zeros are skipped until a digit has been written, but the last digit is always
    // written: 0x0db8 gives "db8" and 0 gives "0".
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHex[digit]);
      started = true;
    }
  }
}

void append_dotted(std::string& out, const std::uint8_t* bytes) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) out.push_back('.');
    out.append(std::to_string(bytes[i]));
  }
}

}  // namespace

SocketAddress::SocketAddress(const sockaddr_in& address) noexcept : storage_(store(address)) {}
SocketAddress::SocketAddress(const sockaddr_in6& address) noexcept : storage_(store(address)) {}
SocketAddress::SocketAddress(const sockaddr_storage& address) noexcept : storage_(address) {}

std::optional<SocketAddress> SocketAddress::from(const sockaddr* address, socklen_t length) noexcept {
  const auto size = static_cast<std::size_t>(length);
  // These tests must come before sa_family is read below. The upper bound also keeps the copy
  // within the storage.
  if (address == nullptr || size < sizeof(sa_family_t) || size > sizeof(sockaddr_storage)) return std::nullopt;
  if (address->sa_family == AF_INET && size < sizeof(sockaddr_in)) return std::nullopt;
  if (address->sa_family == AF_INET6 && size < sizeof(sockaddr_in6)) return std::nullopt;
  sockaddr_storage storage{};
  std::memcpy(&storage, address, size);
  return SocketAddress(storage);
}

std::string format_ipv4(const in_addr& address) {
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());
  std::string out;
  append_dotted(out, bytes.data());
  return out;
}

std::string format_ipv6(const in6_addr& address) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The address is in network order, so the first byte of each pair is the high one: 0x20, 0x01
    // gives 0x2001 on any host.
    groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  std::string out;
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xFFFF;
  if (mapped) {
    out.append("::ffff:");
    append_dotted(out, &bytes[12]);
    return out;
  }
  // The longest run of zero groups; a later run replaces it only when strictly longer.
  std::size_t best_start = 0;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    // Continues after the whole run, so no part of it is measured again as a shorter run.
    i = end;
  }
  if (best_length < 2) best_length = 0;  // a single zero group is not compressed
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (best_length != 0 && i == best_start) {
      out.append("::");
      // The loop's own increment skips the last zero group. With 2001:db8:0:0:1:0:0:1 the run
      // starts at 2 with length 2, so i becomes 3 and the next group written is 4, giving
      // "2001:db8::1:0:0:1".
      i += best_length - 1;
      continue;
    }
    // No colon is added at the very start or right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    append_hex(out, groups[i]);
  }
  return out;
}

std::string SocketAddress::to_string() const {
  if (storage_.ss_family == AF_INET) {
    const auto v4 = load<sockaddr_in>(storage_);
    // The port is stored in network byte order and must be converted before it is printed.
    return format_ipv4(v4.sin_addr) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (storage_.ss_family == AF_INET6) {
    const auto v6 = load<sockaddr_in6>(storage_);
    std::string out = "[" + format_ipv6(v6.sin6_addr);
    if (v6.sin6_scope_id != 0) out.append("%").append(std::to_string(v6.sin6_scope_id));
    return out.append("]:").append(std::to_string(ntohs(v6.sin6_port)));
  }
  return "<family " + std::to_string(storage_.ss_family) + ">";
}

}  // namespace hal
