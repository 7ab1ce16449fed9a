// Turns about a real SSH session (a private sshd with a real bash) with the agent tools: a command run after
// the user's approval in the directory the host monitor reported (which the system prompt names too), a call
// the user denies, and a turn stopped while it asks.

#include <gtest/gtest.h>

#include "core/agent/toolbox.hpp"
#include "core/ssh_session/session.hpp"
#include "tests/copilot/fixture.hpp"
#include "tests/support/sshd.hpp"
// The private sshd instances of the SSH tests (one definition, compiled into this program too).
#include "tests/support/eventually.hpp"
#include "tests/support/recording_channel.hpp"
#include "tests/support/sshd.cpp"

namespace hal::copilot::test {
namespace {

using namespace std::chrono_literals;

// One tool call of the model, with its arguments, in the Anthropic stream form.
testing::PeerResponse tool_use(const std::string& id, const std::string& name, const json::Value& input) {
  json::Value start = {
      {"type", "content_block_start"},
      {"index", 0},
      {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::Value::object()}}}};
  json::Value delta = {{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}};
  testing::PeerResponse call;
  call.chunks = {
      "event: content_block_start\ndata: " + start.dump() + "\n\n",
      "event: content_block_delta\ndata: " + delta.dump() + "\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  return call;
}

std::vector<json::Value> of_type(EventChannel& ch, const std::string& type) {
  std::vector<json::Value> out;
  for (const auto& e : ch.events()) {
    if (e["type"] == type) out.push_back(e);
  }
  return out;
}

using hal::testing::eventually;

TEST(SshTool, TurnsRunTheAgentToolsUnderApproval) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ssh::test::Sshd sshd("127.0.0.61");
  testing::ProviderPeer peer;
  Copilot c;
  c.create_vault();
  c.ok("copilot_set_key", {{"provider", "anthropic"}, {"key", "sk-ant"}});
  c.use(model::Provider::Anthropic, peer.base());
  c.app.toolbox = std::make_shared<agent::AgentToolbox>(agent::copilot_agent_context(c.app));

  const std::string conn = Uuid::random().to_string();
  c.ok("tree_save_connection", {{"connection",
                                 {{"id", conn},
                                  {"name", "web"},
                                  {"protocol", "ssh"},
                                  {"host", sshd.address()},
                                  {"port", sshd.port()},
                                  {"username", ssh::test::kUser}}},
                                {"forgetSecret", false}});
  auto terminal = std::make_shared<testing::RecordingChannel>();
  json::Value open = {{"connectionId", conn}, {"secret", ssh::test::kPassword}, {"remember", false}, {"cols", 80},
                      {"rows", 24},           {"onEvent", "__CHANNEL__:1"}};
  auto [opened, reply] = c.call("ssh_open", open, terminal);
  ASSERT_TRUE(opened) << reply;
  const Uuid session = *Uuid::parse(json::Value::parse(reply).get<std::string>());
  c.ok("ssh_write", {{"sessionId", session.to_string()}, {"data", "cd /usr/share && echo marker-$((6*7))\n"}});
  auto ssh = ssh::ssh_session_by_id(*c.app.sessions, session);
  ASSERT_TRUE(ssh.has_value());
  ASSERT_TRUE(eventually([&] { return ssh::session_cwd(*ssh) == std::optional<std::string>("/usr/share"); }));
  ASSERT_TRUE(eventually([&] { return ssh::session_screen(*ssh).contents.find("marker-42") != std::string::npos; }));

  peer.push(tool_use("toolu_pwd", "run_command", {{"command", "pwd"}}));
  peer.push(sse("anthropic", "text.sse"));

