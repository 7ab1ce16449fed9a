#pragma once
// The SSH wire encoding that key files use (RFC 4251: uint32, string, mpint), a byte buffer that is wiped
// when released, and standard base64 without line breaks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hal::keys {

using Bytes = std::span<const std::uint8_t>;

// Bytes of key material: overwritten with zeros when released, replaced or moved from.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : data_(size) {}
  explicit SecretBytes(Bytes bytes) : data_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  void append(Bytes bytes);
  void append(std::string_view text);
  void push_back(std::uint8_t byte);
  // Makes room for `extra` more bytes without leaving a copy of the old buffer behind.
  void reserve_more(std::size_t extra);
  void resize(std::size_t size);
  void wipe() noexcept;

  [[nodiscard]] std::uint8_t* data() noexcept { return data_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return data_.size(); }
  [[nodiscard]] bool empty() const noexcept { return data_.empty(); }
  [[nodiscard]] Bytes bytes() const noexcept { return {data_.data(), data_.size()}; }
  [[nodiscard]] std::string_view view() const noexcept;

 private:
  std::vector<std::uint8_t> data_;
};

[[nodiscard]] inline Bytes as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};  // NOLINT
}
[[nodiscard]] inline std::string_view as_text(Bytes bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};  // NOLINT
}

// Reads SSH wire values from a byte range; every read fails (nothing) past the end.
class WireReader {
 public:
  explicit WireReader(Bytes data) noexcept : data_(data) {}

  [[nodiscard]] std::optional<std::uint32_t> uint32() noexcept;
  // A length-prefixed string; the view points into the reader's data.
  [[nodiscard]] std::optional<Bytes> string() noexcept;
  [[nodiscard]] std::optional<std::string_view> text() noexcept;
  [[nodiscard]] std::optional<Bytes> raw(std::size_t count) noexcept;
  [[nodiscard]] Bytes rest() const noexcept { return data_.subspan(pos_); }
  [[nodiscard]] std::size_t remaining() const noexcept { return data_.size() - pos_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Appends SSH wire values to a wiped buffer.
class WireWriter {
 public:
  void uint32(std::uint32_t value);
  void string(Bytes bytes);
  void string(std::string_view text) { string(as_bytes(text)); }
  void raw(Bytes bytes) { out_.append(bytes); }
  // An mpint from its unsigned big-endian magnitude (leading zeros dropped, a zero byte added when the top
  // bit is set).
  void mpint_from_unsigned(Bytes magnitude);
  [[nodiscard]] SecretBytes& buffer() noexcept { return out_; }
  [[nodiscard]] SecretBytes take() noexcept { return std::move(out_); }

 private:
  SecretBytes out_;
};

// Standard base64 with padding, no line breaks.
[[nodiscard]] std::string base64_encode(Bytes bytes);
// Decodes standard base64; white space (blank, tab, CR, LF) between characters is skipped and padding is
// optional. Nothing on any other character.
[[nodiscard]] std::optional<SecretBytes> base64_decode(std::string_view text);

}  // namespace hal::keys
