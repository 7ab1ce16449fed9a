// SSH terminal sessions against private sshd instances with a real bash: the open (direct and through jump
// hosts, its notices, a refused pseudo-terminal as "ssh.noTerminal"), typing and echo, resizes, a paste of several MiB,
// the end of the shell, the loss of the connection, and the order in which a session stops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <random>
#include <thread>

#include "core/ssh/known_hosts.hpp"
#include "core/ssh_session/session.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sshd.hpp"

namespace hal::ssh {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace)
using namespace std::chrono_literals;
using session::SessionEvent;
using ssh_session::SshSession;

// Everything a session pushes onto its event queue, drained on a thread of its own.
class Events {
 public:
  Events() {
    auto [tx, rx] = rt::unbounded<SessionEvent>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    thread_ = std::thread([this] {
      while (!stop_) {
        auto e = rx_.try_recv();
        if (!e) {
          if (rx_.ended()) break;
          std::this_thread::sleep_for(1ms);
          continue;
        }
        std::lock_guard lock(mu_);
        if (auto* o = std::get_if<session::Output>(&e->value)) {
          output_ += o->bytes;
          sizes_.push_back(o->bytes.size());
          if (on_output_) on_output_(output_);
        } else if (auto* n = std::get_if<session::Notice>(&e->value)) {
          notices_.push_back(n->part);
        } else if (auto* c = std::get_if<session::Closed>(&e->value)) {
          closed_.push_back(c->parts);
          output_at_close_ = output_.size();
          if (on_closed_) on_closed_();
        }
        cv_.notify_all();
      }
    });
  }
  ~Events() {
    stop_ = true;
    thread_.join();
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  rt::Sender<SessionEvent> sender() const { return tx_; }
  void drop_sender() { tx_ = rt::Sender<SessionEvent>{}; }

  // Waits until the output holds `text` (from `from` on); false after the timeout.
  bool wait_output(const std::string& text, std::size_t from = 0, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return output_.find(text, from) != std::string::npos; });
  }
  bool wait_output_size(std::size_t size, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return output_.size() >= size; });
  }
  bool wait_closed(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return !closed_.empty(); });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  std::vector<Part> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<std::vector<Part>> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The size of every output message, in order, and how much output had come when the closed event did.
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::size_t output_at_close() {
    std::lock_guard lock(mu_);
    return output_at_close_;
  }
  // Runs on the draining thread when the closed event arrives.
  void on_closed(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_closed_ = std::move(f);
  }
  // Runs on the draining thread with all the output so far, once per output event.
  void on_output(std::function<void(const std::string&)> f) {
    std::lock_guard lock(mu_);
    on_output_ = std::move(f);
  }

 private:
  rt::Sender<SessionEvent> tx_;
  rt::Receiver<SessionEvent> rx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  std::vector<Part> notices_;
  std::vector<std::vector<Part>> closed_;
  std::vector<std::size_t> sizes_;
  std::size_t output_at_close_ = 0;
  std::function<void()> on_closed_;
  std::function<void(const std::string&)> on_output_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string codes(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " ";
    if (const auto* c = p.as_coded()) {
      out += c->code;
      for (const auto& [k, v] : c->params) out += " " + k + "=" + v;
    } else {
      out += "text";
    }
  }
  return out;
}

struct Session : ::testing::Test {
  test::TempDir data;
  Locked<store::TrustStore> known_hosts{data.path() / "known_hosts.json", store::TrustMap{}};
  ClientConfig config;
  Events events;
  rt::Runtime runtime{3, 2};  // stopped first

