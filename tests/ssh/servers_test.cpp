// One table of the features against each server people run: OpenSSH (with gesftpserver), dropbear, tinysshd
// and proftpd's mod_sftp. Logins by password and by each kind of key, the terminal, SFTP beside it (a file both
// ways), a remote tunnel and the host monitor; what a server cannot do is asserted as the coded error the user
// sees. Then keepalives on idle connections (tinysshd answers every global request with SSH_MSG_UNIMPLEMENTED)
// and a global request that no answer comes for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/sftp/client.hpp"
#include "core/sftp/client_slot.hpp"
#include "core/sftp/wire.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh_session/session.hpp"
#include "tests/ssh/peers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

namespace hal::ssh {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace)
using namespace std::chrono_literals;
using hal::testing::eventually;
using session::SessionEvent;
using ssh_session::SshSession;

enum class Server { openssh, dropbear, tinysshd, proftpd };

const char* name_of(Server server) {
  switch (server) {
    case Server::openssh: return "openssh+gesftpserver";
    case Server::dropbear: return "dropbear";
    case Server::tinysshd: return "tinysshd";
    case Server::proftpd: return "proftpd";
  }
  return "?";
}

// One instance of each server for the whole program, started on first use.
std::pair<std::string, std::uint16_t> endpoint(Server server) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  static std::unique_ptr<Sshd> openssh;
  static std::unique_ptr<Peer> peers[3];
  if (server == Server::openssh) {
    if (!openssh) openssh = std::make_unique<Sshd>("127.0.0.1", "ed25519", Sshd::Sftp::gesftpserver);
    return {openssh->address(), openssh->port()};
  }
  const auto kind = server == Server::dropbear   ? Peer::Kind::dropbear
                    : server == Server::tinysshd ? Peer::Kind::tinysshd
                                                 : Peer::Kind::proftpd;
  auto& peer = peers[static_cast<int>(kind)];
  if (!peer) peer = std::make_unique<Peer>(kind);
  return {peer->address(), peer->port()};
}

// Every event of a session, kept on a thread of its own.
class Events {
 public:
  Events() {
    auto [tx, rx] = rt::unbounded<SessionEvent>();
    tx_ = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (!stop_) {
        auto e = rx.try_recv();
        if (!e) {
          if (rx.ended()) break;
          std::this_thread::sleep_for(1ms);
          continue;
        }
        std::lock_guard lock(mu_);
        if (auto* o = std::get_if<session::Output>(&e->value)) output_ += o->bytes;
        if (auto* n = std::get_if<session::Notice>(&e->value)) notices_.push_back(n->part);
        if (auto* c = std::get_if<session::Closed>(&e->value)) closed_.push_back(c->parts);
        if (auto* s = std::get_if<session::Stats>(&e->value)) stats_.push_back(s->stats);
        if (auto* t = std::get_if<session::Tunnels>(&e->value)) tunnels_ = t->tunnels;
      }
    });
  }
  ~Events() {
    stop_ = true;
    thread_.join();
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  [[nodiscard]] rt::Sender<SessionEvent> sender() const { return tx_; }

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(*this);
  }
  std::string output_;
  std::vector<Part> notices_;
  std::vector<std::vector<Part>> closed_;
  std::vector<model::HostStats> stats_;
  std::vector<model::TunnelStatus> tunnels_;

 private:
  rt::Sender<SessionEvent> tx_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
};

// The first coded part of an error ("" for a success), with its parameters, as the user's text is built from.
std::string code_of(const std::expected<void, Error>& result) {
  if (result) return "";
  for (const auto& part : error_parts(result.error())) {
    if (const auto* coded = part.as_coded()) return coded->code;
  }
  return "text:" + result.error().display();
}

