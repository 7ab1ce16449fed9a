// Local, dynamic and remote tunnels over a real connection to a private sshd; every destination is a server
// of the test on 127.0.0.1 or ::1, and a name that must fail to resolve goes through an injected resolver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <openssl/evp.h>

#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/model/mapping.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/tunnel/socks5.hpp"
#include "core/tunnel/tunnels.hpp"
#include "tests/support/ssh_connection.hpp"
#include "tests/tunnel/lists.hpp"
#include "tests/tunnel/net.hpp"

namespace hal::tunnel {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace)
using hal::ssh::test::free_port;
using hal::ssh::test::Sshd;
using model::Tunnel;
using model::TunnelKind;
using model::TunnelState;
using model::TunnelStatus;

std::string parts_json(const std::vector<Part>& parts) {
  std::string out;
  write_parts_json(out, parts);
  return out;
}

// The coded part and whether a non-empty text part follows it.
std::string coded_then_text(const std::vector<Part>& parts) {
  if (parts.empty() || parts[0].as_coded() == nullptr) return parts_json(parts);
  std::string out = parts[0].to_json();
  if (parts.size() == 2 && parts[1].as_text() != nullptr && !parts[1].as_text()->text.empty()) out += "+text";
  return out;
}

std::string b(std::initializer_list<int> list) {
  std::string out;
  for (int v : list) out += static_cast<char>(v);
  return out;
}
std::string port_bytes(std::uint16_t p) { return b({p >> 8, p & 0xFF}); }
const std::string kOk = b({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kUnreachable = b({5, 4, 0, 1, 0, 0, 0, 0, 0, 0});

class Tunnels : public ::testing::Test {
 protected:
  void TearDown() override {
    abort_tunnel_tasks(tasks_);
    tasks_.clear();
    if (connection_) (void)ssh::test::run(runtime_, connection_->disconnect());
    connection_.reset();
  }

  // Connects to the server and starts the tunnels on that connection.
  void start(Sshd& sshd, std::vector<Tunnel> tunnels, Resolver resolver = {}) {
    connection_ = ssh::test::connect_test_user(runtime_, sshd, {});
    ASSERT_TRUE(connection_);
    tasks_ = start_tunnels(std::move(tunnels), connection_, std::make_shared<RemoteForwards>(), lists_.sender(),
                           runtime_.executor(), std::move(resolver));
  }
  // Waits until no tunnel is starting any more.
  void started() {
    ASSERT_TRUE(lists_.wait([](const auto& l) {
      return std::ranges::none_of(l, [](const TunnelStatus& s) { return s.state == TunnelState::Starting; });
    }));
  }
  bool wait_connections(std::size_t i, std::uint32_t n) {
    return lists_.wait([&](const auto& l) { return l.size() > i && l[i].connections == n; });
  }
  // The error of tunnel i once its connections are back at 0 and it has one.
  std::string settled_error(std::size_t i) {
    lists_.wait([&](const auto& l) { return l.size() > i && l[i].connections == 0 && !l[i].error.empty(); });
    const auto l = lists_.latest();
    return l.size() > i ? coded_then_text(l[i].error) : "";
  }

  rt::Runtime runtime_{3, 2};
  Lists lists_;
  std::shared_ptr<ssh::Connection> connection_;
  std::vector<TunnelTask> tasks_;
};

TEST_F(Tunnels, NoTunnelsStartNothingAndSendNoList) {
  Sshd sshd;
  start(sshd, {});
  EXPECT_TRUE(tasks_.empty());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lists_.size(), 0U);
}

TEST_F(Tunnels, ALocalTunnelCarriesBothWaysWithHalfCloseOnTheIpv4LoopbackOnly) {
  Sshd sshd;
  Server echo_server("127.0.0.1", echo);
  const std::uint16_t port = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Local, port, "127.0.0.1", echo_server.port()}});
  ASSERT_TRUE(lists_.wait_state(0, TunnelState::Active));
  EXPECT_EQ(lists_.all().front()[0].state, TunnelState::Starting);

  const int c = connect_tcp("127.0.0.1", port);
  ASSERT_GE(c, 0);
  const std::string first = pattern_bytes(0, 300'000);
  ASSERT_TRUE(send_all(c, first));
  EXPECT_EQ(recv_some(c, first.size()), first);
  // Half-close: the client ends its side; the rest of the echo still arrives, then the end.
  ASSERT_TRUE(send_all(c, "last words"));
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(recv_some(c, 10), "last words");
  EXPECT_TRUE(sees_end(c));
  ::close(c);
  EXPECT_TRUE(wait_connections(0, 0));
  EXPECT_TRUE(lists_.latest()[0].error.empty());

  // The IPv6 loopback at the same port is not served.
  const int v6 = connect_tcp("::1", port);
  EXPECT_LT(v6, 0);
  if (v6 >= 0) ::close(v6);
}

