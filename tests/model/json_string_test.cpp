/*
 * Pins how text becomes a JSON string, first by fixed cases and then by comparison with nlohmann
 * as a second implementation. The tests get their output through one helper that hands the writer
 * an empty buffer, except the one about appending, which shares a buffer between two calls. Bytes
 * that are not UTF-8 are expected to come out as U+FFFD, matching what the separate repair
 * function yields.
 */
#include "core/model/json_string.hpp"

#include "core/model/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace {

std::string written(std::string_view text) {
  std::string out;
  hal::json::write_string(out, text);
  return out;
}

TEST(JsonString, WritesTheEscapesOfTheMappingRules) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  // The NUL case needs its explicit length, since a view built from the bare literal would stop at
  // the NUL and be empty. A truncated sequence such as E0 A0 becomes one U+FFFD, while the encoded
  // surrogate ED A0 80 becomes three, one for each byte. Split literals keep the following b from
  // being read as a further hex digit.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\x\a.json)", R"("C:\\x\\a.json")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x01\x1f\x0b\x1b", R"("\u0001\u001f\u000b\u001b")"},
      {"a/b", R"("a/b")"},
      {"\x7F", "\"\x7F\""},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"a\xE0\xA0"
       "b\n",
       "\"a\xEF\xBF\xBD"
       "b\\n\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"x\xF0\x9F\x98", "\"x\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.text), c.json) << testing::PrintToString(std::string(c.text));
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "[";
  hal::json::write_string(out, "a");
  out.push_back(',');
  hal::json::write_string(out, "b");
  EXPECT_EQ(out, R"(["a","b")");
}

TEST(JsonString, EscapesEveryControlCharacter) {
  for (int c = 0; c < 0x20; ++c) {
    const std::string text(1, static_cast<char>(c));
    const std::string json = written(text);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text) << c;
    EXPECT_EQ(json, nlohmann::json(text).dump()) << c;  // nlohmann writes the same escapes
  }
}

// Random text: valid UTF-8 is written as nlohmann writes it; any bytes are written as their repair,
// and the result parses back to the repaired text and fits the size bound.
TEST(JsonString, AgreesWithNlohmannOnRandomText) {
  // Neighbouring pieces can join: E0 A0 followed by 80 is the valid character U+0800. So the
  // expected text is repaired as a whole after joining, not piece by piece.
  const std::string_view pieces[] = {"a",
                                     " ",
                                     "\"",
                                     "\\",
                                     "/",
                                     "\n",
                                     "\t",
                                     "\x01",
                                     "\x1f",
                                     "\x7f",
                                     "\xC3\xA9",
                                     "\xE2\x82\xAC",
                                     "\xF0\x9F\x98\x80",
                                     "\xFF",
                                     "\xE0\xA0",
                                     "\xED\xA0\x80",
                                     "\x80",
                                     "a run of plain text",
                                     "0123456"};
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<std::size_t> size(0, 16);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (std::size_t n = size(random); n > 0; --n) text.append(pieces[pick(random)]);
    const std::string json = written(text);
    const std::string repaired = hal::text::repair_utf8(text);
    ASSERT_EQ(json, written(repaired)) << testing::PrintToString(text);
    // The repaired text goes to nlohmann because dump() throws on invalid UTF-8 by default.
    ASSERT_EQ(json, nlohmann::json(repaired).dump()) << testing::PrintToString(text);
    ASSERT_EQ(nlohmann::json::parse(json).get<std::string>(), repaired) << testing::PrintToString(text);
    // The room a wiping writer makes before the text is written.
    ASSERT_GE(hal::json::written_size_bound(text) + 2, json.size()) << testing::PrintToString(text);
  }
}

}  // namespace
