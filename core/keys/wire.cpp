/*
 * Implements the byte handling under the key formats: a buffer that clears memory before giving it
 * up, a reader and a writer for length-prefixed big-endian values, and base64 in both directions.
 * The writer and the base64 decoder put their results in that buffer, while the reader hands out
 * views into the caller's bytes, which must outlive them.
 */
#include "core/keys/wire.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace hal::keys {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    other.data_.clear();
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  if (data_.capacity() > 0) sodium_memzero(data_.data(), data_.capacity());
  data_.clear();
}

// Growth is done by hand because std::vector would free its old block without clearing it.
// Capacity at least doubles: a full block of 10 bytes that needs 1 more becomes 20.
void SecretBytes::reserve_more(std::size_t extra) {
  const std::size_t needed = data_.size() + extra;
  if (needed <= data_.capacity()) return;
  std::vector<std::uint8_t> grown;
  grown.reserve(std::max(needed, data_.capacity() * 2));
  grown.assign(data_.begin(), data_.end());
  wipe();
  data_ = std::move(grown);
}

// The bytes must not lie in this same buffer, since growing wipes the block they would be read
// from.
void SecretBytes::append(Bytes bytes) {
  reserve_more(bytes.size());
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void SecretBytes::append(std::string_view text) { append(as_bytes(text)); }

void SecretBytes::push_back(std::uint8_t byte) {
  reserve_more(1);
  data_.push_back(byte);
}

void SecretBytes::resize(std::size_t size) {
  if (size > data_.size()) reserve_more(size - data_.size());
  // The vector keeps its block when it shrinks, so the part cut off is cleared here.
  if (size < data_.size()) sodium_memzero(data_.data() + size, data_.size() - size);
  data_.resize(size);
}

std::string_view SecretBytes::view() const noexcept { return as_text(bytes()); }

std::optional<std::uint32_t> WireReader::uint32() noexcept {
  if (remaining() < 4) return std::nullopt;
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += 4;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// When the length reads but the body is short, the position stays after the length, so stop using
// a reader once a read has failed.
std::optional<Bytes> WireReader::string() noexcept {
  const auto length = uint32();
  if (!length) return std::nullopt;
  return raw(*length);
}

std::optional<std::string_view> WireReader::text() noexcept {
  const auto bytes = string();
  if (!bytes) return std::nullopt;
  return as_text(*bytes);
}

std::optional<Bytes> WireReader::raw(std::size_t count) noexcept {
  if (remaining() < count) return std::nullopt;
  Bytes out = data_.subspan(pos_, count);
  pos_ += count;
  return out;
}

void WireWriter::uint32(std::uint32_t value) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  out_.append(Bytes(b, 4));
}

void WireWriter::string(Bytes bytes) {
  uint32(static_cast<std::uint32_t>(bytes.size()));
  out_.append(bytes);
}

// For example, 00 80 loses its zero, gets one back because 80 has the top bit set, and is written
// as 00 00 00 02 00 80. All zeros give length 0 and no bytes.
void WireWriter::mpint_from_unsigned(Bytes magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  magnitude = magnitude.subspan(skip);
  const bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  uint32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  out_.append(magnitude);
}

std::string base64_encode(Bytes bytes) {
  // This length counts the terminating zero: 32 bytes give 45 here and 44 characters in the
  // result.
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating zero
  return out;
}

std::optional<SecretBytes> base64_decode(std::string_view text) {
  // Padding is optional: drop it (and white space around it) and decode without.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t end = text.size();
  std::size_t pads = 0;
  while (end > 0 && (is_space(text[end - 1]) || text[end - 1] == '=')) {
    if (text[end - 1] == '=') ++pads;
    --end;
  }
  if (pads > 2) return std::nullopt;
  text = text.substr(0, end);
  // Room for the largest result: 43 characters give 10 * 3 + 3 = 33 bytes, of which 32 are used.
  SecretBytes out(text.size() / 4 * 3 + 3);
  std::size_t written = 0;
  const char* stop = nullptr;
  // Given a stop pointer, libsodium can report success after halting at a foreign character, so
  // stop must also be at the very end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &written, &stop,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      stop != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

}  // namespace hal::keys
