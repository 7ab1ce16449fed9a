/*
 * Checks the UTF-8 helpers first against tables written by hand and then against ICU on generated
 * bytes. The tables for decode_utf8 fix how many bytes one ill-formed run covers, and the later
 * tests hold counting, repair and truncation to that same division: one run counts as one scalar
 * and is repaired to one U+FFFD. Truncation and trimming return the original bytes, even invalid
 * ones, while repair and lower-casing replace them. A change to how runs are divided therefore has
 * to keep all these helpers in step.
 */
#include "core/model/text.hpp"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using hal::text::count_scalars;
using hal::text::decode_utf8;
using hal::text::is_valid_utf8;
using hal::text::repair_utf8;
using hal::text::trim;
using hal::text::trim_end;
using hal::text::trim_start;
using hal::text::truncate_scalars;

// Must stay above kTexts, whose initialiser joins it into expected strings. Both are built at run
// time in order of definition, so a later definition would be used before it exists.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, DecodesOneSequence) {
  // The length is the number of bytes to step over, for invalid input too. It is at least 1 in
  // each case, which lets a loop over the text make progress.
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool valid;
    char32_t scalar;
  };
  // An invalid step covers the longest start of a sequence that could still have become valid. E0
  // A0 is such a start, so it takes 2 bytes and leaves a following x alone. After ED the second
  // byte may only be 80 to 9F, so ED A0 80 stops after 1 byte. The literal "\xC3" "A" is split
  // because A would otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {"A", 1, true, U'A'},
      {"\x7F", 1, true, 0x7F},
      {"\xC3\xA9", 2, true, 0xE9},
      {"\xE2\x82\xAC", 3, true, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, true, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, true, 0x10FFFF},
      {"\xEF\xBB\xBF", 3, true, 0xFEFF},
      {"\x80", 1, false, 0xFFFD},            // lone continuation byte
      {"\xC0\xAF", 1, false, 0xFFFD},        // overlong lead
      {"\xC1\xBF", 1, false, 0xFFFD},
      {"\xE0\x80\x80", 1, false, 0xFFFD},    // overlong three-byte form
      {"\xE0\xA0", 2, false, 0xFFFD},        // truncated: maximal subpart of two bytes
      {"\xE0\xA0x", 2, false, 0xFFFD},
      {"\xED\xA0\x80", 1, false, 0xFFFD},    // surrogate D800
      {"\xED\x9F\xBF", 3, true, 0xD7FF},
      {"\xF0\x8F\xBF\xBF", 1, false, 0xFFFD},  // overlong four-byte form
      {"\xF0\x9F\x98", 3, false, 0xFFFD},
      {"\xF4\x90\x80\x80", 1, false, 0xFFFD},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 1, false, 0xFFFD},
      {"\xFF", 1, false, 0xFFFD},
      {"\xC3"
       "A",
       1, false, 0xFFFD},
  };
  for (const Case& c : cases) {
    const auto step = decode_utf8(c.bytes, 0);
    EXPECT_EQ(step.length, c.length) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(step.valid, c.valid) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(static_cast<std::uint32_t>(step.scalar), static_cast<std::uint32_t>(c.scalar));
  }
}

TEST(Text, AppendsUtf8) {
  struct Case {
    char32_t scalar;
    std::string_view bytes;
  };
  // Surrogates and values above U+10FFFF have no UTF-8 form and are appended as U+FFFD, so the
  // output stays valid. 0x7FF and 0xFFFF are the last scalars that fit in two and three bytes.
  const Case cases[] = {{U'A', "A"},
                        {0xE9, "\xC3\xA9"},
                        {0x7FF, "\xDF\xBF"},
                        {0x20AC, "\xE2\x82\xAC"},
                        {0xFFFF, "\xEF\xBF\xBF"},
                        {0x1F600, "\xF0\x9F\x98\x80"},
                        {0xD800, kFffd},
                        {0xDFFF, kFffd},
                        {0x110000, kFffd}};
  for (const Case& c : cases) {
    // Starting from "x" shows that the function adds to the string and does not replace it.
    std::string out = "x";
    hal::text::append_utf8(out, c.scalar);
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << static_cast<std::uint32_t>(c.scalar);
  }
}