  auto ch = std::make_shared<EventChannel>();
  json::Value p = {{"text", "what is on my screen?"},
                   {"lang", "es"},
                   {"sessionId", session.to_string()},
                   {"onEvent", "__CHANNEL__:1"}};
  auto turn = std::async(std::launch::async, [&] { return c.call("copilot_send", p, ch); });
  ASSERT_TRUE(ch->wait_for("approval"));
  json::Value approval;
  for (const auto& e : ch->events()) {
    if (e["type"] == "approval") approval = e;
  }
  c.ok("agent_approve", {{"requestId", approval["requestId"]}, {"approved", true}});
  auto [good, chat] = turn.get();
  ASSERT_TRUE(good) << chat;

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto first = json::Value::parse(reqs[0].body);
  const std::string system = first["system"];
  EXPECT_NE(system.find("\nThe user is looking at the SSH session \"web\" on " + sshd.address() + " (session_id " +
                        session.to_string() + ", current directory /usr/share).\n"),
            std::string::npos)
      << system;
  EXPECT_TRUE(system.ends_with("- Answer in Spanish."));
  const auto second = json::Value::parse(reqs[1].body);
  const auto& result = second["messages"][2]["content"][0];
  EXPECT_EQ(result["tool_use_id"], "toolu_pwd");
  // The command ran in the directory the monitor reported.
  EXPECT_EQ(result["content"][0]["text"], "exit code: 0\n/usr/share\n");
  // The read-only command was asked about; its item went pending, running, done, with the session's name and
  // the command as its summary; the chat names the connection.
  std::vector<std::string> statuses;
  for (const auto& e : of_type(*ch, "tool")) {
    statuses.push_back(e["item"]["status"]);
    EXPECT_EQ(e["item"]["summary"], "web: pwd");
    EXPECT_EQ(e["item"]["id"], "toolu_pwd");
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "running", "done"}));
  EXPECT_EQ(of_type(*ch, "approval").at(0)["toolId"], "toolu_pwd");
  EXPECT_EQ(of_type(*ch, "tool").back()["item"]["output"], "exit code: 0\n/usr/share\n");
  EXPECT_EQ(c.app.state->approvals.size(), 0u);
  const auto file = json::Value::parse(
      testing::slurp_file(c.chats_dir() / (json::Value::parse(chat).get<std::string>() + ".json")));
  EXPECT_EQ(file["connection"], "web");
  // list_sessions' entries: the cwd of the SSH session, the focus.
  const auto list = sessions_json(c.app, c.app.sessions->infos(), session);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(), "{\"session_id\":\"" + session.to_string() +
                                "\",\"name\":\"web\",\"protocol\":\"ssh\",\"host\":\"" + sshd.address() +
                                "\",\"cwd\":\"/usr/share\",\"active\":true}");

  // Denied: the model reads the denial text, the item has no output, nothing was typed.
  peer.push(tool_use("toolu_type", "type_in_terminal", {{"text", "echo typed-$((6*7))"}}));
  peer.push(sse("anthropic", "text.sse"));
  auto denied = std::make_shared<EventChannel>();
  p["text"] = "type something";
  auto denying = std::async(std::launch::async, [&] { return c.call("copilot_send", p, denied); });
  ASSERT_TRUE(denied->wait_for("approval"));
  c.ok("agent_approve", {{"requestId", of_type(*denied, "approval").at(0)["requestId"]}, {"approved", false}});
  ASSERT_TRUE(denying.get().first);
  const auto tools = of_type(*denied, "tool");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["item"]["status"], "denied");
  EXPECT_TRUE(!tools[1]["item"].contains("output") || tools[1]["item"]["output"].is_null());
  const auto after = json::Value::parse(peer.requests().at(3).body);
  const auto& denial = after["messages"].back()["content"][0];
  EXPECT_EQ(denial["content"][0]["text"], "The user denied this action. Do not retry it unless they ask.");
  EXPECT_EQ(denial["is_error"], true);
  EXPECT_EQ(ssh::session_screen(*ssh).contents.find("typed-42"), std::string::npos);

  // Stopped while asking: the request leaves the map, the turn's end closes the item as denied.
  peer.push(tool_use("toolu_stop", "type_in_terminal", {{"text", "echo stopped-$((6*7))"}}));
  auto stopped = std::make_shared<EventChannel>();
  p["text"] = "type again";
  auto third = std::async(std::launch::async, [&] { return c.call("copilot_send", p, stopped); });
  ASSERT_TRUE(stopped->wait_for("approval"));
  c.ok("copilot_stop", {{"chatId", of_type(*stopped, "chat").at(0)["id"]}});
  ASSERT_TRUE(third.get().first);
  std::vector<std::string> ends;
  for (const auto& e : of_type(*stopped, "tool")) ends.push_back(e["item"]["status"]);
  EXPECT_EQ(ends, (std::vector<std::string>{"pending", "denied"}));
  EXPECT_EQ(c.app.state->approvals.size(), 0u);
  EXPECT_EQ(ssh::session_screen(*ssh).contents.find("stopped-42"), std::string::npos);

  c.ok("session_close", {{"sessionId", session.to_string()}});
  EXPECT_TRUE(eventually([&] { return !c.app.sessions->info(session).has_value(); }));
}

}  // namespace
}  // namespace hal::copilot::test
