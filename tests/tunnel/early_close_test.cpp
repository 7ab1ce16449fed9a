// Forwarded connections whose far end sends its data and closes at once: what it sent still reaches the
// other end whole, then the end of data, whether the close comes before the channel is bridged (a remote
// forward whose serving task is still connecting) or together with the open's confirmation (a local or
// dynamic tunnel to a server that answers and hangs up).

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/tunnel/tunnels.hpp"
#include "tests/support/eventually.hpp"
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

// Everything a socket receives until its end of data.
std::string read_to_end(int fd) {
  std::string out;
  for (;;) {
    std::string more = recv_some(fd, 1 << 20, 10s);
    if (more.empty()) return out;
    out += more;
  }
}

// What each connection to a server received before its end, in arrival order.
class Received {
 public:
  void add(std::string bytes) {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  bool wait(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 15s, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

bool all_active(const std::vector<TunnelStatus>& l) {
  return std::ranges::all_of(l, [](const TunnelStatus& s) { return s.state == TunnelState::Active; });
}

// A resolver that answers 127.0.0.1:port for any name after `delay`: the serving task is still connecting
// while the far end does what the test wants.
Resolver slow_resolver(std::uint16_t port, std::chrono::milliseconds delay) {
  return [port, delay](std::string, std::uint16_t) -> rt::Task<std::expected<Endpoints, Error>> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return Endpoints{{boost::asio::ip::make_address("127.0.0.1"), port}};
  };
}

class EarlyClose : public ::testing::Test {
 protected:
  void TearDown() override {
    abort_tunnel_tasks(tasks_);
    if (connection_) (void)ssh::test::run(runtime_, connection_->disconnect());
  }
  // Connects to the server and starts the tunnels; false when they do not all become active.
  bool start(const Sshd& sshd, std::vector<Tunnel> tunnels, Resolver resolver = {}) {
    connection_ = ssh::test::connect_test_user(runtime_, sshd, {});
    if (!connection_) return false;
    tasks_ = start_tunnels(std::move(tunnels), connection_, std::make_shared<RemoteForwards>(), lists_.sender(),
                           runtime_.executor(), std::move(resolver));
    return lists_.wait(all_active);
  }

  rt::Runtime runtime_{3, 2};
  Lists lists_;
  std::shared_ptr<ssh::Connection> connection_;
  std::vector<TunnelTask> tasks_;
};

// The server's client sends its bytes and leaves while our serving task still connects (the server passes
// on its end of file, or, after a reset, its close): everything queued reaches the destination, then the end.
TEST_F(EarlyClose, ARemoteForwardWhoseClientLeavesBeforeItIsBridgedStillDeliversItsData) {
  Sshd sshd;
  Received received;
  Server sink("127.0.0.1", [&](int fd) { received.add(read_to_end(fd)); });
  const std::uint16_t r = free_port("127.0.0.1");
  ASSERT_TRUE(start(sshd, {Tunnel{TunnelKind::Remote, r, "dest.example.test", 1}}, slow_resolver(sink.port(), 400ms)));
  const std::vector<std::string> payloads{"data", "reset after the data", pattern_bytes(0, 200'000)};
  for (const auto& payload : payloads) {
    const int c = connect_tcp("127.0.0.1", r);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(send_all(c, payload));
    if (payload.starts_with("reset")) {
      std::this_thread::sleep_for(100ms);
      const linger hard{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(c);
  }
  ASSERT_TRUE(received.wait(payloads.size()));
  auto got = received.all();
  std::ranges::sort(got, {}, &std::string::size);
  ASSERT_EQ(got.size(), payloads.size());
  EXPECT_EQ(got[0], payloads[0]);
  EXPECT_EQ(got[1], payloads[1]);
  EXPECT_TRUE(got[2] == payloads[2]) << got[2].size() << " bytes of " << payloads[2].size();
  EXPECT_TRUE(lists_.wait([](const auto& l) { return l[0].connections == 0; }));
  EXPECT_TRUE(lists_.latest()[0].error.empty());
}

// The server closes an idle forwarded channel itself (its channel timeout) while our serving task still
// connects: the channel is gone before the bridge is made, yet the client's bytes queued before the close
// still reach the destination, then the end.
TEST_F(EarlyClose, ARemoteForwardThatTheServerClosesBeforeItIsBridgedStillDeliversItsData) {
  Sshd sshd;
  sshd.set_extra_config("ChannelTimeout forwarded-tcpip=1\n");
  sshd.restart_with_new_key("ed25519");
  Received received;
  Server sink("127.0.0.1", [&](int fd) { received.add(read_to_end(fd)); });
  const std::uint16_t r = free_port("127.0.0.1");
  ASSERT_TRUE(start(sshd, {Tunnel{TunnelKind::Remote, r, "dest.example.test", 1}}, slow_resolver(sink.port(), 3s)));
  const int c = connect_tcp("127.0.0.1", r);
  ASSERT_GE(c, 0);
  const std::string payload = pattern_bytes(0, 50'000);
  ASSERT_TRUE(send_all(c, payload));
  // The server ends the idle channel (and this client) after its timeout.
  EXPECT_TRUE(sees_end(c, 15s));
  ::close(c);
  ASSERT_TRUE(received.wait(1));
  EXPECT_TRUE(received.all()[0] == payload) << received.all()[0].size() << " bytes of " << payload.size();
}

// A destination that greets and hangs up at once: its greeting and end can come with the open's
// confirmation. The client gets the greeting whole and then the end, never a refusal.
TEST_F(EarlyClose, ALocalOrDynamicTunnelToAServerThatAnswersAndClosesAtOnceDeliversTheAnswer) {
  Sshd sshd;
  const std::string greeting = "220 hello, and goodbye\r\n";
  const std::string big = pattern_bytes(0, 100'000);
  Server short_server("127.0.0.1", [&](int fd) { (void)send_all(fd, greeting); });
  Server big_server("127.0.0.1", [&](int fd) { (void)send_all(fd, big); });
  const std::uint16_t l_short = free_port("127.0.0.1");
  const std::uint16_t l_big = free_port("127.0.0.1");
  const std::uint16_t dynamic = free_port("127.0.0.1");
  ASSERT_TRUE(start(sshd, {Tunnel{TunnelKind::Local, l_short, "127.0.0.1", short_server.port()},
                           Tunnel{TunnelKind::Local, l_big, "127.0.0.1", big_server.port()},
                           Tunnel{TunnelKind::Dynamic, dynamic, "", 0}}));

  const auto socks_request = [](std::uint16_t port) {
    return std::string{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1} + static_cast<char>(port >> 8) +
           static_cast<char>(port & 0xFF);
  };
  const std::string socks_ok = std::string{5, 0} + std::string{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string send;
    std::string expect;
  };
  const std::vector<Case> cases{
      {"local, short answer", l_short, "", greeting},
      {"local, big answer", l_big, "", big},
      {"dynamic, short answer", dynamic, socks_request(short_server.port()), socks_ok + greeting},
      {"dynamic, big answer", dynamic, socks_request(big_server.port()), socks_ok + big},
  };
  // Several rounds: the close races the confirmation differently each time.
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const int fd = connect_tcp("127.0.0.1", c.port);
      ASSERT_GE(fd, 0);
      if (!c.send.empty()) {
        ASSERT_TRUE(send_all(fd, c.send));
      }
      const std::string got = read_to_end(fd);
      ::close(fd);
      EXPECT_TRUE(got == c.expect) << c.name << ": " << got.size() << " bytes of " << c.expect.size();
    }
  }
  EXPECT_TRUE(lists_.wait(
      [](const auto& l) { return std::ranges::all_of(l, [](const TunnelStatus& s) { return s.connections == 0; }); }));
  for (const auto& s : lists_.latest()) EXPECT_TRUE(s.error.empty());
}

// The number of sockets this process has open.
std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Our end of the connection goes away: its socket is closed (none is left behind), so the server sees the
// end too, and with it every connection that it opened for our tunnels.
TEST_F(EarlyClose, ADisconnectClosesItsSocketAndEndsTheServersSideOfItsForwards) {
  Sshd sshd;
  Received received;
  Server dest("127.0.0.1", [&](int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      (void)send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    received.add(std::move(got));
  });
  const std::size_t before = open_sockets();
  const std::uint16_t port = free_port("127.0.0.1");
  ASSERT_TRUE(start(sshd, {Tunnel{TunnelKind::Local, port, "127.0.0.1", dest.port()}}));
  const int c = connect_tcp("127.0.0.1", port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(send_all(c, "held open"));
  ASSERT_EQ(recv_some(c, 9), "held open");
  abort_tunnel_tasks(tasks_);
  (void)ssh::test::run(runtime_, connection_->disconnect());
  connection_.reset();
  EXPECT_TRUE(sees_end(c));
  ::close(c);
  ASSERT_TRUE(received.wait(1)) << "the server kept the forwarded connection open";
  EXPECT_EQ(received.all()[0], "held open");
  // The listener closes on its strand: wait for the port to refuse, then count.
  hal::testing::eventually([&] {
    const int probe = connect_tcp("127.0.0.1", port);
    if (probe < 0) return true;
    ::close(probe);
    return false;
  });
  std::size_t after = open_sockets();
  hal::testing::eventually([&] { return (after = open_sockets()) <= before; });
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace hal::tunnel
