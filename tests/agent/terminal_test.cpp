// The session and terminal tools against private sshd instances with a real bash, on sessions opened and
// registered through ssh_open.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/agent/call.hpp"
#include "core/agent/terminal_tools.hpp"
#include "core/model/text.hpp"
#include "core/ssh/connection.hpp"
#include "tests/agent/fixture.hpp"
// The private sshd instances of the SSH tests (one definition, compiled into this program too).
#include "tests/support/sshd.cpp"

namespace hal::agent::test {
namespace {

using hal::testing::eventually;
using Clock = std::chrono::steady_clock;

TEST(TerminalTools, TimeoutAndCommandLine) {
  const std::vector<std::pair<json::Value, std::uint32_t>> cases = {
      {json::Value::object(), 60},       {{{"timeout_secs", -5}}, 60},
      {{{"timeout_secs", 2.5}}, 60},     {{{"timeout_secs", "30"}}, 60},
      {{{"timeout_secs", 30.0}}, 60},    {{{"timeout_secs", true}}, 60},
      {{{"timeout_secs", 0}}, 1},        {{{"timeout_secs", 30}}, 30},
      {{{"timeout_secs", 600}}, 600},    {{{"timeout_secs", 601}}, 600},
      {{{"timeout_secs", 100000}}, 600}, {{{"timeout_secs", 18446744073709551615u}}, 600}};
  for (const auto& [args, secs] : cases) EXPECT_EQ(command_timeout_secs(args), secs) << args.dump();
  EXPECT_EQ(command_line(std::nullopt, "ls -l"), "ls -l");
  EXPECT_EQ(command_line("/srv/it's", "ls"), "cd '/srv/it'\\''s' 2>/dev/null; ls");
}

class SessionTools : public ::testing::Test {
 protected:
  ssh::test::Sshd sshd{"127.0.0.71"};
  Agent a;
};

TEST_F(SessionTools, ListAndReadScreen) {
  const Uuid id = a.open_ssh(sshd, "web");
  a.type(id, "cd /var/log\n");
  ASSERT_TRUE(eventually([&] { return ssh::session_cwd(a.ssh(id)) == std::optional<std::string>("/var/log"); }));
  auto list = json::Value::parse(text_of(a.tool("list_sessions", json::Value::object(), id)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(), "{\"session_id\":\"" + id.to_string() +
                                "\",\"name\":\"web\",\"protocol\":\"ssh\",\"host\":\"" + sshd.address() +
                                "\",\"cwd\":\"/var/log\",\"active\":true}");
  EXPECT_EQ(json::Value::parse(text_of(a.tool("list_sessions")))[0]["active"], false);

  // While the command sleeps after clearing, the cursor is at the top left.
  a.type(id, "clear; sleep 4\n");
  ASSERT_TRUE(eventually([&] {
    const auto s = ssh::session_screen(a.ssh(id));
    return s.cursor_row == 0 && s.cursor_col == 0 && s.contents.find('$') == std::string::npos;
  }));
  // Read with the only session and no focus; a numeric session_id is ignored.
  for (const json::Value& args : {json::Value::object(), json::Value{{"session_id", 5}}}) {
    const std::string text = text_of(a.tool("read_screen", args));
    EXPECT_TRUE(text.starts_with("Terminal 80x24, cursor at row 0 col 0:\n")) << text;
  }
  ASSERT_TRUE(eventually([&] { return a.screen(id).find('$') != std::string::npos; }));

  // A second session: without a focus nothing is chosen; the focus chooses.
  const Uuid other = a.open_ssh(sshd, "db");
  EXPECT_EQ(error_of(a.tool("read_screen")), "agent.noSession");
  EXPECT_TRUE(a.tool("read_screen", json::Value::object(), other).has_value());
  EXPECT_EQ(error_of(a.tool("read_screen", {{"session_id", "abc"}}, other)), "agent.noSession");
  a.close(other);
  a.close(id);
  EXPECT_EQ(text_of(a.tool("list_sessions")), "[]");
}

TEST_F(SessionTools, RunCommand) {
  const Uuid id = a.open_ssh(sshd);
  const json::Value on = {{"session_id", id.to_string()}};
  auto run = [&](const std::string& command, std::optional<int> timeout = std::nullopt) {
    json::Value args = on;
    args["command"] = command;
    if (timeout) args["timeout_secs"] = *timeout;
    return a.tool("run_command", args);
  };
  // No directory reported yet: the line as given; then nothing printed.
  EXPECT_EQ(text_of(run("printf ''")), "exit code: 0\n");
  EXPECT_EQ(text_of(run("exit 3")), "exit code: 3\n");

  // Both streams, in the order their pieces arrived.
  EXPECT_EQ(text_of(run("echo out1; sleep 0.2; echo err1 >&2; sleep 0.2; echo out2; exit 1")),
            "exit code: 1\nout1\nerr1\nout2\n");

  // Invalid UTF-8 is repaired.
  EXPECT_EQ(text_of(run("printf 'x\\377y'")), "exit code: 0\nx\xEF\xBF\xBDy");

  // 70,000 bytes: 65,536 kept, the middle cut; a character split at the limit shows U+FFFD.
  const std::string big = text_of(
      run("head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251'; head -c 4463 /dev/zero"));
  const std::string header = "exit code: 0\n(output truncated at 64 KB)\n";
  ASSERT_TRUE(big.starts_with(header + std::string(4000, 'a') + "\n[\u2026 49536 characters omitted \u2026]\n"))
      << big.substr(0, 200);
  EXPECT_TRUE(big.ends_with(std::string(11999, 'a') + "\xEF\xBF\xBD"));

  // Through the approval flow: the item's output is cut at 4000 characters, the content is whole.
  {
    a.mode = model::ApprovalMode::Auto;
    std::vector<model::ToolItem> items;
    ToolCallHooks hooks;
    hooks.report = [&items](const model::ToolItem& item) { items.push_back(item); };
    model::ToolItem item{
        "call-1", "run_command", "web: long", model::ToolStatus::Pending, std::nullopt, model::ToolSource::Copilot};
    json::Value args = on;
    args["command"] = "head -c 5000 /dev/zero | tr '\\0' b";
    const auto outcome = ssh::test::run(
        a.runtime(), run_tool_call(a.ctx, std::move(item), std::move(args), std::nullopt, std::move(hooks)));
    ASSERT_EQ(outcome.kind, ToolCallOutcome::Kind::Done);
    const std::string whole = "exit code: 0\n" + std::string(5000, 'b');
    EXPECT_EQ(std::get<copilot::TextContent>(outcome.content.at(0)).text, whole);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].output, whole.substr(0, 4000) + "\u2026");
  }