// Writes 1 MiB to a new file in the home folder, reads it back, compares and removes it.
rt::Task<std::expected<void, Error>> round_trip(std::shared_ptr<sftp::Client> client, std::string name) {
  std::string bytes(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto home = co_await client->realpath(".");
  if (!home) co_return std::unexpected(std::move(home.error()));
  const std::string path = *home + "/" + name;
  {
    auto file = co_await client->open(path,
                                      sftp::wire::kOpenWrite | sftp::wire::kOpenCreate | sftp::wire::kOpenTruncate);
    if (!file) co_return std::unexpected(std::move(file.error()));
    if (auto w = co_await file->write(bytes); !w) co_return std::unexpected(std::move(w.error()));
    if (auto f = co_await file->finish(); !f) co_return std::unexpected(std::move(f.error()));
  }
  std::string back;
  {
    auto file = co_await client->open(path, sftp::wire::kOpenRead);
    if (!file) co_return std::unexpected(std::move(file.error()));
    std::string chunk(64 * 1024, '\0');
    while (true) {
      auto n = co_await file->read(chunk);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      back.append(chunk.data(), *n);
    }
  }
  if (auto r = co_await client->remove(path); !r) co_return std::unexpected(std::move(r.error()));
  if (back != bytes)
    co_return std::unexpected(Error::message("read back " + std::to_string(back.size()) + " other bytes"));
  co_return std::expected<void, Error>{};
}

struct Servers : ::testing::Test {
  test::TempDir data;
  Locked<store::TrustStore> known_hosts{data.path() / "known_hosts.json", store::TrustMap{}};
  ClientConfig config;
  rt::Runtime runtime{3, 2};

  HopContext context(const Events& events) {
    return HopContext{&config, known_hosts_verifier(known_hosts), events.sender()};
  }
  static SshCredential credential(const std::string& how) {
    if (how == "password") return PasswordCredential{SecretString(std::string(kPassword))};
    return KeyFileCredential{test_user().key(how), std::nullopt};
  }
  std::expected<std::shared_ptr<Connection>, Error> connect(Server server, const std::string& how, Events& events) {
    auto [address, port] = endpoint(server);
    return run(runtime, ssh_connect_hop(SshHop{address, kUser, credential(how), port}, context(events), std::nullopt));
  }
  std::expected<SshSession, Error> open(Server server, Events& events, std::vector<model::Tunnel> tunnels = {}) {
    auto [address, port] = endpoint(server);
    SshOpenRequest request{address, kUser, {}, std::move(tunnels), credential("ed25519"), 80, 24, port};
    return run(runtime, SshSession::open(std::move(request), context(events)));
  }
  static void close(SshSession& s, Events& events) {
    s.close();
    EXPECT_TRUE(eventually([&] { return events.with([](Events& e) { return !e.closed_.empty(); }); }));
  }
};

TEST_F(Servers, LoginsByPasswordAndEachKindOfKey) {
  struct Case {
    Server server;
    const char* how;
    const char* code;  // "" when the login works
  };
  const std::vector<Case> cases{
      {Server::openssh, "password", ""},
      {Server::openssh, "ed25519", ""},
      {Server::openssh, "rsa", ""},
      {Server::openssh, "ecdsa", ""},
      {Server::dropbear, "password", ""},
      {Server::dropbear, "ed25519", ""},
      {Server::dropbear, "rsa", ""},
      {Server::dropbear, "ecdsa", ""},
      // tinysshd: Ed25519 keys only, no password login.
      {Server::tinysshd, "password", "ssh.authFailed"},
      {Server::tinysshd, "ed25519", ""},
      {Server::tinysshd, "rsa", "ssh.keyUnusable"},
      {Server::tinysshd, "ecdsa", "ssh.authFailed"},
      // mod_sftp offers rsa-sha2-512/256 in its server-sig-algs: the RSA key signs with them.
      {Server::proftpd, "password", ""},
      {Server::proftpd, "ed25519", ""},
      {Server::proftpd, "rsa", ""},
      {Server::proftpd, "ecdsa", ""},
  };
  for (const auto& c : cases) {
    Events events;
    auto connection = connect(c.server, c.how, events);
    const std::expected<void, Error> result = connection ? std::expected<void, Error>{}
                                                         : std::expected<void, Error>(
                                                               std::unexpected(std::move(connection.error())));
    EXPECT_EQ(code_of(result), c.code) << name_of(c.server) << " " << c.how;
    if (connection) (void)run(runtime, (*connection)->disconnect());
  }
}

TEST_F(Servers, TheTerminalSftpBesideItARemoteTunnelAndTheHostMonitor) {
  struct Case {
    Server server;
    const char* terminal;  // the open's code
    const char* sftp;      // SFTP on the session's connection, after the terminal (or alone when it has none)
    const char* tunnel;    // a remote tunnel's error code, "" when it becomes active
    const char* monitor;   // "stats", or the notice's code
  };
  const std::vector<Case> cases{
      {Server::openssh, "", "", "", "stats"},
      {Server::dropbear, "", "", "", "stats"},
      {Server::tinysshd, "", "ssh.sftpNoChannel", "tunnel.remoteDenied", "ssh.monitorUnavailable"},
      {Server::proftpd, "ssh.noTerminal", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.server));
    Events events;
    const std::uint16_t listen = hal::testing::free_port("127.0.0.1");
    auto s = open(c.server, events, {model::Tunnel{model::TunnelKind::Remote, listen, "127.0.0.1", 9}});
    const std::expected<void, Error> opened = s ? std::expected<void, Error>{}
                                                : std::expected<void, Error>(std::unexpected(std::move(s.error())));
    EXPECT_EQ(code_of(opened), c.terminal);

    std::shared_ptr<Connection> connection;
    std::shared_ptr<sftp::ClientSlot> slot = s ? s->sftp : std::make_shared<sftp::ClientSlot>();
    if (s) {
      connection = s->connection;
    } else {
      auto bare = connect(c.server, "ed25519", events);
      ASSERT_TRUE(bare) << bare.error().display();
      connection = *bare;
      // Nor does it forward: the refusal is the answer, within the bounded wait.
      auto forward = run(runtime, connection->listen_forward("localhost", listen));
      EXPECT_FALSE(forward);
    }
    auto client = run(runtime, sftp::session_sftp(slot, connection));
    std::expected<void, Error> copied{};
    if (client) {
      copied = run(runtime, round_trip(*client, std::string("servers-") + name_of(c.server) + ".bin"));
    } else {
      copied = std::unexpected(std::move(client.error()));
    }
    EXPECT_EQ(code_of(copied), c.sftp);

    if (s) {
      // A refused remote tunnel is reported failed at once, not left "starting".
      ASSERT_TRUE(eventually([&] {
        return events.with(
            [](Events& e) { return !e.tunnels_.empty() && e.tunnels_[0].state != model::TunnelState::Starting; });
      }));
      events.with([&](Events& e) {
        const auto& status = e.tunnels_[0];
        if (*c.tunnel == '\0') {
          EXPECT_EQ(status.state, model::TunnelState::Active);
        } else {
          EXPECT_EQ(status.state, model::TunnelState::Failed);
          ASSERT_FALSE(status.error.empty());
          EXPECT_EQ(status.error[0], coded(c.tunnel, {{"port", std::to_string(listen)}}));
          // The server's reason follows the code.
          ASSERT_EQ(status.error.size(), 2u);
          ASSERT_NE(status.error[1].as_text(), nullptr);
          EXPECT_EQ(status.error[1].as_text()->text,
                    "the server does not implement global requests (SSH_MSG_UNIMPLEMENTED)");
        }
      });
      const std::string monitor = c.monitor;
      EXPECT_TRUE(eventually([&] {
        return events.with([&](Events& e) {
          if (monitor == "stats") return !e.stats_.empty();
          return std::ranges::any_of(e.notices_, [&](const Part& p) { return p == coded(monitor); });
        });
      })) << monitor;
      close(*s, events);
    }
  }
}

