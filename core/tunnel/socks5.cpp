/*
 * Runs the server side of a SOCKS5 exchange over a `SocksStream` and returns the destination the
 * client asked for. The handshake reads the greeting, answers with a method, then reads the
 * request piece by piece, since each part tells how long the next one is. A refused request is
 * answered with a reply code before the error is returned. On success no reply is written here:
 * the caller sends it once the outcome of the connection is known.
 */
#include "core/tunnel/socks5.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "core/model/text.hpp"

namespace hal::tunnel {
namespace {

SocksError io_error(const Error& e) { return SocksError{SocksError::Kind::Io, 0, e.display()}; }

// Writes a refusal reply; a failed write is the result instead of the refusal.
rt::Task<std::expected<void, Error>> write_reply(SocksStream& stream, SocksReply code) {
  // A named local lives in the coroutine frame, so the bytes stay valid while the write is
  // suspended.
  const std::string reply = socks5_reply(code);
  auto written = co_await stream.write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  co_return written;
}

// The client's refusal is reported only if the reply went out; otherwise the write's failure takes
// its place.
SocksError refused(const std::expected<void, Error>& written, SocksError why) {
  return written ? std::move(why) : io_error(written.error());
}

}  // namespace

std::string SocksError::display() const {
  switch (kind) {
    case Kind::Io: return io;
    case Kind::BadVersion: return "not SOCKS5 (version byte " + std::to_string(byte) + ")";
    case Kind::NoAcceptableMethod: return "client requires authentication";
    case Kind::UnsupportedCommand: return "SOCKS command " + std::to_string(byte) + " not supported (only CONNECT)";
    case Kind::UnsupportedAddressType: return "SOCKS address type " + std::to_string(byte) + " not supported";
    case Kind::BadDomain: return "invalid domain name";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so the compiler
  // can warn of an unhandled kind.
  return io;
}

std::string SocksError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + io + ")";
    case Kind::BadVersion: return "BadVersion(" + std::to_string(byte) + ")";
    case Kind::NoAcceptableMethod: return "NoAcceptableMethod";
    case Kind::UnsupportedCommand: return "UnsupportedCommand(" + std::to_string(byte) + ")";
    case Kind::UnsupportedAddressType: return "UnsupportedAddressType(" + std::to_string(byte) + ")";
    case Kind::BadDomain: return "BadDomain";
  }
  return "Io";
}

std::string socks5_reply(SocksReply code) {
  // Built from a list of characters because the reply holds zero bytes, at which a string made
  // from a plain literal would end.
  return std::string{'\x05', static_cast<char>(code), '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
}

rt::Task<std::expected<SocksTarget, SocksError>> socks5_handshake(SocksStream& stream) {
  using Kind = SocksError::Kind;
  std::array<std::uint8_t, 4> head{};
  // Only the version and the number of methods: the list that follows has a length known only from
  // the second byte.
  if (auto r = co_await stream.read_exact(std::span(head.data(), 2)); !r)
    co_return std::unexpected(io_error(r.error()));
  // A client of another version gets no reply, only the error: a first byte of 4 gives BadVersion
  // with byte 4.
  if (head[0] != 5) co_return std::unexpected(SocksError{Kind::BadVersion, head[0], {}});
  std::vector<std::uint8_t> methods(head[1]);
  // A count of 0 leaves the list empty, so no method matches and the client is answered with 0xFF.
  if (!methods.empty()) {
    if (auto r = co_await stream.read_exact(methods); !r) co_return std::unexpected(io_error(r.error()));
  }
  const bool no_auth = std::ranges::find(methods, std::uint8_t{0}) != methods.end();
  const std::array<std::uint8_t, 2> choice{5, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
  if (auto r = co_await stream.write_all(choice); !r) co_return std::unexpected(io_error(r.error()));
  // Checked after the write, so that the client has been told 0xFF (no acceptable method) before
  // the exchange ends.
  if (!no_auth) co_return std::unexpected(SocksError{Kind::NoAcceptableMethod, 0, {}});

  // Version, command, a reserved byte that is not checked, and the address type.
  if (auto r = co_await stream.read_exact(head); !r) co_return std::unexpected(io_error(r.error()));
  if (head[0] != 5) co_return std::unexpected(SocksError{Kind::BadVersion, head[0], {}});
  // Refused before the address is read, so the rest of the request stays unread in the stream.
  if (head[1] != 0x01) {
    // (Each reply is awaited on its own line: g++ 12 mishandles a co_await inside a co_return operand.)
    const auto written = co_await write_reply(stream, SocksReply::CommandNotSupported);
    co_return std::unexpected(refused(written, SocksError{Kind::UnsupportedCommand, head[1], {}}));
  }
  SocksTarget target;
  switch (head[3]) {
    case 0x01: {
      boost::asio::ip::address_v4::bytes_type b{};
      if (auto r = co_await stream.read_exact(b); !r) co_return std::unexpected(io_error(r.error()));
      target.host = boost::asio::ip::address_v4(b).to_string();
      break;
    }
    case 0x03: {
      std::array<std::uint8_t, 1> len{};
      if (auto r = co_await stream.read_exact(len); !r) co_return std::unexpected(io_error(r.error()));
      // The length is one byte, so a name has at most 255 bytes and the allocation is bounded.
      std::vector<std::uint8_t> name(len[0]);
      if (!name.empty()) {
        if (auto r = co_await stream.read_exact(name); !r) co_return std::unexpected(io_error(r.error()));
      }
      target.host.assign(name.begin(), name.end());
      // A zero length or bytes that are not UTF-8 end here, before the port is read; no other
      // check is made on the name.
      if (target.host.empty() || !text::is_valid_utf8(target.host)) {
        const auto written = co_await write_reply(stream, SocksReply::AddressTypeNotSupported);
        co_return std::unexpected(refused(written, SocksError{Kind::BadDomain, 0, {}}));
      }
      break;
    }
    case 0x04: {
      boost::asio::ip::address_v6::bytes_type b{};
      if (auto r = co_await stream.read_exact(b); !r) co_return std::unexpected(io_error(r.error()));
      target.host = boost::asio::ip::address_v6(b).to_string();
      break;
    }
    default: {
      // Without a known type the address length is unknown, so the port cannot be found and the
      // exchange ends.
      const auto written = co_await write_reply(stream, SocksReply::AddressTypeNotSupported);
      co_return std::unexpected(refused(written, SocksError{Kind::UnsupportedAddressType, head[3], {}}));
    }
  }
  std::array<std::uint8_t, 2> port{};
  if (auto r = co_await stream.read_exact(port); !r) co_return std::unexpected(io_error(r.error()));
  // The port comes high byte first: 0x01 0xBB gives 256 + 187 = 443.
  target.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return target;
}

}  // namespace hal::tunnel
