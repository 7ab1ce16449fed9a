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
  const std::string head = "POST /mcp HTTP/1.1\r\n" + host_header(port) + "\r\nContent-Type: application/json\r\n";
  const std::vector<Case> cases = {
      {"half a head", head, options.read},
      {"half a body",
       head + "Authorization: Bearer " + token + "\r\nContent-Length: 100\r\n\r\n{\"id\":", options.read},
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
  kept.send(http_request(port, "POST", "/mcp", {"Content-Type: application/json", auth()}, kPing));
  ASSERT_EQ(kept.read().status, 200U);
  const auto t0 = Clock::now();
  EXPECT_TRUE(kept.closed_within(15s));
  EXPECT_GE(Clock::now() - t0, options.idle - 100ms);
}

TEST_F(McpBounds, HeadsOverTheLimitAndGarbageCloseWithoutAnAnswer) {
  static constexpr char kHello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a head of 20 KiB",
       "POST /mcp HTTP/1.1\r\n" + host_header(port) + "\r\nX-Pad: " + std::string(20 * 1024, 'a') + "\r\n\r\n"},
      {"a head just over 8 KiB",
       "POST /mcp HTTP/1.1\r\n" + host_header(port) + "\r\nX-Pad: " + std::string(8200, 'a') + "\r\n\r\n"},
      {"TLS hello bytes", std::string(kHello, sizeof kHello - 1)},
      {"a request line without a version", "POST /mcp\r\n\r\n"},
      {"HTTP/1.0", "POST /mcp HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]"},
      {"a bad chunk size", "POST /mcp HTTP/1.1\r\n" + host_header(port) + "\r\nContent-Type: application/json\r\n" +
                               auth() + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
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

TEST_F(McpBounds, ManyDistinctKeysAreReadInBoundedTimeWhileAGoodClientIsAnswered) {
  std::string keys = "{";
  for (int i = 0; i < 150'000; ++i) keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10) + ",";
  keys.back() = '}';
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":)" + keys + "}";
  ASSERT_LT(body.size(), kMaxBody);
  std::vector<std::unique_ptr<RawClient>> heavy;
  // One with the token, whose body is read, and two without, refused from the head.
  for (int i = 0; i < 3; ++i) {
    heavy.push_back(std::make_unique<RawClient>(port));
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (i == 0) headers.push_back(auth());
    heavy.back()->send(http_request(port, "POST", "/mcp", headers, body));
  }
  // A good client meanwhile, on a connection of its own.
  const Response good = post(R"({"jsonrpc":"2.0","id":"good","method":"tools/list"})");
  EXPECT_EQ(good.status, 200U);
  EXPECT_EQ(json::Value::parse(good.body)["id"], "good");
  for (std::size_t i = 0; i < heavy.size(); ++i) {
    const Response r = heavy[i]->read(60s);
    if (i == 0) {
      EXPECT_EQ(r.status, 200U);
      EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
    } else {
      EXPECT_EQ(r.status, 401U);
    }
  }
}

TEST_F(McpBounds, ManyConnectionsAreServedTogether) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<RawClient>(port));
  for (auto& c : clients)
    c->send(http_request(port, "POST", "/mcp", {"Content-Type: application/json", auth()}, kPing));
  for (auto& c : clients) EXPECT_EQ(c->read().status, 200U);
}

// A long request bound, a short one for each read and room for few connections.
class McpHostile : public McpTest {
 protected:
  void SetUp() override {
    options.read = 60s;
    options.read_step = 500ms;
    options.max_connections = 8;
    set_mode(model::ApprovalMode::Auto);
    start_on_free_port();
  }
};

// The head of a chunked POST, with or without the token.
std::string chunked_head(std::uint16_t port, const std::string& auth) {
  return "POST /mcp HTTP/1.1\r\n" + host_header(port) + "\r\nContent-Type: application/json\r\n" +
         (auth.empty() ? "" : auth + "\r\n") + "Transfer-Encoding: chunked\r\n\r\n";
}

