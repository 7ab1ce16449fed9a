#include "core/model/json_string.hpp"

#include "core/model/text.hpp"

#include <array>
#include <cstdint>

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

}  // namespace

void write_string(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[pos]);
    const char action = kAction[byte];
    if (action == 0) {
      ++pos;
      continue;
    }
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
