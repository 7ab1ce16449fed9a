// The executor's dispatch and the tools that only look at the saved connections and the registry, over a
// real connection store in a temporary data folder.

#include <gtest/gtest.h>

#include "core/rdp/command.hpp"
#include "tests/agent/fixture.hpp"

namespace hal::agent::test {
namespace {

TEST(Executor, NamesAreMatchedExactly) {
  Agent a;
  for (const std::string name : {"List_Sessions", "press_enter", "list_sessions ", "", "rdp_Click"}) {
    EXPECT_EQ(error_of(a.tool(name)), "agent.unknownTool (tool=" + name + ")") << name;
  }
  EXPECT_EQ(text_of(a.tool("list_sessions")), "[]");
  EXPECT_EQ(text_of(a.tool("list_connections", json::Value::array({1, 2}))), "[]");
}

TEST(Executor, StringArgumentsAreRead) {
  const json::Value args = {{"s", "x"}, {"n", 3}, {"b", true}, {"z", nullptr}};
  EXPECT_EQ(string_arg(args, "s"), "x");
  for (const char* key : {"n", "b", "z", "missing"}) EXPECT_EQ(string_arg(args, key), "") << key;
  EXPECT_EQ(string_arg(json::Value("s"), "s"), "");
}

// Prod > Web > (web1); top (db); Lost's parent is missing; Loop1 and Loop2 name each other as parent.
TEST(Executor, ListConnectionsWalksTheFolders) {
  Agent first;
  const std::string prod = Uuid::random().to_string(), web = Uuid::random().to_string();
  const std::string lost = Uuid::random().to_string(), loop1 = Uuid::random().to_string();
  const std::string loop2 = Uuid::random().to_string();
  first.ok("tree_save_folder", {{"folder", {{"id", prod}, {"parentId", nullptr}, {"name", "Prod"}}}});
  first.ok("tree_save_folder", {{"folder", {{"id", web}, {"parentId", prod}, {"name", "Web"}}}});
  first.ok("tree_save_folder", {{"folder", {{"id", lost}, {"parentId", nullptr}, {"name", "Lost"}}}});
  first.ok("tree_save_folder", {{"folder", {{"id", loop1}, {"parentId", nullptr}, {"name", "Loop1"}}}});
  first.ok("tree_save_folder", {{"folder", {{"id", loop2}, {"parentId", loop1}, {"name", "Loop2"}}}});
  auto save = [&](const std::string& name, std::optional<std::string> folder) {
    const std::string id = Uuid::random().to_string();
    json::Value c = {{"id", id},           {"name", name}, {"protocol", "ssh"},
                     {"host", "10.0.0.5"}, {"port", 2222}, {"username", "ops"}};
    if (folder) c["folderId"] = *folder;
    first.ok("tree_save_connection", {{"connection", c}, {"forgetSecret", false}});
    return id;
  };
  const std::string web1 = save("web1", web);
  save("db", std::nullopt);
  save("stray", lost);
  save("looped", loop2);

  // The walk as the store keeps the tree.
  auto list = json::Value::parse(text_of(first.tool("list_connections")));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].dump(), "{\"connection_id\":\"" + web1 +
                                "\",\"name\":\"web1\",\"protocol\":\"ssh\",\"host\":\"10.0.0.5\",\"port\":2222,"
                                "\"user\":\"ops\",\"folder\":\"Prod / Web\"}");
  EXPECT_EQ(list[1]["folder"], "");
  EXPECT_EQ(list[3]["folder"], "Loop1 / Loop2");
  // Indented by two spaces.
  EXPECT_NE(text_of(first.tool("list_connections")).find("\n  {\n    \"connection_id\": "), std::string::npos);

