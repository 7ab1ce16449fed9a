// Fuzzes the screen mirror with random bytes and random resizes. Every feed must return, every snapshot must fit
// its size (rows, cursor, and the columns of each row) and be valid UTF-8, and the screen must not depend on
// where the stream was cut into chunks: a second mirror gets each run of bytes between two resizes in one piece.
//
// The input is a list of steps: a byte 0xFF followed by two bytes resizes to (1 + b1 % 64) rows and
// (1 + b2 % 160) columns; any other byte k is followed by up to k % 64 + 1 bytes that are fed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "core/ssh/screen_mirror.hpp"
#include "core/terminal/char_width.hpp"

namespace {

// The code point at `i` of valid UTF-8 and its length; aborts on anything else.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t length = b < 0x80             ? 1
                             : (b & 0xE0) == 0xC0 ? 2
                             : (b & 0xF0) == 0xE0 ? 3
                             : (b & 0xF8) == 0xF0 ? 4
                                                  : 0;
  if (length == 0 || i + length > s.size()) std::abort();
  char32_t c = length == 1 ? b : b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) std::abort();
    c = c << 6 | (next & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) std::abort();
  return {c, length};
}

void check(const hal::ssh::ScreenSnapshot& s) {
  if (s.cursor_row >= s.rows || s.cursor_col >= s.cols) std::abort();
  std::size_t lines = 1;
  std::size_t columns = 0;
  for (std::size_t i = 0; i < s.contents.size();) {
    const auto [c, length] = decode(s.contents, i);
    i += length;
    if (c == U'\n') {
      ++lines;
      columns = 0;
      continue;
    }
    columns += static_cast<std::size_t>(hal::terminal::char_width(c));
    // A wide character shows whole even in the last column (a one-column screen, or a line cut by a resize).
    if (columns > std::size_t{s.cols} + 1) std::abort();
  }
  if (!s.contents.empty() && lines > s.rows) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hal::ssh::ScreenMirror pieces(24, 80);
  hal::ssh::ScreenMirror whole(24, 80);
  std::string run;  // the bytes since the last resize, for `whole`
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t k = data[i++];
    if (k == 0xFF && i + 2 <= size) {
      const auto rows = static_cast<std::uint16_t>(1 + data[i] % 64);
      const auto cols = static_cast<std::uint16_t>(1 + data[i + 1] % 160);
      i += 2;
      whole.feed(run);
      run.clear();
      pieces.resize(rows, cols);
      whole.resize(rows, cols);
      check(pieces.snapshot());
      continue;
    }
    const std::size_t n = std::min<std::size_t>(k % 64 + 1, size - i);
    const std::string_view bytes(reinterpret_cast<const char*>(data + i), n);
    i += n;
    pieces.feed(bytes);
    run.append(bytes);
    check(pieces.snapshot());
  }
  whole.feed(run);
  const auto a = pieces.snapshot();
  const auto b = whole.snapshot();
  if (a.contents != b.contents || a.cursor_row != b.cursor_row || a.cursor_col != b.cursor_col ||
      a.alternate != b.alternate)
    std::abort();
  return 0;
}