TEST_F(McpHostile, NeverEndingChunkFormsAreRefusedAfterABoundedRead) {
  struct Form {
    const char* name;
    std::string start;  // after the head
    std::string piece;  // then again and again
    unsigned with_token;
  };
  const std::vector<Form> forms = {
      {"size digits", "", "0", 400},
      {"a chunk extension", "1;ext=", "x", 400},
      {"a chunk line of blanks", "1", "\t", 400},
      {"a trailer line", "0\r\nX-Trailer: ", "y", 400},
      {"trailers one after another", "0\r\n", "X-T: 1\r\n", 400},
      {"one-byte chunks with long extensions", "", "1;" + std::string(4000, 'e') + "\r\na\r\n", 413},
      {"one-byte chunks", "", "1\r\na\r\n", 413},
      {"a chunk larger than the limit", "ffffffff\r\n", "z", 413},
  };
  // What a client may push before the server stops it: the bounded reads and the closing linger, and what
  // the two sockets' buffers take meanwhile.
  constexpr std::size_t kBound = 64u << 20;
  for (const auto& f : forms) {
    for (const bool with_token : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (with_token ? " with the token" : " without the token"));
      RawClient c(port);
      ASSERT_TRUE(c.send(chunked_head(port, with_token ? auth() : "") + f.start));
      const std::size_t sent = c.flood(f.piece, 2 * kBound);
      EXPECT_LT(sent, kBound);
      EXPECT_EQ(c.read(10s).status, with_token ? f.with_token : 401U);
      EXPECT_TRUE(c.closed_within(10s));
    }
  }
  EXPECT_EQ(post(kPing).status, 200U);
}

TEST_F(McpHostile, LargeBodiesAndDeepNestingAreRefused) {
  constexpr std::size_t kBound = 64u << 20;
  for (const std::size_t size : {std::size_t{10'000'000}, std::size_t{100'000'000}}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " declared"));
      RawClient c(port);
      std::string head = http_request(port, "POST", "/mcp", {"Content-Type: application/json", auth()}, "", chunked);
      if (chunked) {
        head.resize(head.size() - 5);  // without the last chunk: 64 KiB chunks follow
      } else {
        head = "POST /mcp HTTP/1.1\r\n" + host_header(port) + "\r\nContent-Type: application/json\r\n" + auth() +
               "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      }
      ASSERT_TRUE(c.send(head));
      const std::string piece = chunked ? "10000\r\n" + std::string(65536, ' ') + "\r\n" : std::string(65536, ' ');
      EXPECT_LT(c.flood(piece, size), kBound);
      EXPECT_EQ(c.read(10s).status, 413U);
    }
  }
  // Nesting far deeper than the reader's limit, within the size limit.
  const Response deep = post(std::string(2'000'000, '['));
  EXPECT_EQ(deep.status, 400U);
  EXPECT_EQ(deep.body, kBadJsonText);
}

TEST_F(McpHostile, ASilentReadEndsTheRequestLongBeforeItsBound) {
  RawClient c(port);
  c.send("POST /mcp HTTP/1.1\r\n" + host_header(port) + "\r\nContent-Type: application/json\r\n");
  EXPECT_TRUE(c.closed_within(15s));
}

TEST_F(McpHostile, StrangersMakeRoomForAClientWithTheTokenWhenTheServerIsFull) {
  // A client that showed the token keeps its connection.
  RawClient kept(port);
  kept.send(http_request(port, "POST", "/mcp", {"Content-Type: application/json", auth()}, kPing));
  ASSERT_EQ(kept.read().status, 200U);
  // Twice as many strangers as there is room for, silent after connecting.
  std::vector<std::unique_ptr<RawClient>> strangers;
  for (int i = 0; i < 16; ++i) strangers.push_back(std::make_unique<RawClient>(port));
  // The oldest strangers were closed to make room, the newest are still open.
  EXPECT_TRUE(strangers.front()->closed_within(10s));
  EXPECT_EQ(post(kPing).status, 200U);
  kept.send(http_request(port, "POST", "/mcp", {"Content-Type: application/json", auth()}, kPing));
  EXPECT_EQ(kept.read().status, 200U);
}

}  // namespace
}  // namespace hal::mcp::test
