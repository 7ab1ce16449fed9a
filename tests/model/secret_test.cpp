// Secret texts: every buffer they drop is wiped, and JSON text is decoded straight into them.
#include "core/model/secret.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/model/json_cases.hpp"

namespace {

using hal::SecretString;
using hal::test::slice_error;

// The bytes of a secret's buffer after its text, up to and including the terminating byte of its capacity.
bool tail_is_zero(const SecretString& s) {
  for (std::size_t i = s.size(); i <= s.capacity(); ++i)
    if (s.c_str()[i] != '\0') return false;
  return true;
}

TEST(SecretString, ValueSemantics) {
  SecretString a("hunter2");
  SecretString b = a;
  EXPECT_EQ(b.view(), "hunter2");
  EXPECT_EQ(a, b);
  SecretString c = std::move(a);
  EXPECT_EQ(c.view(), "hunter2");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is empty
  EXPECT_EQ(a.c_str(), std::string_view(""));
  b = SecretString("other");
  EXPECT_EQ(b.view(), "other");
  EXPECT_NE(b, c);
  b = c;
  EXPECT_EQ(b, c);
  const SecretString& same = b;
  b = same;  // self-assignment keeps the text
  EXPECT_EQ(b.view(), "hunter2");
  EXPECT_EQ(SecretString(), SecretString(""));
  EXPECT_EQ(b.copy_to_plain(), "hunter2");
}

TEST(SecretString, ReplacedBytesAreWiped) {
  SecretString s("a long secret text of some length");
  const std::size_t cap = s.capacity();
  s.assign("short");
  EXPECT_EQ(s.view(), "short");
  EXPECT_EQ(s.capacity(), cap);
  EXPECT_TRUE(tail_is_zero(s));
  // Growth moves the text to a new buffer and keeps it whole.
  for (int i = 0; i < 10; ++i) s.append(s.view());
  EXPECT_EQ(s.size(), 5u << 10);
  EXPECT_EQ(s.view().substr(s.size() - 5), "short");
  EXPECT_EQ(std::string_view(s.c_str()).size(), s.size());
  s.assign(s.view().substr(1, 4));  // from its own buffer
  EXPECT_EQ(s.view(), "hort");
  EXPECT_TRUE(tail_is_zero(s));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.capacity(), 0u);

  std::string plain = "{\"secrets\":{\"x\":\"pw\"}}";
  plain.reserve(100);
  const char* data = plain.data();
  const std::size_t plain_cap = plain.capacity();
  hal::wipe(plain);
  EXPECT_TRUE(plain.empty());
  for (std::size_t i = 0; i < plain_cap; ++i) ASSERT_EQ(data[i], '\0') << i;
}

// Secrets are read from JSON text with the same messages and positions as any other text.
TEST(SecretString, ReadsLikeAPlainString) {
  const char* inputs[] = {
      R"(["plain","e\u0301\n\"q\"\\ \ud83d\ude00 tail"])",
      "[\"a\x01\"]",
      R"(["a\q"])",
      "[\"\xff\\n\"]",
      "[\"\xff\x01\"]",
      R"(["\ud800"])",
      R"(["abc)",
      R"([5])",
      R"([null])",
  };
  for (const char* text : inputs) {
    EXPECT_EQ(slice_error<std::vector<SecretString>>(text), slice_error<std::vector<std::string>>(text)) << text;
    auto secret = hal::json::from_slice<std::vector<SecretString>>(text);
    auto plain = hal::json::from_slice<std::vector<std::string>>(text);
    if (!secret || !plain) continue;
    ASSERT_EQ(secret->size(), plain->size());
    for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ((*secret)[i].view(), (*plain)[i]);
  }
  auto from_value = hal::json::from_value<SecretString>(hal::json::Value("x\ny"));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->view(), "x\ny");
  EXPECT_EQ(hal::test::value_error<SecretString>("1"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(hal::json::serialize(SecretString("a\"b")), "\"a\\\"b\"");
}

}  // namespace