// The forwarding side reads a local connection straight into the bytes pending for the channel, 32 KiB at first
// and twice as much after each read that came back full, up to the 256 KiB bound: streams that end just short
// of, at and just past a read of either size, and that span several, arrive whole and in order, each followed
// by its end (the half-close arriving while the last read's bytes still wait for the channel).
TEST_F(Tunnels, UploadsAtTheEdgesOfOneReadArriveWholeInOrderAndThenEnd) {
  constexpr std::size_t kFirst = 32 * 1024;
  constexpr std::size_t kRead = 256 * 1024;
  Sshd sshd;
  Server echo_server("127.0.0.1", echo);
  const std::uint16_t port = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Local, port, "127.0.0.1", echo_server.port()}});
  started();
  for (const std::size_t size :
       {std::size_t{1}, kFirst - 1, kFirst, kFirst + 1, kRead - 1, kRead, kRead + 1, 4 * kRead + 7}) {
    const int c = connect_tcp("127.0.0.1", port);
    ASSERT_GE(c, 0);
    const std::string sent = pattern_bytes(size, size);
    std::thread sender([&] {
      EXPECT_TRUE(send_all(c, sent));
      ::shutdown(c, SHUT_WR);
    });
    const std::string back = recv_some(c, size + 1, 30s);
    sender.join();
    EXPECT_EQ(back.size(), size);
    EXPECT_TRUE(back == sent) << "size " << size;
    EXPECT_TRUE(sees_end(c)) << "size " << size;
    ::close(c);
  }
}

TEST_F(Tunnels, ATakenPortFailsOnlyItsTunnelAndTheSameNumberMayServeARemoteTunnel) {
  Sshd sshd;
  Server echo_server("127.0.0.1", echo);
  std::uint16_t held = 0;
  const int holder = listen_tcp("127.0.0.1", held);
  ASSERT_GE(holder, 0);
  const std::uint16_t shared = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Local, held, "127.0.0.1", echo_server.port()},
               Tunnel{TunnelKind::Dynamic, free_port("127.0.0.1"), "", 0},
               Tunnel{TunnelKind::Local, shared, "127.0.0.1", echo_server.port()}});
  started();
  const auto l = lists_.latest();
  EXPECT_EQ(l[0].state, TunnelState::Failed);
  EXPECT_EQ(coded_then_text(l[0].error),
            R"({"code":"tunnel.bindFailed","params":{"port":")" + std::to_string(held) + R"("}}+text)");
  EXPECT_EQ(l[1].state, TunnelState::Active);
  EXPECT_EQ(l[2].state, TunnelState::Active);
  // A remote tunnel on the number that the local one holds: sshd listens on both loopbacks for "localhost",
  // the one our local tunnel holds fails and the other serves.
  Lists remote;
  auto more = start_tunnels({Tunnel{TunnelKind::Remote, shared, "127.0.0.1", echo_server.port()}}, connection_,
                            std::make_shared<RemoteForwards>(), remote.sender(), runtime_.executor());
  ASSERT_TRUE(remote.wait_state(0, TunnelState::Active));
  EXPECT_TRUE(remote.latest()[0].error.empty());
  const int c = connect_tcp("::1", shared);
  if (c >= 0) {
    ASSERT_TRUE(send_all(c, "via the server"));
    EXPECT_EQ(recv_some(c, 14), "via the server");
    ::close(c);
  }
  ::close(holder);
}

TEST_F(Tunnels, AServerThatForbidsLocalForwardingGivesConnectFailedWithItsText) {
  Sshd sshd;
  sshd.set_extra_config("AllowTcpForwarding remote\n");
  sshd.restart_with_new_key("ed25519");
  Server echo_server("127.0.0.1", echo);
  const std::uint16_t port = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Local, port, "127.0.0.1", echo_server.port()}});
  ASSERT_TRUE(lists_.wait_state(0, TunnelState::Active));
  const int c = connect_tcp("127.0.0.1", port);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(sees_end(c));
  ::close(c);
  EXPECT_EQ(settled_error(0), R"({"code":"tunnel.connectFailed","params":{"dest":"127.0.0.1:)" +
                                  std::to_string(echo_server.port()) + R"("}}+text)");
  EXPECT_EQ(lists_.latest()[0].state, TunnelState::Active);
}

// One SOCKS5 exchange over a real socket: what the client sends, what it must get back before the end.
struct SocksCase {
  const char* name;
  std::string send;
  std::string reply;
  std::string error;  // the tunnel's error after the connection: its coded part and "+text", or the text
};

