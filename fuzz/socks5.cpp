// Any bytes from a SOCKS client: the exchange never crashes, never reads past what it was given, and either
// names a destination (after exactly the greeting and request) or fails; its replies are the fixed ones.
#include "core/tunnel/socks5.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class Input final : public hal::tunnel::SocksStream {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  hal::rt::Task<std::expected<void, hal::Error>> read_exact(std::span<std::uint8_t> out) override {
    if (size_ - pos_ < out.size()) co_return std::unexpected(hal::Error::message("end of data"));
    if (!out.empty()) std::memcpy(out.data(), data_ + pos_, out.size());
    pos_ += out.size();
    co_return std::expected<void, hal::Error>{};
  }
  hal::rt::Task<std::expected<void, hal::Error>> write_all(std::span<const std::uint8_t> bytes) override {
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return std::expected<void, hal::Error>{};
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::string written;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  std::optional<std::expected<hal::tunnel::SocksTarget, hal::tunnel::SocksError>> result;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> hal::rt::Task<void> { result.emplace(co_await hal::tunnel::socks5_handshake(input)); },
      boost::asio::detached);
  io.run();
  check(result.has_value());
  check(input.pos_ <= size);
  const std::string& w = input.written;
  // Replies: nothing, the method choice, or the choice and one ten-byte reply.
  check(w.empty() || w.size() == 2 || w.size() == 12);
  if (!w.empty()) check(w[0] == 5 && (w[1] == 0 || static_cast<unsigned char>(w[1]) == 0xFF));
  if (*result) {
    check(w.size() == 2 && w[1] == 0);
    check(!(*result)->host.empty());
  } else {
    check(!result->error().display().empty());
    if (w.size() == 12)
      check(w[2] == 5 && (w[3] == 7 || w[3] == 8) && w.substr(4) == std::string("\0\x01\0\0\0\0\0\0", 8));
  }
  return 0;
}