  static SshHop hop(const Sshd& sshd, std::string password = kPassword) {
    return SshHop{sshd.address(), kUser, PasswordCredential{SecretString(std::move(password))}, sshd.port()};
  }
  static SshOpenRequest request(const Sshd& target, std::vector<SshHop> jumps = {}, std::uint32_t cols = 80,
                                std::uint32_t rows = 24) {
    return SshOpenRequest{
        target.address(), kUser, std::move(jumps), {}, PasswordCredential{SecretString(kPassword)}, cols, rows,
        target.port()};
  }
  std::expected<SshSession, Error> open(SshOpenRequest req) {
    return run(runtime, SshSession::open(std::move(req),
                                         HopContext{&config, known_hosts_verifier(known_hosts), events.sender()}));
  }
  // Starts `cat` on a raw pseudo-terminal without echo; where its output begins, none when it did not start.
  std::optional<std::size_t> start_cat(const SshSession& s) {
    ssh_send_data(s, "stty raw -echo; echo RE''ADY; cat\n");
    if (!events.wait_output("READY\n")) return std::nullopt;
    return events.output().find("READY\n") + 6;
  }
  // Types a command whose output is `marker` followed by what it prints: the text after the marker, up to
  // the next prompt line.
  std::string ask(const SshSession& s, const std::string& command) {
    const std::size_t from = events.output().size();
    const std::string marker = "@@" + std::to_string(++asked_) + "@@";
    ssh_send_data(s, "echo " + marker.substr(0, 2) + "''" + marker.substr(2) + "; " + command + "; echo '##'\n");
    if (!events.wait_output("##\r\n", from)) return "<no answer>";
    const std::string out = events.output();
    const auto start = out.find(marker, from);
    if (start == std::string::npos) return "<no marker>";
    const auto body = start + marker.size() + 2;  // after the marker's line end
    return out.substr(body, out.find("##\r\n", body) - body);
  }
  int asked_ = 0;
};

TEST_F(Session, DirectOpenEchoResizesAndClose) {
  Sshd target;
  auto s = open(request(target, {}, 0, 0));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(codes(events.notices()), "ssh.hostTrusted fingerprint=" + known_hosts.lock()->map().begin()->second +
                                         " target=127.0.0.1:" + std::to_string(target.port()));

  // The pseudo-terminal gets the size as given; the mirror the clamped one, but never narrower than the tab's
  // widget (two columns).
  EXPECT_EQ(ask(*s, "stty size"), "0 0\r\n");
  EXPECT_EQ(session_screen(*s).rows, 1);
  EXPECT_EQ(session_screen(*s).cols, 2);
  struct Case {
    std::uint32_t cols, rows;
    std::string stty;
    std::uint16_t mirror_rows, mirror_cols;
  };
  for (const Case& c : {Case{100, 30, "30 100\r\n", 30, 100}, Case{2000, 50, "50 2000\r\n", 50, 1000},
                        Case{0, 0, "0 0\r\n", 1, 2}, Case{80, 24, "24 80\r\n", 24, 80}}) {
    ssh_send_resize(*s, c.cols, c.rows);
    EXPECT_EQ(ask(*s, "stty size"), c.stty) << c.cols << "x" << c.rows;
    const ScreenSnapshot shot = session_screen(*s);
    EXPECT_EQ(shot.rows, c.mirror_rows);
    EXPECT_EQ(shot.cols, c.mirror_cols);
  }
  ssh_send_data(*s, "");  // nothing to write holds nothing up
  EXPECT_EQ(ask(*s, "echo typed-$((6*7))"), "typed-42\r\n");
  // Standard error is output like standard output.
  EXPECT_EQ(ask(*s, "echo to-stderr >&2"), "to-stderr\r\n");

  ssh_send_close(*s);
  ASSERT_TRUE(events.wait_closed());
  EXPECT_THAT(events.closed(), ::testing::ElementsAre(std::vector<Part>{}));
  EXPECT_FALSE(s->connection->alive());
  // The task lets go of the queue right after the closed event: later requests are dropped.
  EXPECT_TRUE(hal::testing::eventually([&] { return !s->requests.receiver_alive(); }));
  ssh_send_data(*s, "echo late\n");
  EXPECT_FALSE(s->requests.receiver_alive());
}

TEST_F(Session, ThroughTwoJumpHostsInNoticeOrderAndTheTypedTextReachesTheTarget) {
  Sshd jump1("127.0.0.21"), jump2("127.0.0.22"), target("127.0.0.23");
  auto s = open(request(target, {hop(jump1), hop(jump2)}));
  ASSERT_TRUE(s) << s.error().display();
  std::vector<std::string> seen;
  for (const auto& p : events.notices()) {
    const auto* c = p.as_coded();
    seen.push_back(c->code + " " + (c->params.contains("hop") ? c->params.at("hop") : c->params.at("target")));
  }
  const auto at = [](const Sshd& d) { return d.address() + ":" + std::to_string(d.port()); };
  const auto label = [&](const Sshd& d) { return std::string(kUser) + "@" + at(d); };
  EXPECT_THAT(seen, ::testing::ElementsAre("ssh.hostTrusted " + at(jump1), "ssh.jumpConnected " + label(jump1),
                                           "ssh.hostTrusted " + at(jump2), "ssh.jumpConnected " + label(jump2),
                                           "ssh.hostTrusted " + at(target)));
  // The shell runs on the target: the server end of its connection is the target's port.
  EXPECT_EQ(ask(*s, "echo ${SSH_CONNECTION##* }"), std::to_string(target.port()) + "\r\n");
  ssh_send_data(*s, "exit\n");
  ASSERT_TRUE(events.wait_closed());
  EXPECT_THAT(events.closed(), ::testing::ElementsAre(std::vector<Part>{}));
}