TEST_F(Tunnels, DynamicTunnelSpeaksSocks5ByteForByte) {
  Sshd sshd;
  Server echo4("127.0.0.1", echo);
  Server echo6("::1", echo);
  const std::uint16_t closed4 = free_port("127.0.0.1");
  std::uint16_t closed6 = 0;
  ::close(listen_tcp("::1", closed6));
  const std::uint16_t port = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Dynamic, port, "", 0}});
  ASSERT_TRUE(lists_.wait_state(0, TunnelState::Active));

  const std::string greet = b({5, 1, 0});
  const std::string chose = b({5, 0});
  const std::string refused7 = b({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string refused8 = b({5, 8, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string socks = R"({"code":"tunnel.socksProtocol","params":{}})";
  const auto text = [&](const char* t) { return std::string(R"([)") + socks + R"(,{"text":")" + t + R"("}])"; };
  const auto failed = [](const std::string& dest) {
    return R"({"code":"tunnel.connectFailed","params":{"dest":")" + dest + R"("}}+text)";
  };
  const std::vector<SocksCase> cases{
      {"username/password only", b({5, 1, 2}), b({5, 0xFF}), text("client requires authentication")},
      {"SOCKS4", b({4, 1, 0, 80, 127, 0, 0, 1, 0}), "", text("not SOCKS5 (version byte 4)")},
      {"BIND", greet + b({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), chose + refused7,
       text("SOCKS command 2 not supported (only CONNECT)")},
      {"UDP ASSOCIATE", greet + b({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), chose + refused7,
       text("SOCKS command 3 not supported (only CONNECT)")},
      {"empty domain", greet + b({5, 1, 0, 3, 0}), chose + refused8, text("invalid domain name")},
      {"domain not UTF-8", greet + b({5, 1, 0, 3, 2, 0xC0, 0xAF}), chose + refused8, text("invalid domain name")},
      {"address type 5", greet + b({5, 1, 0, 5}), chose + refused8, text("SOCKS address type 5 not supported")},
      {"closed IPv4 port", greet + b({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(closed4), chose + kUnreachable,
       failed("127.0.0.1:" + std::to_string(closed4))},
      {"closed IPv6 port",
       greet + b({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + port_bytes(closed6),
       chose + kUnreachable, failed("::1:" + std::to_string(closed6))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = lists_.size();
    const int fd = connect_tcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.send));
    EXPECT_EQ(recv_some(fd, c.reply.size() + 1, 10s), c.reply) << c.name;
    ::close(fd);
    ASSERT_TRUE(lists_.wait_count(before + 3));
    const std::string error = settled_error(0);
    if (c.error.starts_with("[")) {
      EXPECT_EQ(parts_json(lists_.latest()[0].error), c.error) << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(lists_.latest()[0].state, TunnelState::Active) << c.name;
  }

  // CONNECT to the echo servers, the payload in the request's own packet; a success empties the error.
  struct Reach {
    std::string request;
  };
  const std::vector<Reach> reaches{
      {greet + b({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo4.port())},
      {greet + b({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + port_bytes(echo6.port())},
      {greet + b({5, 1, 0, 3, 9}) + "localhost" + port_bytes(echo4.port())},
  };
  for (const auto& r : reaches) {
    ASSERT_FALSE(lists_.latest()[0].error.empty());
    const int fd = connect_tcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, r.request + "hello through SOCKS"));
    EXPECT_EQ(recv_some(fd, 2 + 10 + 19), chose + kOk + "hello through SOCKS");
    EXPECT_TRUE(lists_.wait([](const auto& l) { return l[0].error.empty(); }));
    ::close(fd);
    EXPECT_TRUE(wait_connections(0, 0));
    // The next one fails again, so that the following success has an error to empty.
    const int bad = connect_tcp("127.0.0.1", port);
    ::close(bad);
    settled_error(0);
  }
}

// The client's data read together with its request goes first on the channel, then the rest from the socket,
// in order: whatever the request's pieces, however much data came with it, and with the client's end of data
// right behind it.
TEST_F(Tunnels, DataSentWithTheSocksRequestArrivesFirstAndInOrder) {
  Sshd sshd;
  Server echo4("127.0.0.1", echo);
  const std::uint16_t port = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Dynamic, port, "", 0}});
  ASSERT_TRUE(lists_.wait_state(0, TunnelState::Active));
  const std::string request = b({5, 1, 0}) + b({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo4.port());
  const std::string answer = b({5, 0}) + kOk;
  struct Case {
    const char* name;
    std::size_t payload;
    bool byte_by_byte;  // the request one byte at a time, then the payload
    bool half_close;    // the client's end of data straight after the payload
  };
  const std::vector<Case> cases{
      {"a few bytes in the request's write", 7, false, false},
      {"more than one read of the exchange holds", 3000, false, false},
      {"far more, then the end of data", 300 * 1024, false, true},
      {"the request byte by byte, then data", 2000, true, false},
      {"the request and data, then the end of data at once", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_tcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::string payload = pattern_bytes(0, c.payload);
    if (c.byte_by_byte) {
      for (const char ch : request) {
        ASSERT_TRUE(send_all(fd, std::string(1, ch)));
        std::this_thread::sleep_for(2ms);
      }
      ASSERT_TRUE(send_all(fd, payload));
    } else {
      ASSERT_TRUE(send_all(fd, request + payload));
    }
    if (c.half_close) ::shutdown(fd, SHUT_WR);
    const std::string got = recv_some(fd, answer.size() + payload.size(), 20s);
    EXPECT_EQ(got.size(), answer.size() + payload.size());
    EXPECT_TRUE(got == answer + payload) << "the bytes differ or are out of order";
    if (c.half_close) EXPECT_TRUE(sees_end(fd));
    ::close(fd);
    EXPECT_TRUE(wait_connections(0, 0));
  }
}

// The connection ends while a SOCKS client's channel is still opening (the server's own connect to a
// destination whose backlog is full hangs), and a client that comes after the end: each gets the refusal and
// the end of data, and the tunnel shows the open's failure with no connection left.
TEST_F(Tunnels, AnOpenThatTheConnectionsEndOvertakesIsRefusedAndCounted) {
  Sshd sshd;
  std::uint16_t full_port = 0;
  const int full = listen_tcp("127.0.0.1", full_port);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::listen(full, 0), 0);
  // Fill the accept queue (connects that do not wait), so that a further connect waits for its answer.
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    sockaddr_storage to{};
    socklen_t len = 0;
    ASSERT_TRUE(fill("127.0.0.1", full_port, to, len));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), len);
    queued.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  const std::uint16_t port = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Dynamic, port, "", 0}});
  ASSERT_TRUE(lists_.wait_state(0, TunnelState::Active));
  const std::string request = b({5, 1, 0}) + b({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(full_port);
  const std::string refused = b({5, 0}) + kUnreachable;

  const int opening = connect_tcp("127.0.0.1", port);
  ASSERT_GE(opening, 0);
  ASSERT_TRUE(send_all(opening, request + "never sent"));
  EXPECT_EQ(recv_some(opening, 2), b({5, 0}));
  ASSERT_TRUE(wait_connections(0, 1));
  // The open is with the server: no answer yet.
  ASSERT_EQ(recv_some(opening, 1, 300ms), "") << "the destination answered: the open did not wait";
  EXPECT_EQ(lists_.latest()[0].connections, 1U);
  (void)ssh::test::run(runtime_, connection_->disconnect());
  EXPECT_EQ(recv_some(opening, kUnreachable.size() + 1), kUnreachable);
  EXPECT_TRUE(sees_end(opening));
  ::close(opening);
  EXPECT_EQ(settled_error(0), R"({"code":"tunnel.connectFailed","params":{"dest":"127.0.0.1:)" +
                                  std::to_string(full_port) + R"("}}+text)");

  const int late = connect_tcp("127.0.0.1", port);
  ASSERT_GE(late, 0);
  ASSERT_TRUE(send_all(late, request));
  EXPECT_EQ(recv_some(late, refused.size() + 1), refused);
  EXPECT_TRUE(sees_end(late));
  ::close(late);
  EXPECT_TRUE(wait_connections(0, 0));
  for (const int fd : queued) ::close(fd);
  ::close(full);
}

TEST_F(Tunnels, ASilentSocksClientKeepsItsCountUntilItCloses) {
  Sshd sshd;
  const std::uint16_t port = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Dynamic, port, "", 0}});
  ASSERT_TRUE(lists_.wait_state(0, TunnelState::Active));
  const int fd = connect_tcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_connections(0, 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lists_.latest()[0].connections, 1U);
  ::close(fd);
  // Closing at once, before a byte: the exchange's I/O error.
  EXPECT_EQ(settled_error(0), R"({"code":"tunnel.socksProtocol","params":{}}+text)");
}

