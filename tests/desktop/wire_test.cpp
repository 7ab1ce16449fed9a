// The records that carry channel messages and events to the page, channel references, and the outbox.

#include "platform/desktop/wire.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace wire = hal::desktop::wire;
using nlohmann::ordered_json;

// The span points into the caller's characters and copies nothing, so the text must outlive it.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Wire, Base64FollowsTheStandardAlphabetWithPadding) {
  // Lengths 0 to 6 cover each remainder of a division by three, and with it no, one and two
  // padding signs. The last two inputs produce / and +, the characters in which the URL-safe
  // alphabet differs.
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(wire::base64(bytes(in)), out) << in;
  // 769 bytes leave a remainder of one, so the padding is used as well. Since 7 is odd, i * 7 runs
  // through every byte value within 256 steps.
  std::vector<std::uint8_t> all(256 * 3 + 1);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  const std::string encoded = wire::base64(all);
  gsize size = 0;
  // GLib decodes the text as an independent check. It allocates the buffer, which therefore goes
  // back through g_free().
  guchar* decoded = g_base64_decode(encoded.c_str(), &size);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded, decoded + size), all);
  g_free(decoded);
}

TEST(Wire, RecordsCarryTheirLengthKindIdAndBase64) {
  // The leading number counts the characters after the colon: "b7 aGk=" has 7. An empty binary
  // record keeps its space and counts 3, while an end record drops both space and body.
  EXPECT_EQ(wire::record(wire::Kind::binary, 7, bytes("hi")), "7:b7 aGk=");
  EXPECT_EQ(wire::record(wire::Kind::binary, 7, {}), "3:b7 ");
  EXPECT_EQ(wire::record(wire::Kind::json, 4294967295u, bytes("{\"a\":1}")), "24:j4294967295 eyJhIjoxfQ==");
  EXPECT_EQ(wire::record(wire::Kind::end, 12, bytes("ignored")), "3:e12");
  EXPECT_EQ(wire::record(wire::Kind::event, 3, bytes("null")), "11:v3 bnVsbA==");
  const std::string big(100000, 'x');
  const std::string r = wire::record(wire::Kind::binary, 1, bytes(big));
  // The 100000 bytes become 133336 characters, and "b1 " makes 133339. That number has six digits,
  // so with the colon 7 characters are not counted.
  EXPECT_EQ(r, std::to_string(r.size() - 7) + ":b1 " + wire::base64(bytes(big)));
  EXPECT_EQ(wire::event_body("agent-approval", 3, R"({"requestId":"r"})"),
            R"({"event":"agent-approval","id":3,"payload":{"requestId":"r"}})");
  // The event name is escaped as a JSON string, and an empty payload becomes null so that the body
  // stays valid JSON.
  EXPECT_EQ(wire::event_body("a\"b", 1, ""), R"({"event":"a\"b","id":1,"payload":null})");
}

TEST(Wire, RawRecordsCarryKindIdLengthAndBytesAndBecomeTheTextForm) {
  using namespace std::string_literals;
  // The header is 9 bytes: the kind, then id and length in four bytes each, lowest byte first. The
  // s suffix keeps the zero bytes, at which a plain literal would end.
  EXPECT_EQ(wire::raw_record(wire::Kind::binary, 3, bytes("hi")), "b\x03\0\0\0\x02\0\0\0hi"s);
  EXPECT_EQ(wire::raw_record(wire::Kind::end, 0x01020304, bytes("ignored")), "e\x04\x03\x02\x01\0\0\0\0"s);
  const std::string big(70000, 'x');
  const std::string raw = wire::raw_record(wire::Kind::json, 4294967295u, bytes("{\"a\":1}")) +
                          wire::raw_record(wire::Kind::binary, 7, {}) + wire::raw_record(wire::Kind::end, 12, {}) +
                          wire::raw_record(wire::Kind::binary, 1, bytes(big)) +
                          wire::raw_record(wire::Kind::event, 3, bytes("null"));
  // The last record takes 9 + 4 = 13 bytes and the big one 9 + 70000, so this cuts out the big
  // one's header. 70000 is 0x11170, stored as 70 11 01 00.
  EXPECT_EQ(raw.substr(raw.size() - 13 - 70009, 9), "b\x01\0\0\0\x70\x11\x01\0"s);
  EXPECT_EQ(wire::text_batch(raw), "24:j4294967295 eyJhIjoxfQ==3:b7 3:e12" +
                                       wire::record(wire::Kind::binary, 1, bytes(big)) + "11:v3 bnVsbA==");
  EXPECT_EQ(wire::text_batch(""), "");
  // Cut records and unknown kinds are not a batch.
  for (const std::string& bad :
       {raw.substr(0, raw.size() - 1), raw.substr(0, 5), "x\x01\0\0\0\0\0\0\0"s, "b\x01\0\0\0\xff\xff\xff\xffhi"s}) {
    // The four cases are a body one byte short, a header cut after 5 bytes, the kind x, and a
    // length far beyond the data that follows.
    EXPECT_FALSE(wire::text_batch(bad).has_value()) << bad.size();
  }
}

