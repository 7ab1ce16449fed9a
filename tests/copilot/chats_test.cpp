// The saved chats, their commands, and the helpers the turn and the agent tools share.

#include <gtest/gtest.h>

#include "core/copilot/chats.hpp"
#include "core/runtime/file_io.hpp"
#include "platform/llm/sse.hpp"
#include "tests/copilot/fixture.hpp"
#include "tests/support/error_code.hpp"

namespace hal::copilot::test {
namespace {

TEST(Chats, TitlesFromTheFirstLine) {
  struct Case {
    std::string text, title;
  };
  const std::string sixty(60, 'a');
  std::string zh;
  for (int i = 0; i < 70; ++i) zh += "中";
  std::string zh60;
  for (int i = 0; i < 60; ++i) zh60 += "中";
  const std::vector<Case> cases{{"  hello  \r\nsecond", "hello"}, {"   \nsecond line", ""}, {sixty, sixty},
                                {sixty + "b", sixty + "…"},       {zh, zh60 + "…"},         {"", ""}};
  for (const auto& k : cases) {
    auto s = new_chat_record(k.text, std::nullopt);
    EXPECT_EQ(s.title, k.title) << k.text;
    EXPECT_EQ(s.created, s.updated);
    EXPECT_TRUE(s.items.empty());
  }
}

TEST(Chats, SaveLoadListDelete) {
  testing::TempDir dir;
  const auto chats = dir.path() / "copilot-chats";
  EXPECT_TRUE(list_chat_files(chats).empty());
  auto a = new_chat_record("first", std::string("web-1"));
  a.items.emplace_back(model::ChatUser{"A"});
  ASSERT_TRUE(save_chat_file(chats, a).has_value());
  const auto created = a.created;
  a.updated = 0;
  ASSERT_TRUE(save_chat_file(chats, a).has_value());
  EXPECT_EQ(a.created, created);
  auto b = new_chat_record("second", std::nullopt);
  ASSERT_TRUE(save_chat_file(chats, b).has_value());
  b.updated += 10;  // a later save
  write_file_atomic(chat_path(chats, b.id), json::serialize(b)).value();
  // Files that are not chats are left out.
  write_file_atomic(chats / "notes.txt", "x").value();
  write_file_atomic(chats / (Uuid::random().to_string() + ".JSON"), json::serialize(a)).value();
  write_file_atomic(chats / (Uuid::random().to_string() + ".tmp"), json::serialize(a)).value();
  const Uuid corrupt = Uuid::random();
  write_file_atomic(chat_path(chats, corrupt), "{\"id\":").value();
  auto list = list_chat_files(chats);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b.id);
  EXPECT_EQ(list[1].id, a.id);
  EXPECT_EQ(list[1].items, 1u);
  EXPECT_EQ(list[1].connection, std::optional<std::string>("web-1"));

  auto bad = load_chat_file(chats, corrupt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_parts(bad.error())[0].to_json(),
            "{\"code\":\"file.parse\",\"params\":{\"path\":\"" + chat_path(chats, corrupt).string() + "\"}}");
  auto missing = load_chat_file(chats, Uuid::random());
  ASSERT_FALSE(missing.has_value());
  const auto parts = error_parts(missing.error());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].to_json(), R"({"code":"chat.notFound","params":{}})");
  EXPECT_NE(parts[1].as_text(), nullptr);

  EXPECT_TRUE(delete_chat_file(chats, a.id).has_value());
  EXPECT_TRUE(delete_chat_file(chats, a.id).has_value());
  EXPECT_EQ(list_chat_files(chats).size(), 1u);
}