TEST_F(Tunnels, RemoteTunnelsReachTheirDestinationAndCountTheirConnections) {
  Sshd sshd;
  Server echo_server("127.0.0.1", echo);
  const std::uint16_t dead = free_port("127.0.0.1");
  const std::uint16_t r_echo = free_port("127.0.0.1");
  const std::uint16_t r_dead = free_port("127.0.0.1");
  const std::uint16_t r_name = free_port("127.0.0.1");
  Resolver resolver = [](std::string host, std::uint16_t) -> rt::Task<std::expected<Endpoints, Error>> {
    co_return std::unexpected(Error::message("no such host: " + host));
  };
  start(sshd,
        {Tunnel{TunnelKind::Remote, r_echo, "127.0.0.1", echo_server.port()},
         Tunnel{TunnelKind::Remote, r_dead, "127.0.0.1", dead},
         Tunnel{TunnelKind::Remote, r_name, "db.unresolvable.test", 5432}},
        resolver);
  started();
  for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(lists_.latest()[i].state, TunnelState::Active) << i;

  // Two clients at once on the server's side: two connections.
  const int c1 = connect_tcp("127.0.0.1", r_echo);
  const int c2 = connect_tcp("127.0.0.1", r_echo);
  ASSERT_GE(c1, 0);
  ASSERT_GE(c2, 0);
  ASSERT_TRUE(send_all(c1, "one"));
  ASSERT_TRUE(send_all(c2, "two"));
  EXPECT_EQ(recv_some(c1, 3), "one");
  EXPECT_EQ(recv_some(c2, 3), "two");
  EXPECT_TRUE(wait_connections(0, 2));
  ::shutdown(c1, SHUT_WR);
  EXPECT_TRUE(sees_end(c1));
  ::close(c1);
  ::close(c2);
  EXPECT_TRUE(wait_connections(0, 0));

  // A dead destination: the count goes up, the error comes with the state still active, the count goes down.
  const std::size_t before = lists_.size();
  const int d = connect_tcp("127.0.0.1", r_dead);
  ASSERT_GE(d, 0);
  EXPECT_TRUE(sees_end(d));
  ::close(d);
  const std::string refused = R"({"code":"tunnel.connectFailed","params":{"dest":"127.0.0.1:)" + std::to_string(dead) +
                              R"("}}+text)";
  EXPECT_EQ(settled_error(1), refused);
  {
    const auto all = lists_.all();
    std::vector<std::string> steps;
    for (std::size_t k = before; k < all.size(); ++k) {
      steps.push_back(std::to_string(all[k][1].connections) + (all[k][1].error.empty() ? "" : " error") +
                      (all[k][1].state == TunnelState::Active ? "" : " not active"));
    }
    EXPECT_THAT(steps, ::testing::ElementsAre("1", "1 error", "0 error"));
  }
  // The destination comes up: the next connection reaches it and empties the error.
  Server late("127.0.0.1", echo, dead);
  ASSERT_TRUE(late.ok());
  const int e = connect_tcp("127.0.0.1", r_dead);
  ASSERT_TRUE(send_all(e, "late"));
  EXPECT_EQ(recv_some(e, 4), "late");
  // The list that empties the error may come a moment after the data.
  EXPECT_TRUE(lists_.wait([](const auto& l) { return l.size() > 1 && l[1].error.empty(); }));
  ::close(e);

  // A name that does not resolve (through the injected resolver).
  const int n = connect_tcp("127.0.0.1", r_name);
  EXPECT_TRUE(sees_end(n));
  ::close(n);
  ASSERT_EQ(settled_error(2), R"({"code":"tunnel.connectFailed","params":{"dest":"db.unresolvable.test:5432"}}+text)");
  EXPECT_EQ(parts_json(lists_.latest()[2].error).find("no such host: db.unresolvable.test") != std::string::npos, true);
}

