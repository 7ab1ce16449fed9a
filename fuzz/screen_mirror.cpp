// Fuzzes the screen mirror with random bytes and random resizes. Every feed must return, every snapshot must fit
// its size (rows, cursor, and the columns of each row) and be valid UTF-8, and the screen must not depend on
// where the stream was cut into chunks: a second mirror gets each run of bytes between two resizes in one piece.
//
// The input is a list of steps: a byte 0xFF followed by two bytes resizes to (1 + b1 % 64) rows and
// (1 + b2 % 160) columns; any other byte k is followed by up to k % 64 + 1 bytes that are fed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/model/text.hpp"
#include "core/ssh/screen_mirror.hpp"
#include "core/terminal/char_width.hpp"

namespace {

void check(const hal::ssh::ScreenSnapshot& s) {
  if (s.cursor_row >= s.rows || s.cursor_col >= s.cols) std::abort();
  if (!hal::text::is_valid_utf8(s.contents)) std::abort();
  std::size_t lines = 1;
  std::size_t columns = 0;
  for (std::size_t i = 0; i < s.contents.size();) {
    const auto step = hal::text::decode_utf8(s.contents, i);
    i += step.length;
    if (step.scalar == U'\n') {
      ++lines;
      columns = 0;
      continue;
    }
    columns += static_cast<std::size_t>(hal::terminal::char_width(step.scalar));
    if (columns > s.cols) std::abort();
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
