#pragma once
// Writing a text as a JSON string, with the escapes of our JSON texts.

#include <string>
#include <string_view>

namespace hal::json {

// Appends the text as a JSON string: in double quotes, with a backslash before `"` and `\`, the short
// escapes \b \f \n \r \t, \u00XX (lower-case hex) for every other byte below 0x20, and everything else
// (the solidus, DEL, non-ASCII text) as itself. Invalid UTF-8 never fails: each invalid sequence is
// written as U+FFFD (the units of hal::text::repair_utf8). Runs of plain bytes are copied in one append.
void write_string(std::string& out, std::string_view text);
// The most that write_string appends for the text, quotes not counted: six bytes for a \u00XX byte, two for
// a short escape, three for a byte of non-ASCII text (an invalid one becomes U+FFFD), one for any other.
[[nodiscard]] std::size_t written_size_bound(std::string_view text) noexcept;

}  // namespace hal::json