TEST_F(Tunnels, ARefusedRemoteForwardFailsItsTunnelAndTheConnectionStays) {
  struct Case {
    const char* name;
    std::string config;
    bool hold;
  };
  for (const Case& c :
       {Case{"forwarding off", "AllowTcpForwarding local\n", false}, Case{"port held on both loopbacks", "", true}}) {
    Sshd sshd;
    if (!c.config.empty()) {
      sshd.set_extra_config(c.config);
      sshd.restart_with_new_key("ed25519");
    }
    std::uint16_t port = 0;
    int h4 = -1, h6 = -1;
    if (c.hold) {
      h4 = listen_tcp("127.0.0.1", port);
      h6 = listen_tcp("::1", port);
      ASSERT_GE(h6, 0) << "::1 port taken";
    } else {
      port = free_port("127.0.0.1");
    }
    Lists lists;
    auto connection = ssh::test::connect_test_user(runtime_, sshd, {});
    ASSERT_TRUE(connection);
    auto tasks = start_tunnels({Tunnel{TunnelKind::Remote, port, "127.0.0.1", 9}}, connection,
                               std::make_shared<RemoteForwards>(), lists.sender(), runtime_.executor());
    ASSERT_TRUE(lists.wait_state(0, TunnelState::Failed)) << c.name;
    EXPECT_EQ(coded_then_text(lists.latest()[0].error),
              R"({"code":"tunnel.remoteDenied","params":{"port":")" + std::to_string(port) + R"("}}+text)")
        << c.name;
    EXPECT_TRUE(connection->alive());
    auto channel = ssh::test::run(runtime_, connection->open_session());
    EXPECT_TRUE(channel) << c.name;
    (void)ssh::test::run(runtime_, connection->disconnect());
    if (h4 >= 0) ::close(h4);
    if (h6 >= 0) ::close(h6);
  }
}

