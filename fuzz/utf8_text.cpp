// Any bytes: the UTF-8 helpers and the JSON string writer never fail, and agree with each other and
// with nlohmann's reader.
#include "core/model/json_string.hpp"
#include "core/model/text.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// A trap stops the process in every build, where assert would vanish under NDEBUG, so the fuzzer
// sees a broken rule as a crash.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string repaired = hal::text::repair_utf8(input);
  check(hal::text::is_valid_utf8(repaired));
  // Repair must leave valid text untouched and must alter invalid text.
  check(hal::text::is_valid_utf8(input) == (repaired == input));
  const std::size_t scalars = hal::text::count_scalars(input);
  check(hal::text::count_scalars(repaired) == scalars);

  // The first byte also serves as the limit, 0 to 7: 'A' is 65 and gives 1. Empty input has no
  // data[0] to read.
  const std::size_t max = size == 0 ? 0 : data[0] % 8u;
  const std::string_view cut = hal::text::truncate_scalars(input, max);
  check(hal::text::count_scalars(cut) == (scalars < max ? scalars : max));
  check(repaired.starts_with(hal::text::repair_utf8(cut)));

  const std::string_view trimmed = hal::text::trim(input);
  check(input.find(trimmed) != std::string_view::npos);
  check(hal::text::trim(trimmed) == trimmed);

  std::string json;
  hal::json::write_string(json, input);
  check(hal::text::is_valid_utf8(json));
  // With exceptions off, a parse failure gives a discarded value; is_string() is then false and
  // get() is skipped.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  check(parsed.is_string() && parsed.get<std::string>() == repaired);
  return 0;
}