TEST_F(Session, OpenFailuresNestByHop) {
  Sshd jump("127.0.0.24"), target("127.0.0.25");
  auto wrong = request(target);
  wrong.credential = PasswordCredential{SecretString("wrong")};
  auto direct = open(wrong);
  ASSERT_FALSE(direct);
  EXPECT_EQ(codes(error_parts(direct.error())), std::string("ssh.authFailed user=") + kUser);

  wrong.jumps.push_back(hop(jump));
  auto behind = open(std::move(wrong));
  ASSERT_FALSE(behind);
  EXPECT_EQ(codes(error_parts(behind.error())), "ssh.hopTarget hop=" + std::string(kUser) + "@127.0.0.25:" +
                                                    std::to_string(target.port()) + " ssh.authFailed user=" + kUser);
}

TEST_F(Session, ARefusedPseudoTerminalFailsTheOpenAsNoTerminal) {
  Sshd target("127.0.0.26");
  target.set_extra_config("PermitTTY no\n");
  target.restart_with_new_key("ed25519");
  auto s = open(request(target));
  ASSERT_FALSE(s);
  const auto parts = error_parts(s.error());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], coded("ssh.noTerminal"));
  ASSERT_NE(parts[1].as_text(), nullptr) << parts[1].to_json();
  EXPECT_FALSE(parts[1].as_text()->text.empty());
  EXPECT_TRUE(events.closed().empty());
}

// The mirror follows a full-screen program onto the alternate screen and back.
TEST_F(Session, TheMirrorShowsTheAlternateScreenOfLessAndThenTheMainOne) {
  Sshd target("127.0.0.32");
  auto s = open(request(target, {}, 60, 20));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(ask(*s, "echo before-less"), "before-less\r\n");
  const auto screen_until = [&](auto predicate) {
    for (int i = 0; i < 1000; ++i) {
      ScreenSnapshot shot = session_screen(*s);
      if (predicate(shot)) return shot;
      std::this_thread::sleep_for(10ms);
    }
    return session_screen(*s);
  };
  ssh_send_data(*s, "seq 1000 1300 | LESS= less\n");
  ScreenSnapshot in_less = screen_until(
      [](const ScreenSnapshot& shot) { return shot.alternate && shot.contents.find("1018") != std::string::npos; });
  EXPECT_TRUE(in_less.alternate);
  EXPECT_EQ(in_less.rows, 20);
  EXPECT_EQ(in_less.cols, 60);
  EXPECT_TRUE(in_less.contents.starts_with("1000\n1001\n")) << in_less.contents;
  EXPECT_EQ(in_less.contents.find("before-less"), std::string::npos) << in_less.contents;

  ssh_send_data(*s, "q");
  ScreenSnapshot after = screen_until([](const ScreenSnapshot& shot) { return !shot.alternate; });
  EXPECT_FALSE(after.alternate);
  EXPECT_NE(after.contents.find("before-less"), std::string::npos) << after.contents;
  EXPECT_EQ(after.contents.find("1018"), std::string::npos) << after.contents;
  ssh_send_close(*s);
  EXPECT_TRUE(events.wait_closed());
}

TEST_F(Session, APasteOfSeveralMiBIsEchoedWholeAndTheSessionLivesOn) {
  Sshd target("127.0.0.27");
  auto s = open(request(target));
  ASSERT_TRUE(s) << s.error().display();
  const auto cat = start_cat(*s);
  ASSERT_TRUE(cat);
  const std::size_t start = *cat;

  std::string paste(6u << 20, '\0');
  std::mt19937 random(7);
  for (char& c : paste) c = static_cast<char>('!' + random() % 90);
  for (std::size_t i = 80; i < paste.size(); i += 81) paste[i] = '\n';
  ssh_send_data(*s, paste);
  ASSERT_TRUE(events.wait_output_size(start + paste.size(), 120s)) << events.output().size() - start;
  EXPECT_TRUE(events.output().substr(start) == paste);

  ssh_send_data(*s, "still-here");
  EXPECT_TRUE(events.wait_output("still-here", start + paste.size()));
  EXPECT_TRUE(events.closed().empty());
  ssh_send_close(*s);
  EXPECT_TRUE(events.wait_closed());
}

