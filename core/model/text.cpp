/*
 * Walks UTF-8 text one sequence at a time to count, cut, check, repair, trim and split it, and
 * converts case and line ends. decode_utf8 is the common base: it reports at least one byte of
 * length even for invalid input, so loops that advance by that length always end. Several
 * functions handle ASCII bytes directly and decode only the others. Trimming, cutting and
 * splitting return views into the caller's text, which must outlive them.
 */
#include "core/model/text.hpp"

#include "core/model/error.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

namespace hal::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::uint8_t byte_at(std::string_view text, std::size_t pos) noexcept { return static_cast<std::uint8_t>(text[pos]); }

}  // namespace

// The lead byte gives the number of continuation bytes and the top bits of the value; each
// continuation byte then adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
// The position is not checked against the size here.
Utf8Step decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const std::uint8_t lead = byte_at(text, pos);
  if (lead < 0x80) return {1, true, lead};
  // Table 3-7 of the Unicode Standard: the number of continuation bytes and the range allowed for the
  // first of them, which excludes overlong forms, surrogates and values above U+10FFFF.
  std::size_t extra = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0Fu;
    // After E0, a byte below A0 would encode a value under U+0800 in too many bytes; after ED, a
    // byte above 9F would encode a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07u;
    // After F0, a byte below 90 would encode a value under U+10000; after F4, a byte above 8F
    // would pass U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};  // a continuation byte, C0, C1 or F5..FF: invalid on its own
  }
  std::size_t length = 1;
  for (; length <= extra; ++length) {
    if (pos + length >= text.size()) return {length, false, U'\uFFFD'};
    const std::uint8_t next = byte_at(text, pos + length);
    // The rejected byte is not counted in the length, so the next step starts on it. In E2 82 41
    // the first step is invalid with length 2, and 41 is then decoded as "A".
    if (next < low || next > high) return {length, false, U'\uFFFD'};
    value = (value << 6) | (next & 0x3Fu);
    // The narrowed range holds for the first continuation byte only; later ones may be anything
    // from 80 to BF.
    low = 0x80;
    high = 0xBF;
  }
  return {length, true, value};
}

void append_utf8(std::string& out, char32_t scalar) {
  const auto unit = [&out](std::uint32_t bits) { out.push_back(static_cast<char>(static_cast<std::uint8_t>(bits))); };
  const auto c = static_cast<std::uint32_t>(scalar);
  if (c < 0x80) {
    unit(c);
  } else if (c < 0x800) {
    unit(0xC0 | (c >> 6));
    unit(0x80 | (c & 0x3F));
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    out.append(kReplacement);
  } else if (c < 0x10000) {
    unit(0xE0 | (c >> 12));
    unit(0x80 | ((c >> 6) & 0x3F));
    unit(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    unit(0xF0 | (c >> 18));
    unit(0x80 | ((c >> 12) & 0x3F));
    unit(0x80 | ((c >> 6) & 0x3F));
    unit(0x80 | (c & 0x3F));
  } else {
    out.append(kReplacement);
  }
}

std::size_t count_scalars(std::string_view text) noexcept {
  std::size_t count = 0;
  // An invalid sequence counts as one, because its length is added just like that of a valid one.
  for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).length) ++count;
  return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max) noexcept {
  std::size_t pos = 0;
  // Stops at the end of the text when it holds fewer than `max` values, so the position never
  // passes the size.
  for (std::size_t n = 0; n < max && pos < text.size(); ++n) pos += decode_utf8(text, pos).length;
  return text.substr(0, pos);
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8(text, pos);
    if (!step.valid) {
      // Copies the valid bytes gathered since the last fault in one go. For "a", FF, "b" this
      // appends "a", then the replacement, and moves `run` to 2; the "b" is appended after the
      // loop.
      out.append(text.substr(run, pos - run));
      out.append(kReplacement);
      run = pos + step.length;
    }
    pos += step.length;
  }
  // For valid text `run` is still 0 and this copies everything; after a fault at the very end it
  // appends nothing.
  out.append(text.substr(run));
  return out;
}

bool is_white_space(char32_t scalar) noexcept {
  // In ASCII, White_Space is exactly tab to carriage return and the space.
  if (scalar < 0x80) return scalar == 0x20 || (scalar >= 0x09 && scalar <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(scalar)) != 0;
}

namespace {

// An ASCII byte is always a whole scalar value of its own, whatever comes before or after it.
bool ascii_white_space(unsigned char c) noexcept { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

}  // namespace

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!ascii_white_space(byte)) break;
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8(text, pos);
    // An invalid sequence is not white space, so trimming stops in front of it.
    if (!step.valid || !is_white_space(step.scalar)) break;
    pos += step.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) noexcept {
  // From the end while the bytes are ASCII; only a non-ASCII byte needs the decoding from the start.
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80) {
    if (!ascii_white_space(static_cast<unsigned char>(text.back()))) return text;
    text.remove_suffix(1);
  }
  // The text is now empty or ends in a non-ASCII byte. The scan goes forward so that sequence
  // boundaries match those of decode_utf8; for "a" followed by U+00A0, `keep` stays 1 and the
  // no-break space is dropped.
  std::size_t keep = 0;  // end of the last scalar that is not white space
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8(text, pos);
    pos += step.length;
    if (!step.valid || !is_white_space(step.scalar)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

}  // namespace hal::text

namespace hal::text {

std::string to_lower(std::string_view text) {
  // ASCII text lower-cases alike under the Unicode mapping; without opening a case map it is much cheaper.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The repair comes first so that ICU is given only well-formed UTF-8.
  const std::string valid = repair_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) internal_fault("ICU cannot open its case map");
  // The spare room is only a first guess, as lower-casing can lengthen text: U+0130 grows from two
  // bytes to three.
  std::string out(valid.size() + 16, '\0');
  for (;;) {
    // The status must be reset on each pass, since ICU functions do nothing when they are passed a
    // failure code.
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                           static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the next pass has enough room.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) internal_fault("ICU cannot lower-case valid UTF-8");
    out.resize(static_cast<std::size_t>(n));
    break;
  }
  ucasemap_close(map);
  return out;
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dropping this CR keeps the pair from gaining a second one: "a\r\nb\n" becomes "a\r\nb\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the pair's LF follows
    if (text[i] == '\n') out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  split_white_space(text, out);
  return out;
}

void split_white_space(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  // Start of the current word; npos means that the scan is between words.
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    const Utf8Step step = byte < 0x80 ? Utf8Step{1, true, byte} : decode_utf8(text, pos);
    // An invalid sequence counts as part of a word, not as a separator.
    const bool blank = step.valid && is_white_space(step.scalar);
    if (blank && start != std::string_view::npos) {
      out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = pos;
    }
    pos += step.length;
  }
  // A word that reaches the end of the text has no blank after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
}

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace hal::text
