// Tool calls over raw HTTP around the approval wait: a tool failure as a result, a client that leaves, the
// token replaced, and the server disabled while a call waits for the user.

#include "tests/mcp/fixture.hpp"

namespace hal::mcp::test {
namespace {

const std::string kRunCommand =
    R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"touch /tmp/x"}}})";

class McpCalls : public McpTest {
 protected:
  void SetUp() override { start_on_free_port(); }
  // Only builds the bytes: post() would block until the answer, while these tests need the
  // connection in hand during the wait.
  std::string request(const std::string& body) {
    return http_request(port, "POST", "/mcp", {"Content-Type: application/json", auth()}, body);
  }
  // The item of the n-th approval request.
  std::string asked_item(std::size_t n) {
    // Returning from here means the call has reached its approval request, so what the test does
    // next happens during the wait.
    EXPECT_TRUE(hal::testing::eventually([&] { return events.count("agent-approval") > n; }));
    return events.items("agent-approval")[n]["item"]["id"].get<std::string>();
  }
};

TEST_F(McpCalls, AToolFailureIsAResultWithIsError) {
  set_mode(model::ApprovalMode::Auto);
  // The session id is well formed but no session is open, so the request itself is valid and the
  // failure comes from the tool.
  const Response r = post(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"read_screen","arguments":{"session_id":"00000000-0000-4000-8000-000000000001"}}})");
  ASSERT_EQ(r.status, 200U);
  const auto answer = json::Value::parse(r.body);
  EXPECT_EQ(answer["result"]["isError"], true);
  EXPECT_TRUE(answer["result"]["content"][0]["text"].get<std::string>().starts_with("agent.noSession"));
  const auto items = events.items("agent-activity");
  // One call broadcasts three activity items; the last holds the final status and the same text
  // the client received.
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[2]["item"]["status"], "error");
  EXPECT_EQ(items[2]["item"]["output"], answer["result"]["content"][0]["text"]);
}

TEST_F(McpCalls, AClientThatLeavesDuringTheApprovalLeavesNoEntryAndADeniedItem) {
  {
    RawClient c(port);
    c.send(request(kRunCommand));
    const std::string id = asked_item(0);
    EXPECT_EQ(app.state->approvals.size(), 1U);
    c.close();
    // The server notices the closed socket on its own threads, so both the approval entry and the
    // item's status are polled for.
    EXPECT_TRUE(hal::testing::eventually([&] { return app.state->approvals.size() == 0; }, 10s));
    EXPECT_TRUE(hal::testing::eventually([&] { return statuses(id).size() == 2; }, 10s));
    EXPECT_EQ(statuses(id), (std::vector<std::string>{"pending", "denied"}));
  }
  // copilot_stop answers no MCP approval; the next client is served.
  RawClient c(port);
  c.send(request(kRunCommand));
  // The event recorder still holds the first client's request at index 0, so this call's request
  // is number 1, here and in approve().
  const std::string id = asked_item(1);
  ASSERT_TRUE(command("copilot_stop", R"({"chatId":")" + Uuid::random().to_string() + R"("})").first);
  EXPECT_EQ(app.state->approvals.size(), 1U);
  ASSERT_TRUE(approve(1, false));
  const Response r = c.read();
  ASSERT_EQ(r.status, 200U);
  EXPECT_EQ(json::Value::parse(r.body)["result"]["isError"], true);
  EXPECT_EQ(statuses(id), (std::vector<std::string>{"pending", "denied"}));
}

TEST_F(McpCalls, ANewTokenDropsAConnectionWhoseCallWaits) {
  RawClient c(port);
  c.send(request(kRunCommand));
  const std::string id = asked_item(0);
  // The waiting call was sent with the old token; replacing it must close that connection, remove
  // the approval entry and mark the item denied.
  ASSERT_TRUE(command("mcp_regenerate_token").first);
  EXPECT_TRUE(c.closed_within(10s));
  EXPECT_TRUE(hal::testing::eventually([&] { return app.state->approvals.size() == 0; }, 10s));
  EXPECT_TRUE(hal::testing::eventually([&] { return statuses(id).size() == 2; }, 10s));
  EXPECT_EQ(statuses(id), (std::vector<std::string>{"pending", "denied"}));
  // Events are recorded from the fixture's construction on, so this single broadcast covers the
  // server's start as well as the token change.
  EXPECT_EQ(events.count("mcp-status"), 1U);
}

TEST_F(McpCalls, DisablingWhileACallWaitsClosesTheListenerAndTheCallStillGetsItsAnswer) {
  RawClient c(port);
  c.send(request(kRunCommand));
  (void)asked_item(0);
  // This changes only the setting; restart() applies it and returns once that has finished, so the
  // connection attempt below meets the new state.
  set_enabled(false);
  restart();
  EXPECT_FALSE(RawClient(port).connected());
  EXPECT_EQ(status()["running"], false);
  // The approval goes through the application's dispatcher rather than over HTTP, so it still
  // works with the listener closed.
  ASSERT_TRUE(approve(0, true));
  const Response r = c.read();
  ASSERT_EQ(r.status, 200U);
  // It ran: no session is open, so the tool itself fails.
  EXPECT_TRUE(
      json::Value::parse(r.body)["result"]["content"][0]["text"].get<std::string>().starts_with("agent.noSession"));
  // The accepted connection outlives the listener until its pending answer is delivered, then the
  // server closes it.
  EXPECT_TRUE(c.closed_within(10s));
}

}  // namespace
}  // namespace hal::mcp::test
