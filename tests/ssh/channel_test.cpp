// The connection actor against real sshd instances: jump chains, several channels at once, keepalive loss,
// remote forwards and the end of a chain.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/ssh/actor.hpp"
#include "core/ssh/hop.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sshd.hpp"

namespace hal::ssh {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace)

std::string all(const Error& e) {
  std::string out;
  for (const auto& p : error_parts(e)) out += p.to_json() + " ";
  return out;
}

struct Chain : ::testing::Test {
  rt::Runtime runtime{2, 2};
  std::mutex mu;
  std::map<std::string, std::string> known;
  ClientConfig config;
  std::pair<rt::Sender<session::SessionEvent>, rt::Receiver<session::SessionEvent>> queue =
      rt::unbounded<session::SessionEvent>();

  HopContext context() {
    HostKeyVerifier verify = [this](std::string_view host, std::uint16_t port,
                                    std::string_view fp) -> std::expected<HostKeyVerdict, Error> {
      std::lock_guard lock(mu);
      const auto [it, added] = known.emplace(std::string(host) + ":" + std::to_string(port), std::string(fp));
      if (added) return HostKeyRemembered{};
      if (it->second == fp) return HostKeyTrusted{};
      return HostKeyChanged{it->second};
    };
    return HopContext{&config, std::move(verify), queue.first};
  }
  static SshHop hop(const Sshd& sshd, std::string password = kPassword) {
    return SshHop{sshd.address(), kUser, PasswordCredential{SecretString(std::move(password))}, sshd.port()};
  }
  std::vector<std::string> notice_codes() {
    std::vector<std::string> out;
    while (auto e = queue.second.try_recv()) {
      if (const auto* n = std::get_if<session::Notice>(&e->value)) {
        const auto* c = n->part.as_coded();
        out.push_back(c->code + " " + (c->params.contains("hop") ? c->params.at("hop") : c->params.at("target")));
      }
    }
    return out;
  }

  // Runs a command to its end on a new channel; standard output.
  std::string exec(Connection& connection, std::string command, std::string input = {}) {
    return run(runtime, [](Connection& c, std::string cmd, std::string in) -> rt::Task<std::string> {
      auto channel = co_await c.open_session();
      if (!channel) co_return "open failed: " + channel.error().display();
      if (auto r = co_await channel->request_exec(cmd); !r) co_return "exec failed: " + r.error().display();
      if (!in.empty()) {
        if (auto w = co_await channel->write(in); !w) co_return "write failed";
        (void)co_await channel->send_eof();
      }
      std::string out;
      while (auto event = co_await channel->events().recv()) {
        if (const auto* d = std::get_if<ChannelData>(&*event)) out += d->bytes;
        if (std::holds_alternative<ChannelClose>(*event)) co_return out;
      }
      co_return out + "<lost>";
    }(connection, std::move(command), std::move(input)));
  }
};

TEST_F(Chain, OneJumpHostAnnouncesEachHopInOrder) {
  Sshd jump("127.0.0.10"), target("127.0.0.11");
  auto chain = run(runtime, ssh_connect_chain({hop(jump)}, hop(target), context()));
  ASSERT_TRUE(chain) << all(chain.error());
  ASSERT_EQ(chain->size(), 2u);
  const std::string jl = std::string(kUser) + "@127.0.0.10:" + std::to_string(jump.port());
  EXPECT_THAT(notice_codes(), ::testing::ElementsAre("ssh.hostTrusted 127.0.0.10:" + std::to_string(jump.port()),
                                                     "ssh.jumpConnected " + jl,
                                                     "ssh.hostTrusted 127.0.0.11:" + std::to_string(target.port())));
  // The target's shell runs on the target (its sshd sees the jump host's loopback connection).
  EXPECT_EQ(exec(*chain->back(), "echo $SSH_CONNECTION | cut -d' ' -f3"), "127.0.0.11\n");
}

