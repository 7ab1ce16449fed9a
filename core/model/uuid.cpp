/*
 * Makes, reads and prints 16-byte UUIDs. parse() chooses the spelling by length and wrapper, then
 * decodes the hex digits straight into the bytes. Only when that fails does it call fault(), which
 * scans the text again to word the error, so successful parsing builds no message. Printing goes
 * through append_to(), which to_string() wraps.
 */
#include "core/model/uuid.hpp"

#include <sodium.h>

#include <cstring>

#include "core/model/text.hpp"

namespace hal {
namespace {

// Only the letters of the text are folded, so "URN:UUID:" matches as well.
bool starts_with_urn(std::string_view s) {
  constexpr std::string_view prefix = "urn:uuid:";
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Length in bytes of the UTF-8 sequence that begins with b (1 for a stray byte).
std::size_t utf8_len(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// The first fault of a text that is not a UUID in any accepted spelling.
std::string fault(std::string_view whole) {
  std::string_view body = whole;
  // Added to positions within the body so that errors count from the start of the whole text: in
  // "{12g}" the "g" has index 2 in the body and is reported at 3.
  std::size_t offset = 0;
  bool simple = true;
  if (whole.size() >= 2 && whole.front() == '{' && whole.back() == '}') {
    body = whole.substr(1, whole.size() - 2);
    offset = 1;
    simple = false;
  } else if (starts_with_urn(whole)) {
    body = whole.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < body.size();) {
    auto b = static_cast<unsigned char>(body[i]);
    if (b >= 0x80) {
      // A sequence cut off by the end of the body is quoted only as far as it goes.
      std::size_t n = std::min(utf8_len(b), body.size() - i);
      return "invalid character: found `" + std::string(body.substr(i, n)) + "` at " + std::to_string(i + offset);
    }
    if (b == '-') {
      ++hyphens;
    } else if (text::hex_digit_value(static_cast<char>(b)) < 0) {
      return "invalid character: found `" + std::string(1, static_cast<char>(b)) + "` at " + std::to_string(i + offset);
    }
    ++i;
  }
  // Without hyphens or a wrapper, and with hex digits throughout, only the length can be wrong.
  if (hyphens == 0 && simple) return "invalid length: found " + std::to_string(whole.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  constexpr std::size_t expected[5] = {8, 4, 4, 4, 12};
  std::size_t group = 0, len = 0;
  for (char c : body) {
    if (c == '-') {
      // Leaves `group` and `len` at the first group of wrong length. The last group has no hyphen
      // after it, so the loop simply ends with its count. Exactly four hyphens keep the index
      // within `expected`. Groups are numbered from 0: a first group of seven digits gives "group
      // 0: expected 8, found 7".
      if (len != expected[group]) break;
      ++group;
      len = 0;
    } else {
      ++len;
    }
  }
  return "invalid group length in group " + std::to_string(group) + ": expected " + std::to_string(expected[group]) +
         ", found " + std::to_string(len);
}

// The caller must pass at least 2 * nbytes characters, as no length is checked here. On failure
// the bytes decoded so far stay in `out`.
bool parse_hex_run(std::string_view s, std::uint8_t* out, std::size_t nbytes) {
  for (std::size_t i = 0; i < nbytes; ++i) {
    int hi = text::hex_digit_value(s[2 * i]);
    int lo = text::hex_digit_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, Uuid& u) {
  // The size test comes first so that the hyphen positions can be read. A hyphen anywhere else
  // fails later as a non-hex digit.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  return parse_hex_run(s.substr(0, 8), u.bytes.data(), 4) && parse_hex_run(s.substr(9, 4), u.bytes.data() + 4, 2) &&
         parse_hex_run(s.substr(14, 4), u.bytes.data() + 6, 2) &&
         parse_hex_run(s.substr(19, 4), u.bytes.data() + 8, 2) &&
         parse_hex_run(s.substr(24, 12), u.bytes.data() + 10, 6);
}

}  // namespace

Uuid Uuid::random() {
  Uuid u;
  randombytes_buf(u.bytes.data(), u.bytes.size());
  // Sets the version in the high half of byte 6 and the variant in the top two bits of byte 8,
  // keeping the other random bits: 0xE7 becomes 0x47, and 0xFF becomes 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  Uuid u;
  bool ok = false;
  // Each spelling has its own length: 32 digits, 36 with hyphens, 38 with braces, and 45 with the
  // nine-character prefix.
  if (text.size() == 32) {
    ok = parse_hex_run(text, u.bytes.data(), 16);
  } else if (text.size() == 36) {
    ok = parse_hyphenated(text, u);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = parse_hyphenated(text.substr(1, 36), u);
  } else if (text.size() == 45 && starts_with_urn(text)) {
    ok = parse_hyphenated(text.substr(9), u);
  }
  if (ok) return u;
  return std::unexpected(fault(text));
}

void Uuid::append_to(std::string& out) const {
  static constexpr char digits[] = "0123456789abcdef";
  // Holds exactly 32 digits and 4 hyphens without a terminator, so the append below must pass the
  // length.
  char buf[36];
  std::size_t j = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[j++] = '-';
    buf[j++] = digits[bytes[i] >> 4];
    buf[j++] = digits[bytes[i] & 0x0F];
  }
  out.append(buf, sizeof buf);
}

std::string Uuid::to_string() const {
  std::string s;
  s.reserve(36);
  append_to(s);
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace hal
