// The server follows the settings: start-up disabled and enabled, a port held by another program, port 0,
// restarts through copilot_save_settings, and the token's regeneration without a restart.

#include <sys/stat.h>

#include <cstring>

#include "tests/mcp/fixture.hpp"
#include "tests/support/files.hpp"

namespace hal::mcp::test {
namespace {

bool connects6(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::string settings_input(bool enabled, std::uint16_t port, std::string_view approval = "ask") {
  return R"({"settings":{"provider":"anthropic","models":{"anthropic":"a","openai":"o","ollama":"l"},)"
         R"("openaiBaseUrl":"https://api.openai.com/v1","ollamaBaseUrl":"http://127.0.0.1:11434/v1","approval":")" +
         std::string(approval) + R"(","mcpEnabled":)" + (enabled ? "true" : "false") + R"(,"mcpPort":)" +
         std::to_string(port) + "}}";
}

class McpLifecycle : public McpTest {};

TEST_F(McpLifecycle, DisabledAtStartNothingListensAndOneStatusIsSent) {
  port = free_port();
  set_enabled(false, port);
  run(mcp_autostart(app));
  ASSERT_EQ(events.count("mcp-status"), 1U);
  EXPECT_EQ(events.payloads("mcp-status")[0], R"({"enabled":false,"port":)" + std::to_string(port) + R"(,"token":")" +
                                                  token + R"(","running":false,"error":null})");
  EXPECT_FALSE(RawClient(port).connected());
}

TEST_F(McpLifecycle, EnabledItListensOnIpv4LoopbackOnly) {
  start_on_free_port();
  ASSERT_EQ(events.count("mcp-status"), 1U);
  EXPECT_EQ(events.items("mcp-status")[0]["running"], true);
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(post(kPing).status, 200U);
  EXPECT_FALSE(RawClient(port, "127.0.0.2").connected());
  EXPECT_FALSE(connects6(port));
}

TEST_F(McpLifecycle, ABusyPortOrPortZeroFailsWithMcpBind) {
  // Another program's listener on the port.
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::uint16_t held = ntohs(sa.sin_port);

  set_enabled(true, held);
  restart();
  const json::Value expected = {
      {"enabled", true},
      {"port", held},
      {"token", token},
      {"running", false},
      {"error", json::Value::array({{{"code", "mcp.bind"}, {"params", {{"port", std::to_string(held)}}}},
                                    {{"text", std::strerror(EADDRINUSE)}}})}};
  ASSERT_EQ(events.count("mcp-status"), 1U);
  EXPECT_EQ(events.items("mcp-status")[0], expected);
  EXPECT_EQ(status(), expected);
  ::close(other);

  // Port 0 names no fixed port: refused rather than bound at random.
  set_enabled(true, 0);
  restart();
  ASSERT_EQ(events.count("mcp-status"), 2U);
  const json::Value zero = events.items("mcp-status")[1];
  EXPECT_EQ(zero["running"], false);
  ASSERT_EQ(zero["error"].size(), 2U);
  EXPECT_EQ(zero["error"][0], (json::Value{{"code", "mcp.bind"}, {"params", {{"port", "0"}}}}));
  EXPECT_TRUE(zero["error"][1].contains("text"));

  // The next start clears the error.
  set_enabled(false);
  restart();
  EXPECT_EQ(status()["error"], nullptr);
}

TEST_F(McpLifecycle, SavedSettingsRestartOnlyForTheSwitchOrThePort) {
  start_on_free_port();
  RawClient kept(port);
  kept.send(http_request(port, "POST", "/mcp", {"Content-Type: application/json", auth()}, kPing));
  ASSERT_EQ(kept.read().status, 200U);

  // Only the approval mode: no event, the same listener, the open connection still served.
  auto [saved, view] = command("copilot_save_settings", settings_input(true, port, "dangerous"));
  ASSERT_TRUE(saved) << view;
  EXPECT_EQ(events.count("mcp-status"), 1U);
  kept.send(http_request(port, "POST", "/mcp", {"Content-Type: application/json", auth()}, kPing));
  EXPECT_EQ(kept.read().status, 200U);

  // A new port: the old one closes, the new one answers, one event.
  const std::uint16_t old_port = port;
  const std::uint16_t new_port = free_port();
  std::tie(saved, view) = command("copilot_save_settings", settings_input(true, new_port));
  ASSERT_TRUE(saved) << view;
  ASSERT_EQ(events.count("mcp-status"), 2U);
  EXPECT_EQ(events.items("mcp-status")[1]["port"], new_port);
  EXPECT_EQ(events.items("mcp-status")[1]["running"], true);
  EXPECT_TRUE(json::Value::parse(view)["mcp"]["running"]);
  EXPECT_TRUE(hal::testing::eventually([&] { return !RawClient(old_port).connected(); }));
  port = new_port;
  EXPECT_EQ(post(kPing).status, 200U);
  EXPECT_TRUE(kept.closed_within(10s));  // the idle connection of the stopped server

  // Disabled and enabled again on the same port at once: running again.
  std::tie(saved, view) = command("copilot_save_settings", settings_input(false, port));
  ASSERT_TRUE(saved) << view;
  EXPECT_EQ(events.items("mcp-status")[2]["running"], false);
  std::tie(saved, view) = command("copilot_save_settings", settings_input(true, port));
  ASSERT_TRUE(saved) << view;
  EXPECT_EQ(events.items("mcp-status")[3]["running"], true);
  EXPECT_EQ(post(kPing).status, 200U);
  // A restart straight after a start on the same port does not meet the old listener either.
  for (int i = 0; i < 3; ++i) restart();
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(post(kPing).status, 200U);
}

TEST_F(McpLifecycle, ANewTokenAppliesAtOnceAndDropsTheOldConnections) {
  start_on_free_port();
  RawClient before(port);
  before.send(http_request(port, "POST", "/mcp", {"Content-Type: application/json", auth()}, kPing));
  ASSERT_EQ(before.read().status, 200U);
  const std::string old_token = token;

  auto [ok, view] = command("mcp_regenerate_token");
  ASSERT_TRUE(ok) << view;
  token = json::Value::parse(view)["mcp"]["token"].get<std::string>();
  EXPECT_EQ(token.size(), 48U);
  EXPECT_NE(token, old_token);
  EXPECT_EQ(app.state->settings().mcpToken, token);
  EXPECT_EQ(events.count("mcp-status"), 1U);  // only the start's

  EXPECT_TRUE(before.closed_within(10s));
  EXPECT_EQ(post(kPing).status, 200U);
  RawClient c(port);
  c.send(http_request(port, "POST", "/mcp", {"Content-Type: application/json", "Authorization: Bearer " + old_token},
                      kPing));
  EXPECT_EQ(c.read().status, 401U);

  // The file holds the new token, readable by this user only.
  const auto path = app.state->settings_path();
  EXPECT_NE(hal::testing::read_bytes(path).find("\"mcpToken\": \"" + token + "\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

}  // namespace
}  // namespace hal::mcp::test