TEST_F(Chain, FiveJumpHostsCarryTheTargetAndCloseInnermostFirst) {
  std::vector<std::unique_ptr<Sshd>> servers;
  for (int i = 0; i < 6; ++i) servers.push_back(std::make_unique<Sshd>("127.0.0." + std::to_string(20 + i)));
  std::vector<SshHop> jumps;
  for (int i = 0; i < 5; ++i) jumps.push_back(hop(*servers[static_cast<std::size_t>(i)]));
  auto chain = run(runtime, ssh_connect_chain(std::move(jumps), hop(*servers[5]), context()));
  ASSERT_TRUE(chain) << all(chain.error());
  ASSERT_EQ(chain->size(), 6u);
  // A megabyte through all six transports and back.
  std::string data;
  for (int i = 0; i < (1 << 20); ++i) data += static_cast<char>('a' + i % 26);
  EXPECT_EQ(exec(*chain->back(), "cat", data), data);

  // Dropping the handles from the outside in still ends the chain from the inside out: each hop keeps the
  // one it runs through until it has gone.
  std::weak_ptr<Connection> outer = chain->front();
  std::weak_ptr<Connection> inner = chain->back();
  auto target = chain->back();
  chain->clear();
  EXPECT_FALSE(outer.expired());
  EXPECT_TRUE(target->alive());
  target.reset();
  EXPECT_TRUE(outer.expired());
  EXPECT_TRUE(inner.expired());
}

TEST_F(Chain, HopFailuresAreWrappedWithTheHop) {
  Sshd jump("127.0.0.12"), target("127.0.0.13");
  const std::string jl = std::string(kUser) + "@127.0.0.12:" + std::to_string(jump.port());
  const std::string tl = std::string(kUser) + "@127.0.0.13:" + std::to_string(target.port());

  auto wrong_target = run(runtime, ssh_connect_chain({hop(jump)}, hop(target, "wrong"), context()));
  ASSERT_FALSE(wrong_target);
  EXPECT_THAT(error_parts(wrong_target.error()), ::testing::ElementsAre(coded("ssh.hopTarget", {{"hop", tl}}),
                                                                        coded("ssh.authFailed", {{"user", kUser}})));

  auto wrong_jump = run(runtime, ssh_connect_chain({hop(jump, "wrong")}, hop(target), context()));
  ASSERT_FALSE(wrong_jump);
  EXPECT_THAT(error_parts(wrong_jump.error()),
              ::testing::ElementsAre(coded("ssh.hopJump", {{"hop", jl}}), coded("ssh.authFailed", {{"user", kUser}})));

  // A port nobody listens on behind the jump host: the jump host refuses the channel.
  const auto closed = test::free_port("127.0.0.13");
  auto refused = run(
      runtime, ssh_connect_chain(
                   {hop(jump)}, SshHop{"127.0.0.13", kUser, PasswordCredential{SecretString("x")}, closed}, context()));
  ASSERT_FALSE(refused);
  const auto parts = error_parts(refused.error());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], coded("ssh.hopTarget", {{"hop", std::string(kUser) + "@127.0.0.13:" + std::to_string(closed)}}));
  EXPECT_EQ(parts[1], coded("ssh.jumpForward", {{"jump", jl}, {"target", "127.0.0.13:" + std::to_string(closed)}}));
  EXPECT_NE(parts[2].as_text(), nullptr);
}