TEST_F(Tunnels, AClientThatConnectsTheMomentTheForwardIsGrantedIsServed) {
  Sshd sshd;
  Server echo_server("127.0.0.1", echo);
  const std::uint16_t r = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Remote, r, "127.0.0.1", echo_server.port()}});
  int c = -1;
  // Try from before the grant: the first connect that the server accepts must be served.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (c < 0 && std::chrono::steady_clock::now() < end) {
    c = connect_tcp("127.0.0.1", r);
    if (c < 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(c, 0);
  ASSERT_TRUE(send_all(c, "first"));
  EXPECT_EQ(recv_some(c, 5), "first");
  ::close(c);
}

// A reader that stops for 2 s: the actor holds no more than its bound towards the socket while the server
// is stopped by the SSH window, then the stream arrives whole and in order; the same into a sink that pauses.
TEST_F(Tunnels, BackPressureBoundsWhatWaitsAndLosesNothing) {
  constexpr std::size_t kTotal = std::size_t{32} << 20;
  Sshd sshd;
  Server source("127.0.0.1", [](int fd) {
    for (std::size_t sent = 0; sent < kTotal;) {
      const std::size_t n = std::min<std::size_t>(1 << 20, kTotal - sent);
      if (!send_all(fd, pattern_bytes(sent, n))) return;
      sent += n;
    }
  });
  std::atomic<std::size_t> sunk{0};
  std::atomic<bool> sink_ok{true};
  Server sink("127.0.0.1", [&](int fd) {
    std::this_thread::sleep_for(2s);
    char buf[65536];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != pattern(sunk + static_cast<std::size_t>(i))) sink_ok = false;
      }
      sunk += static_cast<std::size_t>(n);
    }
  });
  const std::uint16_t p_source = free_port("127.0.0.1");
  const std::uint16_t p_sink = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Local, p_source, "127.0.0.1", source.port()},
               Tunnel{TunnelKind::Local, p_sink, "127.0.0.1", sink.port()}});
  started();

  const int c = connect_tcp("127.0.0.1", p_source);
  ASSERT_GE(c, 0);
  const int small = 64 * 1024;
  ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    most = std::max(most, ssh::test::run(runtime_, connection_->queued_bytes()));
  }
  EXPECT_LE(most, ssh::kChannelBacklog);
  std::size_t got = 0;
  bool in_order = true;
  char buf[65536];
  while (got < kTotal) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    const auto n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && in_order; ++i) in_order = buf[i] == pattern(got + static_cast<std::size_t>(i));
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(sees_end(c));
  ::close(c);

  const int s = connect_tcp("127.0.0.1", p_sink);
  ASSERT_GE(s, 0);
  for (std::size_t sent = 0; sent < kTotal;) {
    const std::size_t n = std::min<std::size_t>(1 << 20, kTotal - sent);
    ASSERT_TRUE(send_all(s, pattern_bytes(sent, n)));
    sent += n;
  }
  ::shutdown(s, SHUT_WR);
  EXPECT_TRUE(sees_end(s, 30s));
  ::close(s);
  sink.stop();
  EXPECT_EQ(sunk.load(), kTotal);
  EXPECT_TRUE(sink_ok.load());
}

std::string sha256(const std::function<void(EVP_MD_CTX*)>& feed) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  feed(ctx.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return {reinterpret_cast<const char*>(digest), len};
}