  // A command that never ends, stopped by its deadline.
  const auto start = Clock::now();
  EXPECT_EQ(text_of(run("echo started; sleep 30", 1)), "(stopped after 1s timeout)\nstarted\n");
  EXPECT_LT(Clock::now() - start, 10s);
  // Also one that prints without pause.
  EXPECT_TRUE(text_of(run("yes", 1)).starts_with("(stopped after 1s timeout)\n(output truncated at 64 KB)\ny\ny\n"));
  EXPECT_LT(Clock::now() - start, 20s);

  // In the monitored directory, whose name holds a single quote.
  const std::string dir = "/tmp/halcyra-agent-" + Uuid::random().to_string().substr(0, 8) + "/it's";
  a.type(id, "mkdir -p \"" + dir + "\" && cd \"" + dir + "\"\n");
  ASSERT_TRUE(eventually([&] { return ssh::session_cwd(a.ssh(id)) == std::optional<std::string>(dir); }));
  // The shell's own command line, as the server started it (the line's last argument), then where it ran.
  const std::string shown = "tr '\\0' '\\n' < /proc/$$/cmdline | tail -n 1; pwd";
  EXPECT_EQ(text_of(run(shown)), "exit code: 0\n" + command_line(dir, shown) + "\n" + dir + "\n");
  a.type(id, "cd / && rm -r \"" + dir.substr(0, dir.size() - 5) + "\"\n");
}

TEST_F(SessionTools, RunCommandWhenTheServerMisbehaves) {
  const Uuid id = a.open_ssh(sshd);
  auto connection = a.ssh(id).connection;
  const std::size_t channels = ssh::test::run(a.runtime(), connection->channel_count());

  // A frozen server: the open gets no answer within the bound; the channel that opens later is closed.
  sshd.freeze_children(true);
  const auto start = Clock::now();
  const auto frozen = a.tool("run_command", {{"command", "true"}});
  EXPECT_LT(Clock::now() - start, 10s);
  sshd.freeze_children(false);
  ASSERT_FALSE(frozen.has_value());
  EXPECT_TRUE(error_of(frozen).starts_with("ssh.execFailed: no answer from the server")) << error_of(frozen);
  ASSERT_NE(frozen.error().as_user(), nullptr);
  EXPECT_TRUE(frozen.error().as_user()->params().empty());
  EXPECT_TRUE(eventually([&] { return ssh::test::run(a.runtime(), connection->channel_count()) == channels; }));
  EXPECT_EQ(text_of(a.tool("run_command", {{"command", "echo again"}})), "exit code: 0\nagain\n");

  // A call abandoned while the command runs ends at once and its channel is closed.
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto abandon = [&]() -> rt::Task<std::size_t> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 500ms);
      std::string tool = "run_command";
      json::Value args = {{"command", "sleep 30"}};
      auto won = co_await (dispatch_agent_tool(a.ctx, std::move(tool), std::move(args), std::nullopt) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
      co_return won.index();
    };
    const auto begun = Clock::now();
    EXPECT_EQ(ssh::test::run(a.runtime(), abandon()), 1u);
    EXPECT_LT(Clock::now() - begun, 10s);
    EXPECT_TRUE(eventually([&] { return ssh::test::run(a.runtime(), connection->channel_count()) == channels; }));
  }

  // The connection dropped mid-command: the output so far, no exit code, no error. The command marks a file
  // once it has printed, so that the connection drops only then.
  const std::string printed = "/tmp/halcyra-agent-" + Uuid::random().to_string().substr(0, 8) + "-printed";
  auto running = std::async(std::launch::async, [&] {
    return a.tool("run_command", {{"command", "echo before; touch " + printed + "; sleep 30"}});
  });
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(printed); }));
  sshd.kill_children();
  std::filesystem::remove(printed);
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(text_of(running.get()), "before\n");
}