TEST_F(Chain, ChannelsOfOneConnectionDoNotWaitForEachOther) {
  Sshd sshd("127.0.0.14");
  auto connection = run(runtime, ssh_connect_hop(hop(sshd), context(), std::nullopt));
  ASSERT_TRUE(connection);
  auto& c = **connection;
  // A channel whose peer never reads: its write cannot complete while the window is shut ...
  auto stuck = run(runtime, c.open_session());
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(run(runtime, stuck->request_exec("sleep 30")));
  auto pending = boost::asio::co_spawn(runtime.executor(), stuck->write(std::string(8 << 20, 'x')),
                                       boost::asio::use_future);
  // ... while other channels open, run and finish, several at once.
  std::vector<std::future<std::string>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::async(std::launch::async, [&, i] { return exec(c, "echo " + std::to_string(i)); }));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(others[static_cast<std::size_t>(i)].get(), std::to_string(i) + "\n");
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // A pty shell with a window change, on the same connection.
  auto shell = run(runtime, c.open_session());
  ASSERT_TRUE(shell);
  ASSERT_TRUE(run(runtime, shell->request_pty("xterm-256color", 100, 40)));
  ASSERT_TRUE(run(runtime, shell->request_shell()));
  ASSERT_TRUE(run(runtime, shell->window_change(132, 50)));
  ASSERT_TRUE(run(runtime, shell->write("stty size; exit\n")));
  std::string out;
  while (auto e = shell->events().recv_blocking()) {
    if (const auto* d = std::get_if<ChannelData>(&*e)) out += d->bytes;
    if (std::holds_alternative<ChannelClose>(*e)) break;
  }
  EXPECT_THAT(out, ::testing::HasSubstr("50 132"));
  // Closing the stuck channel ends its write.
  stuck->close();
  auto written = pending.get();
  EXPECT_FALSE(written);
}

