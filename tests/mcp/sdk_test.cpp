// The official TypeScript MCP client over Streamable HTTP against the server, on a real SSH session of a
// private sshd: the tool list, ping, the session tools, the approval policy answered through agent_approve,
// an unknown tool and a wrong token.

#include <regex>

#include "core/agent/definitions.hpp"
#include "core/ssh_session/session.hpp"
#include "tests/mcp/fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sshd.hpp"
// The private sshd instances of the SSH tests (one definition, compiled into this program).
#include "tests/support/sshd.cpp"

namespace hal::mcp::test {
namespace {

const std::regex kItemId("^mcp-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

json::Value call_step(const std::string& name, json::Value args = json::Value::object()) {
  return {{"op", "call"}, {"name", name}, {"arguments", std::move(args)}};
}
std::string first_text(const json::Value& line) { return line["result"]["content"][0]["text"].get<std::string>(); }

class McpSdk : public McpTest {};

TEST_F(McpSdk, TheOfficialClientListsAndRunsTheToolsOnARealSession) {
  ssh::test::Sshd sshd("127.0.0.71");
  set_mode(model::ApprovalMode::Dangerous);
  start_on_free_port();
  const Uuid session = open_ssh(sshd.address(), sshd.port());
  auto ssh = ssh::ssh_session_by_id(*sessions, session);
  ASSERT_TRUE(ssh.has_value());
  ASSERT_TRUE(command("ssh_write", R"({"sessionId":")" + session.to_string() +
                                       R"(","data":"cd /usr/share; echo mcp-marker-$((6*7))\n"})")
                  .first);
  ASSERT_TRUE(hal::testing::eventually(
      [&] { return ssh::session_cwd(*ssh) == std::optional<std::string>("/usr/share"); }, 30s));
  ASSERT_TRUE(hal::testing::eventually(
      [&] { return ssh::session_screen(*ssh).contents.find("mcp-marker-42") != std::string::npos; }));

  NodeClient client(port, token,
                    json::Value::array({{{"op", "list"}},
                                        {{"op", "ping"}},
                                        call_step("list_sessions"),
                                        call_step("read_screen"),
                                        call_step("run_command", {{"command", "uptime"}}),
                                        call_step("no_such_tool")}));
  const auto lines = client.wait();
  ASSERT_EQ(lines.size(), 7U) << json::Value(lines).dump();
  EXPECT_EQ(lines[0]["result"], (json::Value{{"name", "halcyra"}, {"version", "0.2.2"}}));

  // The eleven tools in order, each schema as the definitions hold it.
  const auto defs = agent::tool_definitions();
  ASSERT_EQ(lines[1]["result"]["tools"].size(), defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(lines[1]["result"]["tools"][i]["name"], defs[i].name);
    EXPECT_EQ(lines[1]["result"]["tools"][i]["inputSchema"], defs[i].parameters) << defs[i].name;
  }
  // rdp_scroll's schema as the catalogue's fixed text gives it.
  const auto fixed = json::Value::parse(
      hal::testing::read_bytes(std::filesystem::path(HALCYRA_TEST_DATA) / "agent" / "tool_definitions.json"));
  EXPECT_EQ(lines[1]["result"]["tools"][8]["name"], "rdp_scroll");
  EXPECT_EQ(lines[1]["result"]["tools"][8]["inputSchema"], fixed[8]["parameters"]);
  EXPECT_EQ(lines[2]["result"], json::Value::object());

  EXPECT_EQ(lines[3]["result"]["isError"], false);
  const std::string listed = first_text(lines[3]);
  EXPECT_NE(listed.find(session.to_string()), std::string::npos) << listed;
  EXPECT_NE(listed.find("/usr/share"), std::string::npos) << listed;
  EXPECT_EQ(lines[4]["result"]["isError"], false);
  EXPECT_NE(first_text(lines[4]).find("mcp-marker-42"), std::string::npos);
  EXPECT_EQ(lines[5]["result"]["isError"], false);
  EXPECT_NE(first_text(lines[5]).find("exit code: 0"), std::string::npos) << first_text(lines[5]);
  EXPECT_EQ(events.count("agent-approval"), 0U);  // a read-only command in "dangerous"
  EXPECT_EQ(lines[6]["ok"], false);
  EXPECT_EQ(lines[6]["code"], -32602);

  // Every call's item: an "mcp-" id, source "mcp", pending, running, done.
  std::vector<std::string> ids;
  for (const auto& e : events.items("agent-activity")) {
    const std::string id = e["item"]["id"].get<std::string>();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    EXPECT_EQ(e["item"]["source"], "mcp");
    EXPECT_TRUE(std::regex_match(id, kItemId)) << id;
  }
  ASSERT_EQ(ids.size(), 3U);
  for (const auto& id : ids) EXPECT_EQ(statuses(id), (std::vector<std::string>{"pending", "running", "done"}));

  // In "ask" the user decides: yes, no, and no answer within the (shortened) wait.
  set_mode(model::ApprovalMode::Ask);
  events.clear();
  NodeClient asked(port, token,
                   json::Value::array({call_step("run_command", {{"command", "uptime"}}),
                                       call_step("run_command", {{"command", "uptime"}}),
                                       call_step("run_command", {{"command", "uptime"}})}));
  ASSERT_TRUE(approve(0, true));
  ASSERT_TRUE(approve(1, false));
  const auto answers = asked.wait();
  ASSERT_EQ(answers.size(), 4U) << json::Value(answers).dump();
  EXPECT_EQ(answers[1]["result"]["isError"], false);
  EXPECT_NE(first_text(answers[1]).find("exit code: 0"), std::string::npos);
  const json::Value denied = {
      {"content", {{{"type", "text"}, {"text", "The user denied this action. Do not retry it unless they ask."}}}},
      {"isError", true}};
  EXPECT_EQ(answers[2]["result"], denied);
  EXPECT_EQ(answers[3]["result"], denied);
  const auto approvals = events.items("agent-approval");
  ASSERT_EQ(approvals.size(), 3U);
  const std::vector<std::vector<std::string>> expected = {
      {"pending", "running", "done"}, {"pending", "denied"}, {"pending", "denied"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string id = approvals[i]["item"]["id"].get<std::string>();
    EXPECT_EQ(approvals[i]["item"]["status"], "pending");
    EXPECT_EQ(approvals[i]["item"]["source"], "mcp");
    EXPECT_EQ(statuses(id), expected[i]) << id;
  }
  EXPECT_EQ(app.state->approvals.size(), 0U);

  // A wrong token: HTTP 401 at the connection.
  NodeClient stranger(port, "wrong-token", json::Value::array());
  const auto refused = stranger.wait();
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0]["ok"], false);
  EXPECT_EQ(refused[0]["code"], 401);
}

}  // namespace
}  // namespace hal::mcp::test