TEST(Wire, ChannelReferencesAreTheTextFormWithAPositiveNumber) {
  EXPECT_EQ(wire::channel_reference(42), "__CHANNEL__:42");
  EXPECT_EQ(wire::parse_channel_reference("__CHANNEL__:42").value(), 42u);
  EXPECT_EQ(wire::parse_channel_reference("__CHANNEL__:4294967295").value(), 4294967295u);
  // Numbers run from 1 to 4294967295, so 0 and 4294967296 both fail. Signs, spaces and trailing
  // characters are refused too, as are values that are not strings.
  const std::vector<ordered_json> bad{
      "__CHANNEL__:0",
      "__CHANNEL__:",
      "__CHANNEL__:-1",
      "__CHANNEL__:+1",
      "__CHANNEL__:4294967296",
      "__CHANNEL__:12x",
      " __CHANNEL__:1",
      "__channel__:1",
      "CHANNEL:1",
      12,
      nullptr,
      ordered_json{{"__channel", 1}},
      ordered_json::array({"__CHANNEL__:1"}),
  };
  for (const auto& value : bad) {
    auto parsed = wire::parse_channel_reference(value);
    ASSERT_FALSE(parsed.has_value()) << value.dump();
    EXPECT_TRUE(parsed.error().starts_with("invalid channel value `")) << parsed.error();
  }
  EXPECT_EQ(wire::parse_channel_reference(12).error(),
            "invalid channel value `12`, expected a string in the `__CHANNEL__:ID` format");
}

TEST(Wire, TheOutboxHandsOverRecordsInOrderInBoundedBatches) {
  wire::Outbox box;
  EXPECT_TRUE(box.push("aaaa"));   // idle: the caller schedules a drain
  EXPECT_FALSE(box.push("bbbb"));  // a drain is already due
  EXPECT_FALSE(box.push("cccccccccccc"));
  EXPECT_FALSE(box.push("d"));
  // 4 + 4 = 8 fits the bound of 9, and the next 12 bytes would not. Records are handed over whole.
  EXPECT_EQ(box.take(9), "aaaabbbb");
  EXPECT_EQ(box.take(9), "cccccccccccc");  // a record larger than the bound still goes, alone
  EXPECT_EQ(box.take(9), "d");
  // The box is already empty here, but the drain that took "d" is still due to come back, so a
  // second one must not be scheduled.
  EXPECT_FALSE(box.push("e"));  // not idle until a take finds nothing
  EXPECT_EQ(box.take(100), "e");
  EXPECT_EQ(box.take(100), "");
  EXPECT_TRUE(box.push("f"));
  box.clear();
  EXPECT_EQ(box.take(100), "");
  EXPECT_TRUE(box.push("g"));
}

}  // namespace

namespace {

TEST(Wire, AcknowledgementsArePairsOfAChannelAndACount) {
  using hal::desktop::wire::parse_acks;
  // Channel 3 appears twice and gives two entries: the pairs are kept in order and not added up.
  auto acks = parse_acks("3:65536 5:120 3:1");
  ASSERT_TRUE(acks.has_value());
  ASSERT_EQ(acks->size(), 3u);
  EXPECT_EQ((*acks)[0].channel, 3u);
  EXPECT_EQ((*acks)[0].bytes, 65536u);
  EXPECT_EQ((*acks)[1].channel, 5u);
  EXPECT_EQ((*acks)[2].bytes, 1u);
  EXPECT_TRUE(parse_acks("")->empty());
  // Counts use the full 64 bits; one more, in the list below, is refused and does not wrap to 0.
  EXPECT_EQ(parse_acks("1:18446744073709551615")->at(0).bytes, 18446744073709551615u);
  // Channel numbers start at 1 and end at 32 bits, and exactly one space separates two pairs. One
  // bad pair spoils the whole text, even after a good one.
  for (const char* bad : {"3", "3:", ":5", "0:5", "3:5 ", " 3:5", "3:-1", "3:5x", "a:1", "4294967296:1",
                          "1:18446744073709551616", "3:5  4:1"}) {
    EXPECT_FALSE(parse_acks(bad).has_value()) << bad;
  }
}

}  // namespace