TEST_F(Chain, KeepaliveLossEndsTheConnectionAndItsChannels) {
  Sshd sshd("127.0.0.15");
  config.liveness = Liveness{std::chrono::milliseconds(150), 3};
  auto connection = run(runtime, ssh_connect_hop(hop(sshd), context(), std::nullopt));
  ASSERT_TRUE(connection);
  auto channel = run(runtime, (*connection)->open_session());
  ASSERT_TRUE(channel);
  ASSERT_TRUE(run(runtime, channel->request_exec("sleep 30")));
  // Answered keepalives keep an idle connection up.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE((*connection)->alive());
  sshd.freeze_children(true);
  const auto start = std::chrono::steady_clock::now();
  while ((*connection)->alive() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sshd.freeze_children(false);
  ASSERT_FALSE((*connection)->alive());
  EXPECT_EQ((*connection)->end_reason(), "keepalive lost");
  // The channel's queue ends without a close message: the connection went away under it.
  std::optional<ChannelEvent> last;
  while (auto e = channel->events().recv_blocking()) last = std::move(e);
  EXPECT_TRUE(!last || !std::holds_alternative<ChannelClose>(*last));
}

// A loopback client of a remote forward: connects, sends, reads what comes back until the end.
std::string talk(const std::string& address, std::uint32_t port, const std::string& message) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (true) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(Chain, ForwardedChannelsReachTheHandlerOfTheirPort) {
  Sshd sshd("127.0.0.16");
  auto connection = run(runtime, ssh_connect_hop(hop(sshd), context(), std::nullopt));
  ASSERT_TRUE(connection);
  auto& c = **connection;
  // Two forwards (the server binds them to loopback); only the first has a handler, which answers in upper case on a
// task of its own.
  const auto first_port = test::free_port("127.0.0.1");
  auto served = run(runtime, c.listen_forward("127.0.0.1", first_port));
  ASSERT_TRUE(served) << served.error().display();
  EXPECT_EQ(*served, first_port);
  auto unserved = run(runtime, c.listen_forward("127.0.0.1", test::free_port("127.0.0.1")));
  ASSERT_TRUE(unserved);
  std::atomic<int> handled{0};
  c.set_forward_handler(*served, [&](ForwardedTcpip fwd) {
    ++handled;
    EXPECT_EQ(fwd.connected_port, *served);
    boost::asio::co_spawn(
        runtime.executor(),
        [](Channel ch) -> rt::Task<void> {
          std::string got;
          while (auto e = co_await ch.events().recv()) {
            if (const auto* d = std::get_if<ChannelData>(&*e)) got += d->bytes;
            if (std::holds_alternative<ChannelEof>(*e) || std::holds_alternative<ChannelClose>(*e)) break;
          }
          for (auto& ch8 : got) ch8 = static_cast<char>(std::toupper(static_cast<unsigned char>(ch8)));
          (void)co_await ch.write(got);
          (void)co_await ch.send_eof();
        }(std::move(fwd.channel)),
        boost::asio::detached);
  });
  // Two connections at once on the served port, each with its own channel.
  auto a = std::async(std::launch::async, [&] { return talk("127.0.0.1", *served, "first"); });
  auto b = std::async(std::launch::async, [&] { return talk("127.0.0.1", *served, "second"); });
  EXPECT_EQ(a.get(), "FIRST");
  EXPECT_EQ(b.get(), "SECOND");
  EXPECT_EQ(handled.load(), 2);
  // The port without a handler: the channel is closed unused and the connection goes on.
  EXPECT_EQ(talk("127.0.0.1", *unserved, "nobody"), "");
  EXPECT_TRUE(run(runtime, c.cancel_forward("127.0.0.1", *unserved)));
  EXPECT_EQ(exec(c, "echo still"), "still\n");
  EXPECT_EQ(run(runtime, c.channel_count()), 0u);
}

TEST_F(Chain, DirectTcpipReachesAServiceBehindTheServer) {
  Sshd jump("127.0.0.17"), service("127.0.0.18");
  auto connection = run(runtime, ssh_connect_hop(hop(jump), context(), std::nullopt));
  ASSERT_TRUE(connection);
  auto channel = run(runtime, (*connection)->open_direct_tcpip("127.0.0.18", service.port(), "127.0.0.1", 0));
  ASSERT_TRUE(channel);
  // The service's greeting arrives on the channel.
  auto first = channel->events().recv_blocking();
  ASSERT_TRUE(first);
  const auto* data = std::get_if<ChannelData>(&*first);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->bytes.starts_with("SSH-2.0-OpenSSH")) << data->bytes;
  auto refused = run(runtime,
                     (*connection)->open_direct_tcpip("127.0.0.18", test::free_port("127.0.0.18"), "127.0.0.1", 0));
  EXPECT_FALSE(refused);
  // Disconnect ends the connection; later calls fail without waiting.
  EXPECT_TRUE(run(runtime, (*connection)->disconnect()));
  EXPECT_FALSE((*connection)->alive());
  EXPECT_FALSE(run(runtime, (*connection)->open_session()));
  // A next hop's transport handed to the ended connection is still closed: its other end sees the end at once.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_FALSE(run(runtime, detail::open_bridge(**connection, "127.0.0.18", service.port(), fds[1])));
  char byte = 0;
  EXPECT_EQ(::recv(fds[0], &byte, 1, MSG_DONTWAIT), 0) << std::strerror(errno);
  ::close(fds[0]);
}

// The text of `seq 1 N`, compared piece by piece as it arrives.
class SeqCheck {
 public:
  bool feed(std::string_view piece) {
    while (expect_.size() - pos_ < piece.size()) expect_ += std::to_string(next_++) + "\n";
    if (expect_.compare(pos_, piece.size(), piece) != 0) return false;
    pos_ += piece.size();
    if (pos_ > (1U << 20)) {
      expect_.erase(0, pos_);
      pos_ = 0;
    }
    return true;
  }

 private:
  std::string expect_;
  std::size_t pos_ = 0;
  std::uint64_t next_ = 1;
};