// Jump chains through the other servers: dropbear forwards to each of the others.
TEST_F(Servers, JumpChainsThroughDropbear) {
  for (const Server target : {Server::openssh, Server::tinysshd, Server::proftpd}) {
    Events events;
    auto [jump_address, jump_port] = endpoint(Server::dropbear);
    auto [address, port] = endpoint(target);
    std::vector<SshHop> jumps{SshHop{jump_address, kUser, credential("ed25519"), jump_port}};
    auto chain = run(runtime, ssh_connect_chain(std::move(jumps), SshHop{address, kUser, credential("ed25519"), port},
                                                context(events)));
    ASSERT_TRUE(chain) << name_of(target) << ": " << chain.error().display();
    ASSERT_EQ(chain->size(), 2u);
    EXPECT_TRUE(chain->back()->alive());
    (void)run(runtime, chain->back()->disconnect());
  }
}

// dropbear's sessions run under its per-connection process, not under sshd: the monitor finds the shell's
// working folder there too.
TEST_F(Servers, TheHostMonitorFollowsTheWorkingFolderOnDropbear) {
  Events events;
  auto s = open(Server::dropbear, events);
  ASSERT_TRUE(s) << s.error().display();
  const auto cwd = [&] {
    std::lock_guard lock(s->cwd->mu);
    return s->cwd->cwd.value_or(std::string());
  };
  EXPECT_TRUE(eventually([&] { return cwd() == "/home/" + std::string(kUser); })) << cwd();
  ssh_send_data(*s, "cd /tmp\n");
  EXPECT_TRUE(eventually([&] { return cwd() == "/tmp"; })) << cwd();
  close(*s, events);
}