// The repaired text is an owning string because several rows build it by joining kFffd. A view of
// such a temporary would dangle once the table is initialised.
struct TextCase {
  std::string_view text;
  std::size_t scalars;
  bool valid;
  std::string repaired;
};

// The scalar count follows the steps of decode_utf8. ED A0 80 gives 3, since ED fails alone and A0
// and 80 are then lone continuation bytes, while the truncated F0 9F 98 is one run and gives 1.
// The row with an embedded zero passes its length of 3, because a plain literal would end at the
// zero.
const TextCase kTexts[] = {
    {"", 0, true, ""},
    {"abc", 3, true, "abc"},
    {"h\xC3\xA9llo", 5, true, "h\xC3\xA9llo"},
    {"\xE2\x82\xAC 5", 3, true, "\xE2\x82\xAC 5"},
    {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, true, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
    {std::string_view("a\0b", 3), 3, true, std::string("a\0b", 3)},
    {"\xFF", 1, false, kFffd},
    {"a\xE0\xA0"
     "b",
     3, false, "a" + kFffd + "b"},
    {"\xED\xA0\x80", 3, false, kFffd + kFffd + kFffd},
    {"\xC0\xAF", 2, false, kFffd + kFffd},
    {"\xF4\x90\x80\x80", 4, false, kFffd + kFffd + kFffd + kFffd},
    {"\xF0\x9F\x98", 1, false, kFffd},
    {"ok\xF0\x9F\x98", 3, false, "ok" + kFffd},
    {"\x80\x80"
     "x",
     3, false, kFffd + kFffd + "x"},
};

TEST(Text, CountsValidatesAndRepairs) {
  for (const TextCase& c : kTexts) {
    const std::string shown = testing::PrintToString(std::string(c.text));
    EXPECT_EQ(count_scalars(c.text), c.scalars) << shown;
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << shown;
    EXPECT_EQ(repair_utf8(c.text), c.repaired) << shown;
    // Repair must keep the scalar count and leave valid text, so a count taken before the repair
    // still holds after it.
    EXPECT_EQ(count_scalars(repair_utf8(c.text)), c.scalars) << shown;
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.text))) << shown;
  }
}

TEST(Text, TruncatesAtScalarBoundaries) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view expected;
  };
  // The limit counts scalars, not bytes, and a limit beyond the end returns the whole text. An
  // ill-formed run is kept or dropped as a unit and is not repaired: cutting a, E0 A0, b to 2
  // returns the three bytes a, E0 and A0.
  const Case cases[] = {
      {"hello", 0, ""},
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 99, "hello"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"h\xC3\xA9llo", 1, "h"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
      {"\xFF\xFF"
       "a",
       1, "\xFF"},
      {"a\xE0\xA0"
       "b",
       2, "a\xE0\xA0"},
      {"", 4, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_scalars(c.text, c.max), c.expected)
        << testing::PrintToString(std::string(c.text)) << " " << c.max;
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view both;
    std::string_view start;
    std::string_view end;
  };
  // The last row ends in E2 80, the first two bytes of U+2028 and U+2009. Trimming from the end
  // must not take this fragment for white space.
  const Case cases[] = {
      {"", "", "", ""},
      {"x", "x", "x", "x"},
      {" \t\n x y \r\n", "x y", "x y \r\n", " \t\n x y"},
      {"\v\fx\v\f", "x", "x\v\f", "\v\fx"},
      {"   ", "", "", ""},
      {"\xC2\xA0x\xC2\xA0", "x", "x\xC2\xA0", "\xC2\xA0x"},                  // U+00A0 no-break space
      {"\xE3\x80\x80x\xE2\x80\xA8", "x", "x\xE2\x80\xA8", "\xE3\x80\x80x"},  // U+3000, U+2028
      {"\xC2\x85x\xE2\x80\x89", "x", "x\xE2\x80\x89", "\xC2\x85x"},          // U+0085, U+2009
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // nor is U+FEFF
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},                                   // invalid bytes are kept
      {" \xE2\x80", "\xE2\x80", "\xE2\x80", " \xE2\x80"},
  };
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(std::string(c.text));
    EXPECT_EQ(trim(c.text), c.both) << shown;
    EXPECT_EQ(trim_start(c.text), c.start) << shown;
    EXPECT_EQ(trim_end(c.text), c.end) << shown;
  }
}

