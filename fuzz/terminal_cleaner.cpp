// Fuzzes the terminal text cleaner. The input is repaired to valid UTF-8 first (the cleaner takes text). The
// output must be valid UTF-8 without control characters other than tab and line feed, and feeding the input in
// two pieces cut at any character boundary must give the same output as feeding it whole.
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
  for (std::size_t cut = 0; cut <= input.size();) {
    if (clean(std::string_view(input).substr(0, cut), std::string_view(input).substr(cut)) != whole) std::abort();
    if (cut == input.size()) break;
    cut += hal::text::decode_utf8(input, cut).length;
  }
  return 0;
}