// A download whose reader stops for 10 s after the stream has got going, then reads to the end: meanwhile the
// bytes waiting for the socket stay within the tunnel's bound and the server's side stops once the windows and
// buffers on the way are full (the source gets no further ahead of the reader); every byte arrives.
TEST_F(Tunnels, AReaderThatStopsForTenSecondsHoldsLittleMeanwhileAndThenGetsEveryByte) {
  constexpr std::size_t kTotal = std::size_t{128} << 20;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  Sshd sshd;
  std::atomic<std::size_t> produced{0};
  Server source("127.0.0.1", [&](int fd) {
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
      if (!send_all(fd, pattern_bytes(sent, kChunk))) return;
      produced += kChunk;
    }
  });
  const std::uint16_t port = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Local, port, "127.0.0.1", source.port()}});
  started();

  const int c = connect_tcp("127.0.0.1", port);
  ASSERT_GE(c, 0);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::size_t got = 0;
  char buf[65536];
  const auto read_until = [&](std::size_t until) {
    while (got < until) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return;
      const auto n = ::recv(c, buf, std::min(sizeof buf, until - got), 0);
      if (n <= 0) return;
      EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
  };
  read_until(std::size_t{16} << 20);
  ASSERT_EQ(got, std::size_t{16} << 20);

  std::size_t most_queued = 0, most_ahead = 0;
  const auto stop_until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < stop_until) {
    std::this_thread::sleep_for(100ms);
    most_queued = std::max(most_queued, ssh::test::run(runtime_, connection_->queued_bytes()));
    most_ahead = std::max(most_ahead, produced.load() - got);
  }
  EXPECT_LE(most_queued, ssh::kTunnelBacklog);
  // The socket buffers on both sides of sshd and of the tunnel, sshd's channel and the SSH windows: far less
  // than the rest of the stream, which would all be gone by now without flow control.
  EXPECT_LT(most_ahead, std::size_t{48} << 20);

  read_until(kTotal);
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(sees_end(c));
  ::close(c);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  const std::string expected = sha256([&](EVP_MD_CTX* x) {
    for (std::size_t at = 0; at < kTotal; at += kChunk) {
      const std::string part = pattern_bytes(at, kChunk);
      EVP_DigestUpdate(x, part.data(), part.size());
    }
  });
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest), len), expected);
}

// Bytes for a socket wait for a batch only while the connection's stream keeps coming in: small echoes on one
// tunnelled connection come back promptly while another on the same connection downloads.
TEST_F(Tunnels, AQuietConnectionIsNotHeldBackByABusyOne) {
  Sshd sshd;
  Server source("127.0.0.1", [](int fd) {
    const std::string chunk = pattern_bytes(0, 1 << 20);
    while (send_all(fd, chunk)) {
    }
  });
  Server echo_server("127.0.0.1", echo);
  const std::uint16_t p_source = free_port("127.0.0.1");
  const std::uint16_t p_echo = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Local, p_source, "127.0.0.1", source.port()},
               Tunnel{TunnelKind::Local, p_echo, "127.0.0.1", echo_server.port()}});
  started();

  const int busy = connect_tcp("127.0.0.1", p_source);
  ASSERT_GE(busy, 0);
  std::atomic<std::size_t> downloaded{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[65536];
    while (!done) {
      pollfd p{busy, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto n = ::recv(busy, buf, sizeof buf, 0);
      if (n <= 0) break;
      downloaded += static_cast<std::size_t>(n);
    }
  });
  const auto flowing = [&](std::size_t bytes) {
    for (int i = 0; i < 300 && downloaded < bytes; ++i) std::this_thread::sleep_for(100ms);
    return downloaded >= bytes;
  };
  EXPECT_TRUE(flowing(std::size_t{4} << 20));

  const int quiet = connect_tcp("127.0.0.1", p_echo);
  ASSERT_GE(quiet, 0);
  const std::size_t before = downloaded;
  for (int i = 0; i < 20; ++i) {
    const std::string ping = "ping " + std::to_string(100 + i);
    ASSERT_TRUE(send_all(quiet, ping));
    EXPECT_EQ(recv_some(quiet, ping.size(), 10s), ping) << "round trip " << i;
  }
  EXPECT_GT(downloaded.load(), before);  // the download went on meanwhile
  ::close(quiet);
  done = true;
  reader.join();
  ::close(busy);
}

