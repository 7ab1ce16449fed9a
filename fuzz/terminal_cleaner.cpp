// Fuzzes the terminal text cleaner. The input is repaired to valid UTF-8 first (the cleaner takes text). The
// output must be valid UTF-8 without control characters other than tab and line feed, and feeding the input one
// character at a time (every boundary a cut), or in two pieces cut at a few boundaries, must give the same output
// as feeding it whole. Each check is linear in the input, so long inputs cost what they cost the product.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/model/text.hpp"
#include "core/session_log/cleaner.hpp"

namespace {

std::string clean(std::string_view a, std::string_view b) {
  hal::session_log::CleanerState st;
  std::string out;
  hal::session_log::clean_terminal_text(st, a, out);
  hal::session_log::clean_terminal_text(st, b, out);
  return out;
}

std::string clean_by_character(std::string_view input) {
  hal::session_log::CleanerState st;
  std::string out;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t n = hal::text::decode_utf8(input, i).length;
    hal::session_log::clean_terminal_text(st, input.substr(i, n), out);
    i += n;
  }
  return out;
}

// The character boundary at or after `at`.
std::size_t boundary_from(std::string_view input, std::size_t at) {
  std::size_t i = 0;
  while (i < at && i < input.size()) i += hal::text::decode_utf8(input, i).length;
  return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = hal::text::repair_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string whole = clean(input, {});
  if (!hal::text::is_valid_utf8(whole)) std::abort();
  for (std::size_t i = 0; i < whole.size();) {
    const auto step = hal::text::decode_utf8(whole, i);
    const char32_t c = step.scalar;
    if (c != U'\t' && c != U'\n' && (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))) std::abort();
    i += step.length;
  }
  if (clean_by_character(input) != whole) std::abort();
  // A few two-piece cuts, spread over the input by its first bytes, each fed once.
  const std::size_t seed = size > 0 ? data[0] : 0;
  for (std::size_t k = 0; k <= 8; ++k) {
    const std::size_t cut = boundary_from(input, (input.size() * k + seed) / 8);
    const std::string_view in(input);
    if (clean(in.substr(0, cut), in.substr(cut)) != whole) std::abort();
  }
  return 0;
}