TEST(Chats, HistoryFallsBackToTheItems) {
  testing::TempDir dir;
  const std::vector<std::string> messages{"", ",\"messages\":null", ",\"messages\":{\"x\":1}",
                                          ",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"bogus\"}]}]"};
  for (const auto& m : messages) {
    SCOPED_TRACE(m);
    const Uuid id = Uuid::random();
    const std::string file =
        "{\"id\":\"" + id.to_string() + "\",\"title\":\"t\",\"created\":1,\"updated\":2" + m +
        ",\"items\":[{\"kind\":\"user\",\"text\":\"A\"},{\"kind\":\"tool\",\"id\":\"c\",\"tool\":\"x\","
        "\"summary\":\"\",\"status\":\"done\",\"output\":null,\"source\":\"copilot\"},"
        "{\"kind\":\"user\",\"text\":\"B\"},{\"kind\":\"assistant\",\"text\":\"C\"}]}";
    write_file_atomic(chat_path(dir.path(), id), file).value();
    auto loaded = load_chat_file(dir.path(), id);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(
        to_json(loaded->history).dump(),
        R"([{"role":"user","content":[{"type":"text","text":"A\n\nB"}]},{"role":"assistant","content":[{"type":"text","text":"C"}]}])");
  }
  // A valid history is kept as it is, every part kind included.
  const json::Value history = json::Value::parse(R"([
    {"role":"system","content":"be brief"},
    {"role":"user","content":[{"type":"text","text":"hi"},{"type":"image","data":{"type":"base64","value":"AA=="},"media_type":"png"}]},
    {"role":"assistant","content":[{"type":"reasoning","text":"r"},{"type":"toolcall","id":{"provider":"c1"},"function":{"name":"echo","arguments":{}}},{"type":"opaque","item":{"k":1},"replay":false}],"stop":"tool_use"},
    {"role":"user","content":[{"type":"toolresult","call":{"provider":"c1"},"name":"echo","content":[{"type":"json","value":[1]}],"is_error":true}]}
  ])");
  const Uuid id = Uuid::random();
  write_file_atomic(chat_path(dir.path(), id), "{\"id\":\"" + id.to_string() +
                                                   "\",\"title\":\"t\",\"created\":1,\"updated\":2,\"messages\":" +
                                                   history.dump() + ",\"items\":[]}")
      .value();
  auto loaded = load_chat_file(dir.path(), id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(to_json(loaded->history), history);
}