// Many uploads at once while the server reads nothing (its process stopped): each connection may send a whole
// SSH window, far more in all than libssh can queue for the stream. The uploads wait in their sockets meanwhile
// instead, so none is cut and the connection's stream stays sound: once the server goes on, the uploads that
// are kept arrive whole, and after the others have been cut a new connection through the same forward is
// served.
TEST_F(Tunnels, ManyUploadsIntoAServerThatReadsNothingWaitAndTheForwardServesOnAfterwards) {
  constexpr std::size_t kClients = 160;  // a 2 MiB window each: more than the 256 MiB libssh queues at most
  constexpr std::size_t kEach = std::size_t{2} << 20;
  constexpr std::size_t kKept = 4;
  Sshd sshd;
  // Answers one byte, then counts what follows, each byte checked, and answers the count at the end of data.
  Server dest("127.0.0.1", [](int fd) {
    if (recv_some(fd, 1).size() != 1 || !send_all(fd, "!")) return;
    std::uint64_t count = 0;
    bool ok = true;
    char buf[65536];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && ok; ++i) ok = buf[i] == pattern(count + static_cast<std::uint64_t>(i));
      count += static_cast<std::uint64_t>(n);
    }
    if (!ok) count = 0;
    (void)send_all(fd, std::string_view(reinterpret_cast<const char*>(&count), sizeof count));
  });
  const std::uint16_t port = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Local, port, "127.0.0.1", dest.port()}});
  started();

  // Every channel open before the server stops: each client's byte came back.
  std::vector<int> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    const int fd = connect_tcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    // What a client sends waits in its socket, not in the system's buffers of the connection.
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    clients.push_back(fd);
    ASSERT_TRUE(send_all(fd, "?"));
  }
  for (const int fd : clients) ASSERT_EQ(recv_some(fd, 1, 30s), "!");

  sshd.freeze_children(true);
  const std::string data = pattern_bytes(0, kEach);
  std::vector<std::size_t> sent(kClients, 0);
  int cut = 0;
  for (const int fd : clients) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Until the clients can send no more (every byte sent, or a second with nothing taken).
  for (auto quiet_since = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - quiet_since < 1s && cut == 0;) {
    bool any = false, all = true;
    for (std::size_t i = 0; i < kClients; ++i) {
      if (sent[i] == kEach) continue;
      const auto n = ::send(clients[i], data.data() + sent[i], kEach - sent[i], MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<std::size_t>(n);
        any = true;
      } else if (n < 0 && errno != EAGAIN) {
        ++cut;
      }
      all = all && sent[i] == kEach;
    }
    if (all) break;
    if (any) quiet_since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5ms);
  }
  sshd.freeze_children(false);
  EXPECT_EQ(cut, 0) << "uploads cut while the server read nothing";

  // The kept uploads go on to their end; the others are cut.
  for (std::size_t i = 0; i < kClients; ++i) {
    if (i >= kKept) ::close(clients[i]);
  }
  for (std::size_t i = 0; i < kKept; ++i) {
    const int fd = clients[i];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ASSERT_TRUE(send_all(fd, std::string_view(data).substr(sent[i])));
    ::shutdown(fd, SHUT_WR);
    const std::string count = recv_some(fd, sizeof(std::uint64_t), 60s);
    ASSERT_EQ(count.size(), sizeof(std::uint64_t)) << "upload " << i;
    std::uint64_t n = 0;
    std::memcpy(&n, count.data(), sizeof n);
    EXPECT_EQ(n, kEach) << "upload " << i;
    ::close(fd);
  }

  const int again = connect_tcp("127.0.0.1", port);
  ASSERT_GE(again, 0);
  ASSERT_TRUE(send_all(again, "?"));
  EXPECT_EQ(recv_some(again, 1, 30s), "!");
  ASSERT_TRUE(send_all(again, std::string_view(data).substr(0, 65536)));
  ::shutdown(again, SHUT_WR);
  const std::string count = recv_some(again, sizeof(std::uint64_t), 30s);
  ASSERT_EQ(count.size(), sizeof(std::uint64_t));
  std::uint64_t n = 0;
  std::memcpy(&n, count.data(), sizeof n);
  EXPECT_EQ(n, 65536U);
  ::close(again);
}

}  // namespace
}  // namespace hal::tunnel

namespace hal::tunnel {
namespace {

// A small HTTP responder (Boost.Beast) whose page must arrive whole through curl's SOCKS5 client.
TEST_F(Tunnels, CurlFetchesAPageThroughTheDynamicTunnel) {
  namespace http = boost::beast::http;
  std::string page;
  for (int i = 0; i < 20000; ++i) page += "line " + std::to_string(i) + "\n";
  Server web("127.0.0.1", [&page](int fd) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(boost::asio::ip::tcp::v4(), ::dup(fd), ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = page;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  });
  Sshd sshd;
  const std::uint16_t port = free_port("127.0.0.1");
  start(sshd, {Tunnel{TunnelKind::Dynamic, port, "", 0}});
  ASSERT_TRUE(lists_.wait_state(0, TunnelState::Active));
  ssh::test::TempDir dir;
  const auto out = dir.path() / "page.txt";
  const int rc = ssh::test::sh(
      "curl -sS --max-time 30 --noproxy '' --socks5-hostname 127.0.0.1:" + std::to_string(port) + " -o " +
      out.string() + " http://localhost:" + std::to_string(web.port()) + "/");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ssh::test::read_file(out), page);
  EXPECT_TRUE(wait_connections(0, 0));
  EXPECT_TRUE(lists_.latest()[0].error.empty());
}

}  // namespace
}  // namespace hal::tunnel
