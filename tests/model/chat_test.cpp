// Saved chats, the chat list's view of them, tool items and the events of a copilot turn.
#include "core/model/chat.hpp"

#include <gtest/gtest.h>

#include "tests/model/json_cases.hpp"

namespace {

using hal::test::JsonCase;
using hal::test::read_ok;
using hal::test::slice_error;
using hal::test::value_error;
using namespace hal::model;

// Feeds literal JSON to the chat readers and compares the resulting value, its re-serialized text
// or the exact error message. Errors come by two routes: slice_error reads text and reports a line
// and column, while value_error gives a message without a position; both answer "<ok>" when
// reading succeeds. The chat id is spliced into inputs and expected texts alike, so its 36
// characters count towards the columns expected in the error table. The tests share constants but
// no mutable state, so they can run in any order.
const std::string kChatId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The keys stand in the order the serializer writes them, with `output` spelled out as null,
// because FileText compares this text byte for byte after a round trip.
const std::string kTool = R"({"kind":"tool","id":"c1","tool":"run_command","summary":"uptime on web","status":"done",)"
                          R"("output":null,"source":"mcp"})";

// A chat file with `created`, `updated` and `items` replaceable.
std::string chat(std::string_view created, std::string_view updated, std::string_view items) {
  // Expected columns depend on this layout. Up to the end of the title it takes 56 characters;
  // `,"updated":` adds 11, so with no `created`, a one-digit `updated` and `[]` the closing brace
  // is column 80. Passing `,"created":1` shifts everything after it by 12.
  return "{\"id\":\"" + kChatId + "\",\"title\":\"t\"" + std::string(created) + ",\"updated\":" + std::string(updated) +
         ",\"items\":" + std::string(items) + "}";
}

// The exact content of a chat file.
TEST(Chat, FileText) {
  // `updated` is 18446744073709551615, the largest unsigned 64-bit value, which a reader going
  // through a signed integer or a double would not keep. The arguments list `b` before `a`, so a
  // writer that sorted keys would fail the comparison below.
  const std::string golden =
      "{\"id\":\"" + kChatId +
      "\",\"title\":\"Disk \\\"usage\\\"\",\"created\":1700000000,\"updated\":18446744073709551615,"
      "\"connection\":\"web\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]},"
      "{\"role\":\"assistant\",\"content\":[{\"type\":\"toolcall\",\"id\":{\"local\":\"" +
      kChatId +
      "\"},"
      "\"function\":{\"name\":\"run_command\",\"arguments\":{\"b\":1.5,\"a\":[]}}}]}],"
      "\"items\":[{\"kind\":\"user\",\"text\":\"hi\"},{\"kind\":\"assistant\",\"text\":\"\"}," +
      kTool + "]}";
  Stored s = read_ok<Stored>(golden);
  EXPECT_EQ(s.title, "Disk \"usage\"");
  EXPECT_EQ(s.updated, 18446744073709551615u);
  ASSERT_EQ(s.items.size(), 3u);
  const auto& tool = std::get<ChatItem::Tool>(s.items[2]);
  EXPECT_EQ(tool.status, ToolStatus::Done);
  EXPECT_EQ(tool.source, ToolSource::Mcp);
  EXPECT_FALSE(tool.output);
  EXPECT_EQ(hal::json::serialize(s), golden);
  // Whitespace after the document is accepted, but a second value is not: the error names the
  // first character past the end, hence size plus one.
  EXPECT_EQ(read_ok<Stored>(golden + "\n"), s);
  EXPECT_EQ(slice_error<Stored>(golden + "{}"),
            "trailing characters at line 1 column " + std::to_string(golden.size() + 1));
}

TEST(Chat, History) {
  // Absent or null: none, written as an empty list; any other value is kept as it is.
  for (const char* extra : {"", ",\"messages\":null"}) {
    Stored s = read_ok<Stored>(chat(",\"created\":1" + std::string(extra), "2", "[]"));
    EXPECT_FALSE(s.messages);
    EXPECT_EQ(hal::json::serialize(s), "{\"id\":\"" + kChatId +
                                           "\",\"title\":\"t\",\"created\":1,\"updated\":2,\"connection\":null,"
                                           "\"messages\":[],\"items\":[]}");
  }
  // The history need not be a list. The object has `z` before `a` to show that key order survives
  // reading and writing.
  for (const char* value : {"\"text\"", "{\"z\":1,\"a\":[true]}", "7"}) {
    Stored s = read_ok<Stored>(chat(",\"created\":1,\"messages\":" + std::string(value), "2", "[]"));
    ASSERT_TRUE(s.messages);
    EXPECT_EQ(hal::json::serialize(*s.messages), value);
  }
}

TEST(Chat, StoredAndHeadReading) {
  struct Row {
    std::string input;
    std::string stored;
    std::string head;
  };
  // Each row gives one input and the result of both readers. Stored needs `created` and parses the
  // items, while Head ignores `created` and skips over item contents, so an unknown kind such as
  // `note` stops Stored at column 104 and passes Head. Head still needs well-formed JSON: for
  // `[1,]` Stored stops at the `1` in column 91, Head at the bracket after the comma in column 93.
  // In array form the two differ in position: the fourth element is `updated` for Stored but
  // `connection` for Head.
  const Row rows[] = {
      {chat("", "2", "[]"), "missing field `created` at line 1 column 80", "<ok>"},
      {chat(",\"created\":1", "2", "[{\"kind\":\"note\"}]"),
       "unknown variant `note`, expected one of `user`, `assistant`, `tool` at line 1 column 104", "<ok>"},
      {chat(",\"created\":1", "-1", "[]"), "invalid value: integer `-1`, expected u64 at line 1 column 81",
       "invalid value: integer `-1`, expected u64 at line 1 column 81"},
      {chat(",\"created\":1", "1.5e9", "[]"),
       "invalid type: floating point `1500000000.0`, expected u64 at line 1 column 84",
       "invalid type: floating point `1500000000.0`, expected u64 at line 1 column 84"},
      {chat(",\"created\":1", "0", "{}"), "invalid type: map, expected a sequence at line 1 column 89",
       "invalid type: map, expected a sequence at line 1 column 89"},
      {chat(",\"created\":1", "0", "[1,]"),
       "invalid type: integer `1`, expected internally tagged enum ChatItem at line 1 column 91",
       "trailing comma at line 1 column 93"},
      {chat("", "0", "[[[[]]],{\"kind\":\"x\"},\"s\""),
       "invalid type: sequence, expected variant identifier at line 1 column 79",
       "expected `,` or `]` at line 1 column 102"},
      {"{\"id\":\"" + kChatId + "\",\"title\":\"t\",\"updated\":1}", "missing field `created` at line 1 column 69",
       "missing field `items` at line 1 column 69"},
      {"[\"" + kChatId + "\",\"t\",1,2,null,null]",
       "invalid length 6, expected struct Stored with 7 elements at line 1 column 58",
       "invalid type: integer `2`, expected a string at line 1 column 47"},
      {"[\"" + kChatId + "\",\"t\",9,null,[{},[]]]", "invalid type: null, expected u64 at line 1 column 50", "<ok>"},
      {"[\"" + kChatId + "\",\"t\",1]", "invalid length 3, expected struct Stored with 7 elements at line 1 column 46",
       "invalid length 3, expected struct Head with 5 elements at line 1 column 46"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(slice_error<Stored>(r.input), r.stored) << r.input;
    EXPECT_EQ(slice_error<Head>(r.input), r.head) << r.input;
  }

  // The chat list counts items without reading them.
  Head head = read_ok<Head>(chat(",\"created\":1,\"messages\":{\"x\":[1]}", "9",
                                 "[{\"kind\":\"nope\"},[],\"x\",null,{\"a\":{\"b\":[1,2]}}]"));
  // Five elements of mixed types, nested ones included, count as five: the count covers the outer
  // list and not what lies inside its elements.
  EXPECT_EQ(head.items, 5u);
  EXPECT_EQ(head.updated, 9u);
  ChatSummary summary = ChatSummary::of(head);
  EXPECT_EQ(hal::json::serialize(summary),
            "{\"id\":\"" + kChatId + "\",\"title\":\"t\",\"updated\":9,\"connection\":null,\"items\":5}");
  // Counting must also work when the input is an already parsed value instead of text.
  EXPECT_EQ(hal::json::from_value<Head>(hal::json::Value::parse(chat("", "1", "[1,2,3]")))->items, 3u);
}

TEST(Chat, Items) {
  // In array form the tag comes first and is taken off before the rest is counted, so
  // `["tool","c1"]` is reported as length 1 of 6. All six must be present there, even a null
  // `output`, whereas the object form may leave `output` out. Kind, status and source names are
  // matched case-sensitively.
  const JsonCase cases[] = {
      {R"({"id":"c1","tool":"t","summary":"s","status":"pending","source":"copilot","kind":"tool"})", "<ok>"},
      {R"(["user","hi"])", "<ok>"},
      {R"(["tool","c1","t","s","running",null,"copilot"])", "<ok>"},
      {R"({"kind":"tool","id":"c1","tool":"t","summary":"s","status":"done"})", "missing field `source`"},
      {R"({"kind":"tool","id":"c1","tool":"t","summary":"s","source":"mcp"})", "missing field `status`"},
      {R"({"kind":"tool","id":"c1","tool":"t","summary":"s","status":"Done","source":"mcp"})",
       "unknown variant `Done`, expected one of `pending`, `running`, `done`, `denied`, `error`"},
      {R"({"kind":"tool","id":"c1","tool":"t","summary":"s","status":"done","source":"MCP"})",
       "unknown variant `MCP`, expected `copilot` or `mcp`"},
      {R"({"kind":"User","text":"x"})", "unknown variant `User`, expected one of `user`, `assistant`, `tool`"},
      {R"({"kind":"assistant"})", "missing field `text`"},
      {R"({"text":"x"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"(["tool","c1"])", "invalid length 1, expected struct variant ChatItem::Tool with 6 elements"},
      {R"("user")", "invalid type: string \"user\", expected internally tagged enum ChatItem"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<ChatItem>(c.input), c.expected) << c.input;
  // Column 21 is the end of the second `kind` key, so the repeat is refused before its value is
  // read, even though both values agree.
  EXPECT_EQ(slice_error<ChatItem>(R"({"kind":"user","kind":"user","text":"x"})"),
            "duplicate field `kind` at line 1 column 21");
  // The tag may stand anywhere; it is written first, and `output` always.
  EXPECT_EQ(
      hal::json::serialize(read_ok<ChatItem>(cases[0].input)),
      R"({"kind":"tool","id":"c1","tool":"t","summary":"s","status":"pending","output":null,"source":"copilot"})");
  EXPECT_EQ(
      read_ok<ChatItem>(cases[0].input),
      read_ok<ChatItem>(
          R"({"kind":"tool","source":"copilot","status":"pending","summary":"s","tool":"t","id":"c1","output":null})"));
}

// put_tool_item finds an existing tool item by its id and replaces it where it stands; an unknown
// id is appended. After a, b and a again, the list is user, a, b: three items, with a still ahead
// of b and now carrying its final status and output.
TEST(Chat, PutToolItem) {
  Stored s;
  s.items.emplace_back(ChatItem::User{"hi"});
  ToolItem a{"a", "read_screen", "s", ToolStatus::Pending, std::nullopt, ToolSource::Copilot};
  ToolItem b{"b", "run_command", "s", ToolStatus::Pending, std::nullopt, ToolSource::Copilot};
  s.put_tool_item(a);
  s.put_tool_item(b);
  a.status = ToolStatus::Done;
  a.output = "ok";
  s.put_tool_item(a);
  ASSERT_EQ(s.items.size(), 3u);
  EXPECT_EQ(static_cast<const ToolItem&>(std::get<ChatItem::Tool>(s.items[1])), a);
  EXPECT_EQ(static_cast<const ToolItem&>(std::get<ChatItem::Tool>(s.items[2])), b);
}

TEST(Chat, EventsAndPayloads) {
  const hal::Uuid id = *hal::Uuid::parse(kChatId);
  ToolItem item{"c1", "run_command", "uptime on web", ToolStatus::Done, std::nullopt, ToolSource::Mcp};
  // A bare tool item has no `kind` key, unlike the same item inside a chat's list, where the tag
  // is written first.
  const std::string item_text =
      R"({"id":"c1","tool":"run_command","summary":"uptime on web","status":"done","output":null,"source":"mcp"})";
  // Every variant appears here with its `type` tag first. An error without parts still writes an
  // empty `parts` list, so the receiver can iterate over it without checking for the key.
  const std::pair<CopilotEvent, std::string> events[] = {
      {CopilotEvent::Chat{id, "New"}, "{\"type\":\"chat\",\"id\":\"" + kChatId + "\",\"title\":\"New\"}"},
      {CopilotEvent::Text{"par"}, R"({"type":"text","text":"par"})"},
      {CopilotEvent::Tool{item}, R"({"type":"tool","item":)" + item_text + "}"},
      {CopilotEvent::Approval{id, "c1"}, "{\"type\":\"approval\",\"requestId\":\"" + kChatId + "\",\"toolId\":\"c1\"}"},
      {CopilotEvent::Done{}, R"({"type":"done"})"},
      {CopilotEvent::Error{}, R"({"type":"error","parts":[]})"},
      {CopilotEvent::Error{{hal::Part::Coded{"ai.request", {}}, hal::Part::Text{"timeout"}}},
       R"({"type":"error","parts":[{"code":"ai.request","params":{}},{"text":"timeout"}]})"},
  };
  for (const auto& [event, text] : events) EXPECT_EQ(hal::json::serialize(event), text);
  EXPECT_EQ(hal::json::serialize(ApprovalRequest{id, item}),
            "{\"requestId\":\"" + kChatId + "\",\"item\":" + item_text + "}");
  EXPECT_EQ(hal::json::serialize(AgentActivity{item}), "{\"item\":" + item_text + "}");
  EXPECT_EQ(hal::json::serialize(ChatView{id, "t", {ChatItem::User{"hi"}}}),
            "{\"id\":\"" + kChatId + "\",\"title\":\"t\",\"items\":[{\"kind\":\"user\",\"text\":\"hi\"}]}");
}

}  // namespace
