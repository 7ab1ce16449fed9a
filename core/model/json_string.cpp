#include "core/model/json_string.hpp"

#include "core/model/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace hal::json {

namespace {

// What to do with each byte value: 0 copy, 1 the start of a multi-byte sequence to check, else the
// character after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> kAction = [] {
  std::array<char, 256> table{};
  for (std::size_t b = 0; b < 0x20; ++b) table[b] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  for (std::size_t b = 0x80; b < 0x100; ++b) table[b] = 1;
  return table;
}();

// The end of the run of plain bytes (copied as they are) that starts at pos: eight bytes at a time while no
// byte of the eight is below 0x20, at or above 0x80, a quote or a backslash, then byte by byte.
std::size_t plain_run_end(std::string_view text, std::size_t pos) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (pos + 8 <= text.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + pos, 8);
    const std::uint64_t special = ((w - kOnes * 0x20) & ~w) | w | zero_byte(w ^ (kOnes * '"')) |
                                  zero_byte(w ^ (kOnes * '\\'));
    if ((special & kHigh) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && kAction[static_cast<std::uint8_t>(text[pos])] == 0) ++pos;
  return pos;
}

// The most that write_string appends for each byte value.
constexpr std::array<std::uint8_t, 256> kWidth = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t b = 0; b < 256; ++b) {
    const char action = kAction[b];
    table[b] = action == 0 ? 1 : action == 1 ? 3 : action == 'u' ? 6 : 2;
  }
  return table;
}();

}  // namespace

std::size_t written_size_bound(std::string_view text) noexcept {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = plain_run_end(text, pos);
    n += end - pos;
    if (end == text.size()) break;
    n += kWidth[static_cast<std::uint8_t>(text[end])];
    pos = end + 1;
  }
  return n;
}

void write_string(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = plain_run_end(text, pos);
    if (pos == text.size()) break;
    const auto byte = static_cast<std::uint8_t>(text[pos]);
    const char action = kAction[byte];
    if (action == 1) {
      const text::Utf8Step step = text::decode_utf8(text, pos);
      if (step.valid) {
        pos += step.length;
        continue;
      }
      out.append(text.substr(run, pos - run));
      out.append("\xEF\xBF\xBD");
      pos += step.length;
      run = pos;
      continue;
    }
    out.append(text.substr(run, pos - run));
    out.push_back('\\');
    out.push_back(action);
    if (action == 'u') {
      out.append("00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
    ++pos;
    run = pos;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

}  // namespace hal::json