// A remote flood into a consumer that does not read for a while: the bytes queued in the back end stay
// within the bound (the server waits for the SSH window), on the target's channel and in a jump host's bridge
// alike; then reading gives every byte in order and only after them the end of file and close. The exit status
// may come before the last bytes: the server sends it when the command ends, while output it still holds for
// the window goes out after it.
TEST_F(Chain, AFloodWaitsAtTheServerUntilTheConsumerReads) {
  Sshd jump("127.0.0.40"), target("127.0.0.41");
  // Many times what the server, the links and our queues can hold together (the SSH windows, the bounded
  // queues, the socket buffers: some megabytes), so that the server must wait.
  constexpr std::size_t kTotal = 64'000'000;
  for (const bool via_jump : {false, true}) {
    SCOPED_TRACE(via_jump ? "through a jump host" : "direct");
    std::vector<std::shared_ptr<Connection>> chain;
    if (via_jump) {
      auto connected = run(runtime, ssh_connect_chain({hop(jump)}, hop(target), context()));
      ASSERT_TRUE(connected) << all(connected.error());
      chain = std::move(*connected);
    } else {
      auto connected = run(runtime, ssh_connect_hop(hop(target), context(), std::nullopt));
      ASSERT_TRUE(connected) << all(connected.error());
      chain.push_back(std::move(*connected));
    }
    auto channel = run(runtime, chain.back()->open_session());
    ASSERT_TRUE(channel);
    ASSERT_TRUE(run(runtime, channel->request_exec("seq 1 100000000 | head -c " + std::to_string(kTotal))));

    // Nobody reads: the flood fills the queue up to the bound and no further.
    std::size_t queued = 0;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (const auto& connection : chain) {
        const auto n = run(runtime, connection->queued_bytes());
        EXPECT_LE(n, kChannelBacklog);
        if (connection == chain.back()) queued = n;
      }
    }
    // Well past half of the bound (on a loaded machine after more than those 2 s), and never beyond it.
    EXPECT_TRUE(hal::testing::eventually([&] {
      for (const auto& connection : chain) EXPECT_LE(run(runtime, connection->queued_bytes()), kChannelBacklog);
      queued = run(runtime, chain.back()->queued_bytes());
      return queued > kChannelBacklog / 2;
    })) << queued;

    // Everything, in order, then the end.
    SeqCheck check;
    std::size_t total = 0;
    bool in_order = true;
    std::vector<std::string> after;  // the end of file and close
    std::optional<int> exit_status;
    std::string first_fault;  // what broke the order first, for the failure's message
    while (auto e = channel->events().recv_blocking()) {
      if (const auto* d = std::get_if<ChannelData>(&*e)) {
        const bool fed = after.empty() && !d->is_stderr && check.feed(d->bytes);
        if (!fed && in_order) {
          in_order = false;
          first_fault = "at byte " + std::to_string(total) + ": " + std::to_string(d->bytes.size()) + " bytes" +
                        (d->is_stderr ? " on stderr" : "") +
                        (after.empty() ? "" : " after " + ::testing::PrintToString(after)) + ", beginning " +
                        ::testing::PrintToString(d->bytes.substr(0, 40));
        }
        total += d->bytes.size();
      } else if (const auto* x = std::get_if<ChannelExitStatus>(&*e)) {
        EXPECT_FALSE(exit_status.has_value()) << "a second exit status";
        exit_status = x->status;
      } else {
        after.push_back(std::holds_alternative<ChannelEof>(*e) ? "eof" : "close");
        if (std::holds_alternative<ChannelClose>(*e)) break;
      }
    }
    EXPECT_TRUE(in_order) << first_fault;
    EXPECT_EQ(total, kTotal);
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(after, (std::vector<std::string>{"eof", "close"}));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "close");
    EXPECT_EQ(run(runtime, chain.back()->queued_bytes()), 0u);
  }
}