// tinysshd answers keepalives and tcpip-forward with SSH_MSG_UNIMPLEMENTED; an idle session with a remote
// tunnel configured stays connected for many keepalive intervals.
TEST_F(Servers, AnIdleSessionOnTinysshdOutlivesManyKeepaliveIntervals) {
  config.liveness = Liveness{100ms, 3, 1s};
  Events events;
  auto s = open(Server::tinysshd, events, {model::Tunnel{model::TunnelKind::Remote, 2222, "127.0.0.1", 9}});
  ASSERT_TRUE(s) << s.error().display();
  // Thirty intervals, ten times the loss limit: the subject is the time that passes.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(s->connection->alive()) << s->connection->end_reason().value_or(std::string());
  events.with([](Events& e) { EXPECT_TRUE(e.closed_.empty()); });
  // It still carries the terminal.
  ssh_send_data(*s, "echo al''ive\n");
  EXPECT_TRUE(
      eventually([&] { return events.with([](Events& e) { return e.output_.find("alive") != std::string::npos; }); }));
  close(*s, events);
}

// Every server answers the keepalives of an idle connection in its own way (a refusal, or
// SSH_MSG_UNIMPLEMENTED and then the refused channel opens).
TEST_F(Servers, IdleConnectionsOutliveManyKeepaliveIntervalsOnEveryServer) {
  config.liveness = Liveness{100ms, 3, 1s};
  std::vector<std::pair<Server, std::shared_ptr<Connection>>> idle;
  Events events;
  for (const Server server : {Server::openssh, Server::dropbear, Server::tinysshd, Server::proftpd}) {
    auto connection = connect(server, "ed25519", events);
    ASSERT_TRUE(connection) << name_of(server) << ": " << connection.error().display();
    idle.emplace_back(server, *connection);
  }
  // Twenty intervals, several times the loss limit: the subject is the time that passes.
  std::this_thread::sleep_for(2s);
  for (const auto& [server, connection] : idle) {
    EXPECT_TRUE(connection->alive()) << name_of(server) << ": " << connection->end_reason().value_or(std::string());
    (void)run(runtime, connection->disconnect());
  }
}

// A server that does not answer a tcpip-forward (its process is stopped) fails the request after the bounded
// wait; once it answers again, later requests get their own answers.
TEST_F(Servers, AnUnansweredGlobalRequestFailsAfterTheBoundedWait) {
  config.liveness = Liveness{10s, 3, 500ms};
  Sshd sshd("127.0.0.1");
  Events events;
  auto connection = run(runtime, ssh_connect_hop(SshHop{sshd.address(), kUser, credential("ed25519"), sshd.port()},
                                                 context(events), std::nullopt));
  ASSERT_TRUE(connection) << connection.error().display();
  sshd.freeze_children(true);
  const auto asked = std::chrono::steady_clock::now();
  auto first = run(runtime, (*connection)->listen_forward("localhost", hal::testing::free_port("127.0.0.1")));
  sshd.freeze_children(false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "the server did not answer the request");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  const std::uint16_t port = hal::testing::free_port("127.0.0.1");
  auto second = run(runtime, (*connection)->listen_forward("localhost", port));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, port);
  (void)run(runtime, (*connection)->disconnect());
}

}  // namespace
}  // namespace hal::ssh