  // A hand-edited file: Lost's parent is an unknown id, and Loop1's parent is Loop2.
  auto file = json::Value::parse(ssh::test::read_file(first.dir() / "connections.json"));
  for (auto& f : file["folders"]) {
    if (f["id"] == lost) f["parentId"] = Uuid::random().to_string();
    if (f["id"] == loop1) f["parentId"] = loop2;
  }
  Agent edited(file.dump());
  list = json::Value::parse(text_of(edited.tool("list_connections")));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2]["folder"], "Lost");
  EXPECT_EQ(list[3]["folder"], "Loop1 / Loop2");
}

TEST(Executor, OpenConnectionAsksTheWindow) {
  Agent a;
  const std::string folder = Uuid::random().to_string();
  a.ok("tree_save_folder", {{"folder", {{"id", folder}, {"parentId", nullptr}, {"name", "F"}}}});
  const std::string id = Uuid::random().to_string();
  a.ok(
      "tree_save_connection",
      {{"connection", {{"id", id}, {"name", "n"}, {"protocol", "ssh"}, {"host", "h"}, {"port", 22}, {"username", "u"}}},
       {"forgetSecret", false}});
  for (const json::Value& args :
       {json::Value{{"connection_id", "abc"}}, json::Value{{"connection_id", folder}}, json::Value::object(),
        json::Value{{"connection_id", 7}}, json::Value{{"connection_id", Uuid::random().to_string()}}}) {
    EXPECT_EQ(error_of(a.tool("open_connection", args)), "conn.notFound") << args.dump();
  }
  EXPECT_TRUE(a.emitted().empty());

  // Any spelling of the id; the event carries the hyphenated lower-case form.
  std::string braced = "{" + id + "}";
  for (auto& ch : braced) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(text_of(a.tool("open_connection", {{"connection_id", braced}})),
            "Opening the connection in a new tab. The user may be asked for a password. Call list_sessions in a "
            "few seconds to get its session_id.");
  const auto events = a.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "agent-open-connection");
  EXPECT_EQ(events[0].second, "{\"connectionId\":\"" + id + "\"}");
}

TEST(Executor, ToolsOnAnEndedOrRdpEntry) {
  Agent a;
  // An SSH entry whose I/O task has gone (its request queue refuses everything), and an RDP entry.
  auto [requests, taken] = rt::unbounded<ssh_session::SshRequest>();
  taken.close();
  session::SessionToken token;
  const Uuid ended = Uuid::random();
  ASSERT_TRUE(a.app.sessions->insert(ended, token,
                                     ssh_session::SshSession{requests, nullptr, nullptr, nullptr, nullptr},
                                     session::SessionInfo{"gone", "h", 1.0f, session::SessionKind::ssh}));
  auto [commands, queue] = rt::unbounded<rdp::RdpCommand>();
  const Uuid desktop = Uuid::random();
  ASSERT_TRUE(a.app.sessions->insert(desktop, token, rdp::RdpSession{commands},
                                     session::SessionInfo{"win", "w", 1.0f, session::SessionKind::rdp}));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(a.tool("type_in_terminal", {{"session_id", ended.to_string()}, {"text", "ls"}})),
            "agent.noSession");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (const char* tool : {"run_command", "type_in_terminal"}) {
    EXPECT_EQ(error_of(a.tool(tool, {{"session_id", desktop.to_string()}, {"command", "ls"}})),
              "agent.wrongProtocol (expected=SSH)")
        << tool;
  }
  // Two sessions, no focus, no session_id: no choice; a session_id that is no registered session's.
  for (const json::Value& args : {json::Value::object(), json::Value{{"session_id", "abc"}},
                                  json::Value{{"session_id", Uuid::random().to_string()}}}) {
    EXPECT_EQ(error_of(a.tool("run_command", args)), "agent.noSession") << args.dump();
  }
  // The RDP entry has no directory, and is active only when focused.
  auto list = json::Value::parse(text_of(a.tool("list_sessions", json::Value::object(), desktop)));
  ASSERT_EQ(list.size(), 2u);
  for (const auto& s : list) {
    EXPECT_TRUE(s["cwd"].is_null());
    EXPECT_EQ(s["active"], s["session_id"] == desktop.to_string());
  }
}

}  // namespace
}  // namespace hal::agent::test