// A tap sees every message of its channel in the order the queue would have had them; what it takes never
// reaches the queue nor counts towards its bound. Writes through a writer and through the channel itself reach
// the server in the order they were made.
TEST_F(Chain, ATapSeesEveryMessageInOrderAndWritersKeepTheOrderOfTheChannel) {
  Sshd target("127.0.0.83");
  auto connected = run(runtime, ssh_connect_hop(hop(target), context(), std::nullopt));
  ASSERT_TRUE(connected) << all(connected.error());
  auto connection = std::move(*connected);
  auto channel = run(runtime, connection->open_session());
  ASSERT_TRUE(channel);

  struct Tap final : ChannelTap {
    std::mutex mu;
    std::vector<std::string> seen;  // what passed, in order
    std::string taken;  // the standard output it took
    Outcome pass(ChannelEvent event, const rt::Sender<ChannelEvent>& queue) override {
      std::lock_guard lock(mu);
      if (auto* d = std::get_if<ChannelData>(&event); d != nullptr && !d->is_stderr) {
        seen.emplace_back("out");
        taken += d->bytes;
        return Outcome::taken;
      }
      seen.emplace_back(std::holds_alternative<ChannelData>(event)         ? "err"
                        : std::holds_alternative<ChannelEof>(event)        ? "eof"
                        : std::holds_alternative<ChannelExitStatus>(event) ? "exit"
                                                                           : "close");
      return queue.send(std::move(event)) ? Outcome::queued : Outcome::dropped;
    }
  };
  auto tap = std::make_shared<Tap>();
  ASSERT_TRUE(run(runtime, channel->set_tap(tap)));
  ASSERT_TRUE(run(runtime, channel->request_exec("cat; echo done >&2; exit 3")));

  const ChannelWriter writer = channel->writer();
  std::atomic<int> done{0};
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string token = std::to_string(i) + ";";
    expected += token;
    if (i % 3 == 0) {
      ASSERT_TRUE(run(runtime, channel->write(std::move(token))));  // all earlier writer writes are in by then
    } else {
      ASSERT_TRUE(writer.write(std::move(token), [&done](std::expected<void, Error> r) { done += r ? 1 : 1000; }));
    }
  }
  ASSERT_TRUE(run(runtime, channel->send_eof()));
  EXPECT_EQ(done.load(), 133);  // every writer write has finished, in order, before the end of file
  std::vector<std::string> queued;
  while (auto e = channel->events().recv_blocking()) {
    if (const auto* d = std::get_if<ChannelData>(&*e)) {
      EXPECT_TRUE(d->is_stderr);
      EXPECT_EQ(d->bytes, "done\n");
      queued.emplace_back("err");
    } else if (const auto* x = std::get_if<ChannelExitStatus>(&*e)) {
      EXPECT_EQ(x->status, 3);
      queued.emplace_back("exit");
    } else {
      queued.emplace_back(std::holds_alternative<ChannelEof>(*e) ? "eof" : "close");
      if (std::holds_alternative<ChannelClose>(*e)) break;
    }
  }
  std::lock_guard lock(tap->mu);
  EXPECT_EQ(tap->taken, expected);
  ASSERT_FALSE(tap->seen.empty());
  std::vector<std::string> rest(std::ranges::find_if(tap->seen, [](const auto& s) { return s != "out"; }),
                                tap->seen.end());
  EXPECT_EQ(rest, queued);  // the standard output came first, and all else went on to the queue in order
  EXPECT_EQ(queued.back(), "close");
  EXPECT_EQ(run(runtime, connection->queued_bytes()), 0u);

  // Whatever is asked of the channel once the server has closed it is refused, each through its own answer
  // (the writer's too), and the connection goes on.
  EXPECT_FALSE(run(runtime, channel->write("late")));
  EXPECT_FALSE(run(runtime, channel->send_eof()));
  EXPECT_FALSE(run(runtime, channel->window_change(80, 24)));
  EXPECT_FALSE(run(runtime, channel->set_tap(tap)));
  std::promise<std::expected<void, Error>> refused;
  ASSERT_TRUE(writer.write("late", [&refused](std::expected<void, Error> r) { refused.set_value(std::move(r)); }));
  auto answer = refused.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto late = answer.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "the SSH channel is closed");
  EXPECT_EQ(run(runtime, connection->channel_count()), 0u);
  EXPECT_EQ(exec(*connection, "echo on"), "on\n");
}

}  // namespace
}  // namespace hal::ssh