TEST_F(Session, TheLossOfTheConnectionGivesOneClosedEventWithConnectionLost) {
  Sshd target("127.0.0.28");
  auto s = open(request(target));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(ask(*s, "echo up"), "up\r\n");
  target.kill_children();
  ASSERT_TRUE(events.wait_closed());
  // No second closed event follows (a slow machine can only make this pass too easily, never fail).
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(events.closed().size(), 1u);
  EXPECT_EQ(codes(events.closed()[0]), "ssh.connectionLost");
}

// The I/O task on its own: the tunnels stop while the connections are still up, then every connection of the
// chain is gone before the closed event.
TEST_F(Session, StopsTunnelsThenConnectionsThenPushesClosed) {
  Sshd jump1("127.0.0.29"), jump2("127.0.0.30"), target("127.0.0.31");
  HopContext context{&config, known_hosts_verifier(known_hosts), events.sender()};
  auto chain = run(runtime, ssh_connect_chain({hop(jump1), hop(jump2)}, hop(target), context));
  ASSERT_TRUE(chain) << chain.error().display();
  std::vector<std::shared_ptr<Connection>> all = *chain;
  auto channel = run(runtime, [](std::shared_ptr<Connection> c) -> rt::Task<std::expected<Channel, Error>> {
    auto ch = co_await c->open_session();
    if (!ch) co_return ch;
    if (auto r = co_await ch->request_pty("xterm-256color", 80, 24); !r)
      co_return std::unexpected(std::move(r.error()));
    if (auto r = co_await ch->request_shell(); !r) co_return std::unexpected(std::move(r.error()));
    co_return ch;
  }(all.back()));
  ASSERT_TRUE(channel) << channel.error().display();

  std::mutex mu;
  std::vector<std::string> order;
  const auto alive = [&all] {
    std::string out;
    for (const auto& c : all) out += c->alive() ? "1" : "0";
    return out;
  };
  std::vector<TunnelTask> tunnels;
  for (int i = 0; i < 2; ++i) {
    tunnels.emplace_back([&, i](std::move_only_function<void()> stopped) {
      {
        std::lock_guard lock(mu);
        order.push_back("tunnel" + std::to_string(i) + " " + alive());
      }
      stopped();
    });
  }
  events.on_closed([&] {
    std::lock_guard lock(mu);
    order.push_back("closed " + alive());
  });
  auto [tx, rx] = rt::unbounded<ssh_session::SshRequest>();
  auto mirror = std::make_shared<ScreenMirror>(24, 80);
  std::vector<std::shared_ptr<Connection>> jumps(all.begin(), all.end() - 1);
  runtime.spawn(ssh_session_io_task(SessionIo{std::move(*channel), std::move(rx), mirror, events.sender(),
                                              std::move(tunnels), all.back(), std::move(jumps)}));
  chain->clear();
  tx = rt::Sender<ssh_session::SshRequest>{};  // every sender gone: the task stops as for a close
  ASSERT_TRUE(events.wait_closed());
  std::lock_guard lock(mu);
  EXPECT_THAT(order, ::testing::ElementsAre("tunnel0 111", "tunnel1 111", "closed 000"));
  EXPECT_THAT(events.closed(), ::testing::ElementsAre(std::vector<Part>{}));
}

