// Hostile and slow clients: every read has its bound, heads over the limit and bytes that are no HTTP/1.1
// request close the connection without an answer, and the server serves the next client after each.

#include "tests/mcp/fixture.hpp"

namespace hal::mcp::test {
namespace {

class McpBounds : public McpTest {
 protected:
  void SetUp() override {
    options.read = 600ms;
    options.idle = 900ms;
    set_mode(model::ApprovalMode::Auto);
    start_on_free_port();
  }
  void served_next() { EXPECT_EQ(post(kPing).status, 200U); }
};

using Clock = std::chrono::steady_clock;

TEST_F(McpBounds, ASlowRequestIsClosedAfterTheReadBoundAndAnIdleOneAfterTheIdleBound) {
  struct Case {
    const char* name;
    std::string bytes;
    std::chrono::milliseconds at_least;
  };
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::vector<Case> cases = {
      {"half a head", head, options.read},
      {"half a body", head + "Authorization: Bearer " + token + "\r\nContent-Length: 100\r\n\r\n{\"id\":", options.read},
      {"nothing at all", "", options.idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    const auto t0 = Clock::now();
    if (!c.bytes.empty()) client.send(c.bytes);
    EXPECT_TRUE(client.closed_within(15s));
    EXPECT_GE(Clock::now() - t0, c.at_least - 100ms);
    served_next();
  }
  // A keep-alive connection after its last answer.
  RawClient kept(port);
  kept.send(http_request("POST", "/mcp", {"Content-Type: application/json", auth()}, kPing));
  ASSERT_EQ(kept.read().status, 200U);
  const auto t0 = Clock::now();
  EXPECT_TRUE(kept.closed_within(15s));
  EXPECT_GE(Clock::now() - t0, options.idle - 100ms);
}

TEST_F(McpBounds, HeadsOverTheLimitAndGarbageCloseWithoutAnAnswer) {
  static constexpr char kHello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a head of 20 KiB", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(20 * 1024, 'a') + "\r\n\r\n"},
      {"a head just over 8 KiB", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(8200, 'a') + "\r\n\r\n"},
      {"TLS hello bytes", std::string(kHello, sizeof kHello - 1)},
      {"a request line without a version", "POST /mcp\r\n\r\n"},
      {"HTTP/1.0", "POST /mcp HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]"},
      {"a bad chunk size", "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    RawClient client(port);
    client.send(bytes);
    const Response r = client.read(10s);
    if (std::string_view(name) == "a bad chunk size") {
      // The head was fine: the body that cannot be read whole is a 400.
      EXPECT_EQ(r.status, 400U);
    } else {
      EXPECT_EQ(r.status, 0U);
    }
    EXPECT_TRUE(client.closed_within(10s));
    served_next();
  }
}

TEST_F(McpBounds, ManyConnectionsAreServedTogether) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<RawClient>(port));
  for (auto& c : clients) c->send(http_request("POST", "/mcp", {"Content-Type: application/json", auth()}, kPing));
  for (auto& c : clients) EXPECT_EQ(c->read().status, 200U);
}

}  // namespace
}  // namespace hal::mcp::test
