// A turn about a real SSH session: a private sshd with a real bash, a tool that reads the focused session's
// screen through the shared lookups after asking through the approval map, and the system prompt naming the
// directory the host monitor reported.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/ssh/session.hpp"
#include "tests/copilot/fixture.hpp"
#include "tests/ssh/sshd.hpp"
// The private sshd instances of the SSH tests (one definition, compiled into this program too).
#include "tests/ssh/sshd.cpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_channel.hpp"

namespace hal::copilot::test {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// read_terminal: the chosen SSH session's screen, after the user's answer (denied after a short wait).
class ScreenToolbox : public Toolbox {
 public:
  std::vector<ToolDef> definitions() const override {
    return {{"read_terminal", "Reads the terminal screen.",
             json::Value{{"type", "object"}, {"properties", {{"session_id", {{"type", "string"}}}}}}}};
  }
  rt::Task<ToolOutput> call(std::shared_ptr<SharedHost> host, std::string call_id, std::string tool,
                            json::Value args) override {
    CopilotApp& app = host->app();
    model::ToolItem item{call_id, tool, describe_tool_call(app, tool, args, host->focused()),
                         model::ToolStatus::Pending, std::nullopt, model::ToolSource::Copilot};
    host->flush_text();
    host->emit_tool_item(item);
    const Uuid request = Uuid::random();
    auto [answer, once] = agent::ApprovalAnswer::make();
    app.state->approvals.insert(request, agent::PendingApproval{host->chat_id(), std::move(answer)});
    host->send(model::CopilotApproval{request, call_id});
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20s);
    auto r = co_await (once.wait() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    (void)app.state->approvals.remove(request);
    if (r.index() != 0 || !std::get<0>(r).value_or(false)) {
      item.status = model::ToolStatus::Denied;
      host->emit_tool_item(item);
      co_return ToolOutput{{TextContent{"The user denied this action. Do not retry it unless they ask."}}, true};
    }
    auto id = find_session_for_tool(app, args, host->focused());
    std::expected<session::SshSession, Error> ssh = id ? find_ssh_session_for_tool(app, *id)
                                                       : std::expected<session::SshSession, Error>(std::unexpected(std::move(id.error())));
    ToolOutput out;
    if (!ssh) {
      out = ToolOutput{{TextContent{error_text_for_model(ssh.error())}}, true};
      item.status = model::ToolStatus::Error;
    } else {
      out.content.push_back(TextContent{ssh::session_screen(*ssh).contents});
      item.status = model::ToolStatus::Done;
    }
    item.output = tool_output_summary(out.content);
    host->emit_tool_item(item);
    co_return out;
  }
};

using hal::testing::eventually;

TEST(SshTool, ATurnReadsTheFocusedSessionsScreen) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ssh::test::Sshd sshd("127.0.0.61");
  testing::ProviderPeer peer;
  Copilot c;
  c.register_ssh();
  c.create_vault();
  c.ok("copilot_set_key", {{"provider", "anthropic"}, {"key", "sk-ant"}});
  c.use(model::Provider::Anthropic, peer.base());
  c.app.toolbox = std::make_shared<ScreenToolbox>();

  const std::string conn = Uuid::random().to_string();
  c.ok("tree_save_connection", {{"connection", {{"id", conn}, {"name", "web"}, {"protocol", "ssh"}, {"host", sshd.address()},
                                                {"port", sshd.port()}, {"username", ssh::test::kUser}}},
                                {"forgetSecret", false}});
  auto terminal = std::make_shared<testing::RecordingChannel>();
  json::Value open = {{"connectionId", conn}, {"secret", ssh::test::kPassword}, {"remember", false},
                      {"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:1"}};
  auto [opened, reply] = c.call("ssh_open", open, terminal);
  ASSERT_TRUE(opened) << reply;
  const Uuid session = *Uuid::parse(json::Value::parse(reply).get<std::string>());
  c.ok("ssh_write", {{"sessionId", session.to_string()}, {"data", "cd /usr/share && echo marker-$((6*7))\n"}});
  auto ssh = ssh::ssh_session_by_id(*c.app.sessions, session);
  ASSERT_TRUE(ssh.has_value());
  ASSERT_TRUE(eventually([&] { return ssh::session_cwd(*ssh) == std::optional<std::string>("/usr/share"); }));
  ASSERT_TRUE(eventually([&] { return ssh::session_screen(*ssh).contents.find("marker-42") != std::string::npos; }));

  json::Value start = {{"type", "content_block_start"}, {"index", 0},
                       {"content_block", {{"type", "tool_use"}, {"id", "toolu_screen"}, {"name", "read_terminal"}, {"input", json::Value::object()}}}};
  testing::PeerResponse call;
  call.chunks = {"event: content_block_start\ndata: " + start.dump() + "\n\n",
                 "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n",
                 "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n\n",
                 "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  peer.push(call);
  peer.push(sse("anthropic", "text.sse"));

  auto ch = std::make_shared<EventChannel>();
  json::Value p = {{"text", "what is on my screen?"}, {"lang", "es"}, {"sessionId", session.to_string()}, {"onEvent", "__CHANNEL__:1"}};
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
  EXPECT_EQ(result["tool_use_id"], "toolu_screen");
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("marker-42"), std::string::npos);
  // The tool item went pending, then done, with the session's name as its summary; the chat names the connection.
  std::vector<std::string> statuses;
  for (const auto& e : ch->events()) {
    if (e["type"] == "tool") {
      statuses.push_back(e["item"]["status"]);
      EXPECT_EQ(e["item"]["summary"], "web");
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "done"}));
  const auto file = json::Value::parse(testing::slurp_file(c.chats_dir() / (json::Value::parse(chat).get<std::string>() + ".json")));
  EXPECT_EQ(file["connection"], "web");
  // list_sessions' entries: the cwd of the SSH session, the focus.
  const auto list = sessions_json(c.app, c.app.sessions->infos(), session);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(), "{\"session_id\":\"" + session.to_string() + "\",\"name\":\"web\",\"protocol\":\"ssh\",\"host\":\"" +
                                sshd.address() + "\",\"cwd\":\"/usr/share\",\"active\":true}");
  c.ok("session_close", {{"sessionId", session.to_string()}});
  EXPECT_TRUE(eventually([&] { return !c.app.sessions->info(session).has_value(); }));
}

}  // namespace
}  // namespace hal::copilot::test