// A window that takes no output: the I/O task stops reading the channel and the back end keeps no more than
// the channel's bound while the rest of the flood waits at the server; once the window has caught up,
// everything arrives and then the closed event.
TEST_F(Session, AWindowThatTakesNoOutputLeavesTheFloodAtTheServer) {
  Sshd target("127.0.0.42");
  HopContext context{&config, known_hosts_verifier(known_hosts), events.sender()};
  auto connection = run(runtime, ssh_connect_hop(hop(target), context, std::nullopt));
  ASSERT_TRUE(connection) << connection.error().display();
  constexpr std::size_t kTotal = 30'000'000;
  auto channel = run(runtime, [](std::shared_ptr<Connection> c) -> rt::Task<std::expected<Channel, Error>> {
    auto ch = co_await c->open_session();
    if (!ch) co_return ch;
    if (auto r = co_await ch->request_exec("head -c 30000000 /dev/zero | tr '\\0' x"); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
    co_return ch;
  }(*connection));
  ASSERT_TRUE(channel) << channel.error().display();

  std::atomic<std::uint64_t> undelivered{session::kOutputWindow};
  auto flow = std::make_shared<session::Flow>([&undelivered] { return undelivered.load(); });
  auto [tx, rx] = rt::unbounded<ssh_session::SshRequest>();
  runtime.spawn(ssh_session_io_task(SessionIo{std::move(*channel),
                                              std::move(rx),
                                              std::make_shared<ScreenMirror>(24, 80),
                                              events.sender(),
                                              {},
                                              *connection,
                                              {},
                                              flow}));
  std::size_t queued = 0;
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    queued = run(runtime, (*connection)->queued_bytes());
    EXPECT_LE(queued, kChannelBacklog);
  }
  // The queue fills to well past half of its bound (on a loaded machine after more than those 1.5 s), and
  // never beyond it.
  EXPECT_TRUE(hal::testing::eventually([&] {
    queued = run(runtime, (*connection)->queued_bytes());
    EXPECT_LE(queued, kChannelBacklog);
    return queued > kChannelBacklog / 2;
  })) << queued;
  EXPECT_EQ(events.output().size(), 0u);

  undelivered = 0;
  flow->wake();
  ASSERT_TRUE(events.wait_closed(120s)) << events.output().size();
  EXPECT_EQ(events.output(), std::string(kTotal, 'x'));
  EXPECT_THAT(events.closed(), ::testing::ElementsAre(std::vector<Part>{}));
  // What waited in the queue (pieces of one packet each, at most 32 KiB, until the window held the output) left
  // joined into messages of 64 KiB or more, and the end of the channel met while joining came after all of it.
  const auto sizes = events.sizes();
  ASSERT_FALSE(sizes.empty());
  EXPECT_GE(sizes.front(), std::size_t{64} * 1024);
  EXPECT_EQ(events.output_at_close(), kTotal);
}

