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

}  // namespace hal::json