TEST(RunCommandRefused, TheServerRefusesASecondSession) {
  // With one session per connection, the shell holds it and the command's channel is refused.
  ssh::test::Sshd sshd("127.0.0.72");
  sshd.set_extra_config("MaxSessions 1\n");
  sshd.restart_with_new_key("ed25519");
  Agent a;
  a.open_ssh(sshd);
  const auto refused = a.tool("run_command", {{"command", "true"}});
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().as_user(), nullptr);
  EXPECT_EQ(refused.error().as_user()->code(), "ssh.execFailed");
  EXPECT_NE(refused.error().as_user()->source(), nullptr);
}

TEST_F(SessionTools, TypeInTerminal) {
  const Uuid id = a.open_ssh(sshd);
  const json::Value on = {{"session_id", id.to_string()}};
  // The bytes as the shell reads them on its raw terminal, three at a time.
  int round = 0;
  auto bytes_of = [&](std::vector<json::Value> calls) {
    const std::string n = std::to_string(++round);
    const std::string ready = "READY" + n;  // typed split by quotes, so that only the output shows it whole
    a.type(id, "clear; stty raw -echo; echo RE\"\"ADY" + n + "; head -c 3 | od -An -tx1; stty sane\n");
    EXPECT_TRUE(eventually([&] { return a.screen(id).find(ready) != std::string::npos; }));
    for (auto& args : calls) {
      args["session_id"] = id.to_string();
      EXPECT_TRUE(text_of(a.tool("type_in_terminal", args)).starts_with("Typed. Screen now:\n"));
    }
    std::string seen;
    EXPECT_TRUE(eventually([&] {
      seen = a.screen(id);
      return seen.find(ready + "\n") != std::string::npos && seen.find('$', seen.find(ready)) != std::string::npos;
    })) << seen;
    const auto at = seen.find(ready + "\n") + ready.size() + 1;
    return std::string(hal::text::trim(seen.substr(at, seen.find('\n', at) - at)));
  };
  EXPECT_EQ(bytes_of({{{"text", "ls"}}}), "6c 73 0d");
  EXPECT_EQ(bytes_of({{{"text", "ls"}, {"press_enter", false}}, {{"text", "."}, {"press_enter", false}}}), "6c 73 2e");
  EXPECT_EQ(bytes_of({{{"text", "l"}, {"press_enter", "no"}}, {{"text", "."}, {"press_enter", false}}}), "6c 0d 2e");

  // The answer shows the command's result, no sooner than the settle time.
  a.type(id, "clear\n");
  ASSERT_TRUE(eventually([&] { return ssh::session_screen(a.ssh(id)).cursor_row == 0; }));
  const auto start = Clock::now();
  const std::string answer = text_of(a.tool("type_in_terminal", {{"text", "echo $((6*7))"}}));
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_TRUE(answer.starts_with("Typed. Screen now:\n")) << answer;
  EXPECT_NE(answer.find("42\n$"), std::string::npos) << answer;

  // After exit the session is gone: no typing into it.
  a.type(id, "exit\n");
  ASSERT_TRUE(eventually([&] { return !a.app.sessions->info(id).has_value(); }));
  EXPECT_EQ(error_of(a.tool("type_in_terminal", {{"session_id", id.to_string()}, {"text", "ls"}})), "agent.noSession");
}

}  // namespace
}  // namespace hal::agent::test