// Writes reach the channel in the order they were sent while earlier requests still wait for the I/O task (a
// resize, a write that waits for the server's window) and when they go straight to the channel because nothing
// waits.
TEST_F(Session, WritesKeepTheirOrderWhetherEarlierRequestsWaitOrNot) {
  Sshd target("127.0.0.80");
  auto s = open(request(target));
  ASSERT_TRUE(s) << s.error().display();
  const auto start = start_cat(*s);
  ASSERT_TRUE(start);

  const std::string big(2u << 20, 'x');  // more than the server's window: its write waits for the echo's reading
  std::string expected;
  const auto type = [&](const std::string& bytes) {
    ssh_send_data(*s, bytes);
    expected += bytes;
  };
  // A paste behind a resize waits for the I/O task, and the typing behind it too; typed while the task works
  // through them, later keys find the queue empty at some point and go straight on.
  for (int i = 0; i < 300; ++i) {
    if (i % 100 == 0) {
      ssh_send_resize(*s, 80 + static_cast<std::uint32_t>(i / 100), 24);
      type(big);
    }
    if (i % 10 == 5) ssh_send_resize(*s, 90, 30);
    type(std::to_string(i) + ";");
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(events.wait_output_size(*start + expected.size(), 120s));
  // A paste that goes straight to the channel with a resize right behind it: the resize waits on the channel
  // behind the paste, and the I/O task keeps reading the paste's echo meanwhile (else neither would end).
  type(std::string(6u << 20, 'y'));
  ssh_send_resize(*s, 80, 24);
  type("pasted;");
  ASSERT_TRUE(events.wait_output_size(*start + expected.size(), 120s));
  // Typed one at a time, each after the echo of the one before: every one of them goes straight to the channel,
  // except the ones right behind a resize.
  for (int i = 0; i < 40; ++i) {
    if (i % 4 == 0) ssh_send_resize(*s, 100, 40);
    type("k" + std::to_string(i) + ";");
    ASSERT_TRUE(events.wait_output_size(*start + expected.size(), 120s)) << i;
  }
  const std::string out = events.output().substr(*start);
  EXPECT_EQ(out.size(), expected.size());

  EXPECT_TRUE(out == expected) << "first difference at " << std::ranges::mismatch(out, expected).in1 - out.begin();
  ssh_send_close(*s);
  EXPECT_TRUE(events.wait_closed());
}

// While the tab's window is full an echo waits for the I/O task like any other output, and an echo that comes
// once there is room again does not overtake it.
TEST_F(Session, AnEchoWhileTheWindowIsFullWaitsAndTheNextOneStaysBehindIt) {
  Sshd target("127.0.0.81");
  std::atomic<std::uint64_t> undelivered{0};
  auto flow = std::make_shared<session::Flow>([&undelivered] { return undelivered.load(); });
  auto req = request(target);
  req.flow = flow;
  auto s = open(std::move(req));
  ASSERT_TRUE(s) << s.error().display();
  const auto start = start_cat(*s);
  ASSERT_TRUE(start);
  const auto typed = [&] { return events.output().substr(*start); };
  const auto mirror_row = [&] {
    const std::string text = session_screen(*s).contents;
    return text.substr(text.rfind('\n') + 1);
  };

  ssh_send_data(*s, "a");
  ASSERT_TRUE(events.wait_output("a", *start));
  undelivered = session::kOutputWindow;
  ssh_send_data(*s, "b");
  std::this_thread::sleep_for(300ms);  // b's echo comes meanwhile (a slow machine can only make this pass)
  EXPECT_EQ(typed(), "a");
  EXPECT_THAT(mirror_row(), ::testing::EndsWith("a"));

  // Room again, but nobody rings: the next echo itself brings the I/O task to the channel, b first.
  undelivered = 0;
  ssh_send_data(*s, "c");
  ASSERT_TRUE(events.wait_output("c", *start));
  EXPECT_EQ(typed(), "abc");
  EXPECT_THAT(mirror_row(), ::testing::EndsWith("abc"));
  ssh_send_data(*s, "d");
  ASSERT_TRUE(events.wait_output("d", *start));
  EXPECT_EQ(typed(), "abcd");
  flow->wake();
  ssh_send_close(*s);
  EXPECT_TRUE(events.wait_closed());
}

// Every echo is in the mirror by the time its event comes; a close while typing goes on ends the session with
// one clean closed event and no output after it.
TEST_F(Session, EachEchoIsInTheMirrorBeforeItsEventAndACloseWhileTypingEndsCleanly) {
  Sshd target("127.0.0.82");
  auto s = open(request(target));
  ASSERT_TRUE(s) << s.error().display();
  const auto start = start_cat(*s);
  ASSERT_TRUE(start);

  std::atomic<bool> checking{true};
  std::atomic<int> ahead_of_mirror{0};
  events.on_output([&](const std::string& all) {
    if (!checking || all.size() <= *start) return;
    const std::string text = session_screen(*s).contents;
    if (!text.ends_with(all.substr(*start))) ++ahead_of_mirror;
  });
  std::string line;
  for (int i = 0; i < 60; ++i) {
    line += static_cast<char>('a' + i % 26);
    ssh_send_data(*s, line.substr(line.size() - 1));
    ASSERT_TRUE(events.wait_output(line, *start)) << i;
  }
  checking = false;
  events.on_output(nullptr);
  EXPECT_EQ(ahead_of_mirror.load(), 0);

  std::atomic<bool> typing{true};
  std::thread typist([&] {
    while (typing) {
      ssh_send_data(*s, "z");
      std::this_thread::sleep_for(100us);
    }
  });
  ASSERT_TRUE(events.wait_output("zzzz", *start));
  ssh_send_close(*s);
  const bool closed = events.wait_closed();
  std::this_thread::sleep_for(200ms);
  typing = false;
  typist.join();
  ASSERT_TRUE(closed);
  EXPECT_THAT(events.closed(), ::testing::ElementsAre(std::vector<Part>{}));
  EXPECT_EQ(events.output().size(), events.output_at_close());
  EXPECT_FALSE(s->connection->alive());
}

TEST(ShellQuote, IsOneWordForAPosixShell) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  // Whatever the text holds, sh reads it back as that one word.
  for (const std::string& text :
       {std::string("a b"), std::string("$(echo injected) `id` ; \\ \" '' \n end"), std::string("'")}) {
    std::string out;
    FILE* p = ::popen(("printf %s " + shell_quote(text)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace hal::ssh
