#pragma once
// Unicode helpers on UTF-8 text: decoding one sequence, counting and cutting by Unicode scalar values,
// trimming Unicode White_Space, and checking or repairing UTF-8.
//
// Invalid input never fails: each invalid sequence (a maximal subpart in the sense of the Unicode
// Standard, section 3.9, the same units that WHATWG and ICU replace) counts as one scalar value and is
// what repair_utf8 replaces by U+FFFD, so count_scalars(s) == count_scalars(repair_utf8(s)).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hal::text {

// One step of decoding: the length of the sequence at the position (at least 1) and, when it is a
// well-formed sequence, the scalar value it encodes.
struct Utf8Step {
  std::size_t length = 1;
  bool valid = false;
  char32_t scalar = U'\uFFFD';  // U+FFFD when not valid
};

// Decodes the sequence that starts at `pos` (pos < text.size()).
[[nodiscard]] Utf8Step decode_utf8(std::string_view text, std::size_t pos) noexcept;

// Appends the UTF-8 encoding of a scalar value (a surrogate or a value above U+10FFFF gives U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

// The number of Unicode scalar values.
[[nodiscard]] std::size_t count_scalars(std::string_view text) noexcept;

// The longest prefix that holds at most `max` scalar values; it never ends inside a sequence.
[[nodiscard]] std::string_view truncate_scalars(std::string_view text, std::size_t max) noexcept;

// Whether the text is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// The text with each invalid sequence replaced by U+FFFD; valid text comes back unchanged.
[[nodiscard]] std::string repair_utf8(std::string_view text);

// Whether the scalar value has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t scalar) noexcept;

// The text without leading, trailing or both kinds of Unicode White_Space.
[[nodiscard]] std::string_view trim_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// The words of the text: its runs of characters that are not Unicode White_Space.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);
// The same into `out` (cleared first), whose storage is reused from call to call.
void split_white_space(std::string_view text, std::vector<std::string_view>& out);

// The value of an ASCII hexadecimal digit (either case), or -1.
[[nodiscard]] int hex_digit_value(char c) noexcept;

// The text with the full Unicode lower-case mapping applied (not locale-tailored; "İ" becomes "i̇"); an
// invalid sequence becomes U+FFFD first.
[[nodiscard]] std::string to_lower(std::string_view text);

// The text with Windows line ends: each CR LF pair first becomes LF, then each LF becomes CR LF; a carriage
// return not followed by a line feed stays as it is.
[[nodiscard]] std::string to_crlf(std::string_view text);

}  // namespace hal::text