// ICU's conversion with U+FFFD substitution, back to UTF-8; and whether it needed no substitution.
struct IcuView {
  std::string repaired;
  std::size_t scalars = 0;
  bool valid = false;
};

IcuView icu_view(const std::string& bytes) {
  IcuView view;
  // One UTF-16 unit per input byte is enough: a four-byte sequence gives two units, and an invalid
  // byte gives at most one. The extra unit leaves room for the terminator and keeps the buffer
  // non-empty for empty input.
  std::vector<UChar> utf16(bytes.size() + 1);
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, &substitutions, &status);
  // EXPECT is used because a fatal ASSERT returns without a value, which does not compile in a
  // function that returns IcuView.
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  view.valid = substitutions == 0;
  // Counts a surrogate pair as one, so the result is in scalars and can be compared with
  // count_scalars.
  view.scalars = static_cast<std::size_t>(u_countChar32(utf16.data(), length));
  // The worst case is an input of invalid bytes that each become U+FFFD, which takes three bytes
  // in UTF-8. One more byte holds the terminator.
  std::string out(bytes.size() * 3 + 1, '\0');
  int32_t out_length = 0;
  // ICU calls return at once when the status passed in already holds a failure, so each conversion
  // starts from a fresh one.
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, utf16.data(), length, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(out_length));
  view.repaired = out;
  return view;
}

// Random byte strings drawn mostly from bytes that make or break sequences agree with ICU.
TEST(Text, AgreesWithIcuOnRandomBytes) {
  // The pool holds the edges of the second-byte ranges: A0 after E0, 9F after ED, 90 after F0 and
  // 8F after F4. Uniformly random bytes would reach these cases far less often.
  const std::uint8_t pool[] = {'a',  ' ',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                               0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // The fixed seed makes a failure repeatable. The distributions are not specified exactly by the
  // standard, so another standard library may draw different strings.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(pool) - 1);
  std::uniform_int_distribution<std::size_t> size(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    for (std::size_t n = size(random); n > 0; --n) bytes.push_back(static_cast<char>(pool[pick(random)]));
    const IcuView icu = icu_view(bytes);
    ASSERT_EQ(repair_utf8(bytes), icu.repaired) << testing::PrintToString(bytes);
    ASSERT_EQ(count_scalars(bytes), icu.scalars) << testing::PrintToString(bytes);
    ASSERT_EQ(is_valid_utf8(bytes), icu.valid) << testing::PrintToString(bytes);
    const std::string_view cut = truncate_scalars(bytes, 3);
    ASSERT_EQ(count_scalars(cut), std::min<std::size_t>(3, icu.scalars));
    // The repaired cut must be a prefix of the repaired whole. Cutting C3 A9 after C3 would break
    // this, as the cut would end in U+FFFD where the whole text has U+00E9.
    ASSERT_EQ(repair_utf8(bytes).substr(0, repair_utf8(cut).size()), repair_utf8(cut));
  }
}

// Lower-casing has to see the whole string. In the sigma case the same capital becomes CF 83 at
// the start of the word and CF 82 at its end, so a mapping of one scalar at a time would fail. An
// invalid byte comes out as U+FFFD.
TEST(Text, LowerCasesWithTheFullMapping) {
  EXPECT_EQ(hal::text::to_lower("ABC abc"), "abc abc");
  EXPECT_EQ(hal::text::to_lower("\xC3\x84rger"), "\xC3\xA4rger");       // Ärger
  EXPECT_EQ(hal::text::to_lower("\xC4\xB0"), "i\xCC\x87");              // İ: two scalars, longer than the input
  EXPECT_EQ(hal::text::to_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
  EXPECT_EQ(hal::text::to_lower("A\xFF"), "a" + kFffd);
  EXPECT_EQ(hal::text::to_lower(""), "");
}

}  // namespace