TEST(Chats, CommandsListOpenAndDelete) {
  Copilot c;
  EXPECT_EQ(c.ok("copilot_chats"), "[]");
  auto chat = new_chat_record("hello", std::nullopt);
  chat.items.emplace_back(model::ChatUser{"hello"});
  ASSERT_TRUE(save_chat_file(c.chats_dir(), chat).has_value());
  auto list = json::Value::parse(c.ok("copilot_chats"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["items"], 1);
  EXPECT_EQ(c.ok("copilot_chat", {{"id", chat.id.to_string()}}),
            "{\"id\":\"" + chat.id.to_string() +
                "\",\"title\":\"hello\",\"items\":[{\"kind\":\"user\",\"text\":\"hello\"}]}");
  EXPECT_FALSE(c.call("copilot_chat", {{"id", "../../etc/passwd"}}).first);
  EXPECT_EQ(c.ok("copilot_delete_chat", {{"id", chat.id.to_string()}}), "null");
  EXPECT_EQ(c.ok("copilot_delete_chat", {{"id", chat.id.to_string()}}), "null");
  EXPECT_EQ(c.ok("copilot_chats"), "[]");
}

// A folder in the place of one chat's file: the other chats are still listed, and opening that one is a coded
// error, not a command that ends without an answer.
TEST(Chats, AFolderInPlaceOfAChatFile) {
  Copilot c;
  auto kept = new_chat_record("kept", std::nullopt);
  ASSERT_TRUE(save_chat_file(c.chats_dir(), kept).has_value());
  const Uuid folder = Uuid::random();
  std::filesystem::create_directories(chat_path(c.chats_dir(), folder) / "inside");
  auto list = json::Value::parse(c.ok("copilot_chats"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], kept.id.to_string());
  const auto [good, reply] = c.call("copilot_chat", {{"id", folder.to_string()}});
  EXPECT_FALSE(good);
  const auto parts = json::Value::parse(reply)["parts"];
  ASSERT_EQ(parts.size(), 2u) << reply;
  EXPECT_EQ(parts[0], json::Value::parse(R"({"code":"chat.notFound","params":{}})"));
  EXPECT_EQ(parts[1]["text"], testing::os_message(EISDIR));
  EXPECT_NE(c.ok("copilot_chat", {{"id", kept.id.to_string()}}).find("\"title\":\"kept\""), std::string::npos);
}

TEST(Sse, EventsSplitAnywhere) {
  const std::string stream =
      ": keep-alive\r\nevent: delta\r\ndata: {\"t\":\"caf\xc3\xa9\"}\r\n\r\n"
      "data: line one\ndata: line two\n\n"
      "id: 7\rretry: 10\rdata:no space\r\r"
      "event: empty\n\n"
      "data\n\n";
  const std::vector<std::pair<std::string, std::string>> want{{"delta", "{\"t\":\"caf\xc3\xa9\"}"},
                                                              {"message", "line one\nline two"},
                                                              {"message", "no space"},
                                                              {"message", ""}};
  for (std::size_t split = 1; split <= stream.size(); ++split) {
    std::vector<std::pair<std::string, std::string>> got;
    llm::SseParser p([&](std::string_view e, std::string_view d) { got.emplace_back(e, d); });
    for (std::size_t i = 0; i < stream.size(); i += split) p.feed(std::string_view(stream).substr(i, split));
    ASSERT_EQ(got, want) << "split " << split;
  }
}

TEST(ToolSupport, TextsForTheModelAndTheChat) {
  auto chars = [](std::size_t n, const std::string& c) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += c;
    return s;
  };
  EXPECT_EQ(truncate_middle(chars(16000, "a")), chars(16000, "a"));
  EXPECT_EQ(truncate_middle(chars(10000, "é")), chars(10000, "é"));
  const std::string cut = truncate_middle(chars(4000, "h") + "x" + chars(12000, "t"));
  EXPECT_EQ(cut, chars(4000, "h") + "\n[… 1 characters omitted …]\n" + chars(12000, "t"));
  EXPECT_EQ(truncate_middle(chars(20000, "é")),
            chars(4000, "é") + "\n[… 4000 characters omitted …]\n" + chars(12000, "é"));

  EXPECT_EQ(tool_output_summary(std::vector<ToolContent>{TextContent{chars(4000, "ü")}}), chars(4000, "ü"));
  EXPECT_EQ(tool_output_summary(std::vector<ToolContent>{TextContent{chars(4001, "ü")}}), chars(4000, "ü") + "…");
  const std::uint8_t png[] = {1, 2, 3, 250};
  EXPECT_EQ(tool_output_summary(std::vector<ToolContent>{TextContent{"t"}, png_image_content(png)}), "t\n[screenshot]");
  EXPECT_EQ(std::get<ImageContent>(png_image_content(png)).data, "AQID+g==");

  EXPECT_EQ(error_text_for_model(Error(UserError("agent.wrongProtocol").with_param("expected", "RDP"))),
            "agent.wrongProtocol (expected=RDP)");
  EXPECT_EQ(error_text_for_model(user_error_from_cause(Error::message("boom"), "ssh.execFailed")),
            "ssh.execFailed: boom");
  EXPECT_EQ(json_tool_result(json::Value{{"a", 1}}), (std::vector<ToolContent>{TextContent{"{\n  \"a\": 1\n}"}}));
}

TEST(ToolSupport, SessionChoiceAndPrompt) {
  Copilot c;
  auto& reg = *c.app.sessions;
  session::SessionToken token;
  const Uuid rdp = Uuid::random(), other = Uuid::random();
  // An SSH session cannot be opened here without a server; the session-info map is what the choice reads.
  auto insert_info = [&](const Uuid& id, std::string name, session::SessionKind p) {
    ssh_session::SshSession fake;
    return reg.insert(id, token, fake, session::SessionInfo{std::move(name), "h", 1.0f, p});
  };
  EXPECT_FALSE(find_session_for_tool(c.app, json::Value::object(), std::nullopt).has_value());
  ASSERT_TRUE(insert_info(rdp, "desk", session::SessionKind::rdp));
  EXPECT_EQ(*find_session_for_tool(c.app, {{"session_id", 5}}, std::nullopt), rdp);
  EXPECT_FALSE(find_session_for_tool(c.app, {{"session_id", "nope"}}, rdp).has_value());
  EXPECT_FALSE(find_session_for_tool(c.app, {{"session_id", Uuid::random().to_string()}}, rdp).has_value());
  EXPECT_EQ(*find_session_for_tool(c.app, json::Value::object(), Uuid::random()), rdp);
  ASSERT_TRUE(insert_info(other, "web-1", session::SessionKind::ssh));
  EXPECT_FALSE(find_session_for_tool(c.app, json::Value::object(), std::nullopt).has_value());
  EXPECT_EQ(*find_session_for_tool(c.app, json::Value::object(), other), other);
  EXPECT_EQ(describe_tool_call(c.app, "run_command", {{"command", "uptime"}}, other), "web-1: uptime");
  EXPECT_EQ(describe_tool_call(c.app, "list_sessions", json::Value::object(), other), "web-1");
  EXPECT_EQ(describe_tool_call(c.app, "rdp_click", {{"x", 10.5}, {"y", 20}}, rdp), "desk: (0, 20)");
  EXPECT_EQ(describe_tool_call(c.app, "open_connection", {{"connection_id", "abc"}}, rdp), "abc");

  ASSERT_TRUE(reg.set_screenshot(rdp, 0.5f, 0, 0));
  EXPECT_EQ(rdp_tool_point(c.app, rdp, {{"x", 100.9}}), (DesktopPoint{201, 0}));
  EXPECT_EQ(rdp_tool_point(c.app, rdp, {{"x", -3}, {"y", 100000}}), (DesktopPoint{0, 8191}));
  ASSERT_TRUE(reg.set_screenshot(rdp, 0.0f, 0, 0));
  EXPECT_EQ(rdp_tool_point(c.app, rdp, {{"x", 1}}), (DesktopPoint{100, 0}));
  EXPECT_EQ(rdp_tool_point(c.app, Uuid::random(), {{"x", 7}}), (DesktopPoint{7, 0}));

  // The prompt names the focused session; a closed one gives the no-focus sentence; the language table.
  model::Stored chat;
  SharedHost focused(c.app, "pt", nullptr, chat, rdp);
  const auto prompt = build_system_prompt(focused);
  EXPECT_NE(
      prompt.find("\nThe user is looking at the RDP session \"desk\" on h (session_id " + rdp.to_string() + ").\n"),
      std::string::npos);
  EXPECT_TRUE(prompt.ends_with("- Answer in Brazilian Portuguese."));
  for (const auto& [lang, name] : std::vector<std::pair<std::string, std::string>>{{"es", "Spanish"},
                                                                                   {"zh", "Simplified Chinese"},
                                                                                   {"pt-BR", "English"},
                                                                                   {"PT", "English"},
                                                                                   {"", "English"},
                                                                                   {"de", "English"}}) {
    SharedHost h(c.app, lang, nullptr, chat, Uuid::random());
    const auto p = build_system_prompt(h);
    EXPECT_TRUE(p.ends_with("- Answer in " + name + ".")) << lang;
    EXPECT_NE(p.find("\nNo session tab is focused;"), std::string::npos);
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 9);
  }
}

}  // namespace
}  // namespace hal::copilot::test
