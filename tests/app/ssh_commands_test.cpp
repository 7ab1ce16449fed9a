// The SSH session commands through the dispatcher, against private sshd instances with a real bash; the
// frames on the session's channel are checked as bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "core/model/json_string.hpp"
#include "core/ssh_session/session.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_channel.hpp"
#include "tests/support/sshd.hpp"
// The private sshd instances of the SSH tests (one definition, compiled into this program too).
#include "tests/support/sshd.cpp"

namespace {

using namespace hal;
using namespace hal::app;
using namespace std::chrono_literals;
using hal::ssh::test::kPassword;
using hal::ssh::test::kUser;
using hal::ssh::test::Sshd;
using Bytes = std::vector<std::uint8_t>;

// The page end of a session's channel, with views of its frames.
class RecordingChannel : public hal::testing::RecordingChannel {
 public:
  // The frames other than output and the host's figures, each as its tag's number and its body as text.
  std::vector<std::string> others() {
    std::vector<std::string> out;
    for (const auto& f : frames()) {
      if (!f.empty() && f[0] != 0 && f[0] != 5)
        out.push_back(std::to_string(f[0]) + std::string(f.begin() + 1, f.end()));
    }
    return out;
  }
  std::size_t closed_frames() {
    std::size_t n = 0;
    for (const auto& f : frames()) n += !f.empty() && f[0] == 4;
    return n;
  }
  std::size_t stats_frames() {
    std::size_t n = 0;
    for (const auto& f : frames()) n += !f.empty() && f[0] == 5;
    return n;
  }
};

using hal::testing::eventually;

std::string notice(const std::string& code, const std::string& params) {
  return "3{\"code\":\"" + code + "\",\"params\":{" + params + "}}";
}

class SshCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto loaded = load_data_state(dir_.path(), vault::KdfParams{64, 1, 1});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    state_ = std::move(*loaded);
    register_store_commands(d_, *state_);
    register_ssh_commands(d_, runtime_, *state_, sessions_);
  }

  std::pair<bool, std::string> call(std::string name, std::string payload,
                                    std::shared_ptr<RecordingChannel> channel = nullptr) {
    auto r = std::make_shared<Capture>();
    d_.dispatch(Request{std::move(name), json::Value::parse(payload), r,
                        [channel](std::uint64_t n) -> session::ChannelPtr { return n == 1 ? channel : nullptr; }});
    return r->get();
  }
  std::string ok(std::string name, std::string payload) {
    auto [good, json] = call(std::move(name), std::move(payload));
    EXPECT_TRUE(good) << json;
    return json;
  }

  // Saves an SSH connection with password login to the server (and a jump host, if given).
  void save(const std::string& id, const std::string& name, const Sshd& sshd, const std::string& jump = {},
            const std::string& secret = {}) {
    std::string c = R"({"connection":{"id":")" + id + R"(","name":")" + name + R"(","protocol":"ssh","host":")" +
                    sshd.address() + R"(","port":)" + std::to_string(sshd.port()) + R"(,"username":")" + kUser + "\"";
    if (!jump.empty()) c += R"(,"jumpHostId":")" + jump + "\"";
    c += "}";
    if (!secret.empty()) c += R"(,"secret":")" + secret + "\"";
    ok("tree_save_connection", c + R"(,"forgetSecret":false})");
  }

  // ssh_open: the reply, with the channel that gets the frames.
  std::pair<bool, std::string> open(const std::string& id, std::shared_ptr<RecordingChannel> channel,
                                    const std::string& extra = R"("secret":"Pw-halssh-4711","remember":false)") {
    return call("ssh_open",
                R"({"connectionId":")" + id + R"(",)" + extra + R"(,"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"})",
                std::move(channel));
  }
  static Uuid session_id(const std::string& reply) { return *Uuid::parse(reply.substr(1, reply.size() - 2)); }
  bool registered(const Uuid& id) const { return sessions_->contains(id) || sessions_->info(id).has_value(); }

  std::string hosted(const Sshd& sshd) const {
    std::string fingerprint;
    for (const auto& [k, v] : state_->known_hosts.lock()->map()) {
      if (k.find(std::to_string(sshd.port())) != std::string::npos) fingerprint = v;
    }
    return notice("ssh.hostTrusted", R"("fingerprint":")" + fingerprint + R"(","target":")" + sshd.address() + ":" +
                                         std::to_string(sshd.port()) + "\"");
  }

  ssh::test::TempDir dir_;
  std::unique_ptr<DataState> state_;
  std::shared_ptr<session::Registry> sessions_ = std::make_shared<session::Registry>();
  rt::Runtime runtime_{3, 2};  // stopped before the state goes
  Dispatcher d_{runtime_};
};

constexpr const char* kTarget = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* kJump = "00000000-0000-4000-8000-0000000000a2";

TEST_F(SshCommandsTest, OpenTypeResizeAndClose) {
  Sshd target("127.0.0.41");
  save(kTarget, "web", target);
  auto channel = std::make_shared<RecordingChannel>();
  auto [good, reply] = open(kTarget, channel);
  ASSERT_TRUE(good) << reply;
  ASSERT_EQ(reply.size(), 38u) << reply;
  const Uuid id = session_id(reply);
  EXPECT_THAT(channel->others(), ::testing::ElementsAre(hosted(target)));
  ASSERT_TRUE(sessions_->contains(id));
  EXPECT_EQ(sessions_->info(id)->name, "web");
  EXPECT_EQ(sessions_->info(id)->host, "127.0.0.41");
  EXPECT_EQ(sessions_->info(id)->scale, 1.0f);

  EXPECT_EQ(ok("ssh_write", R"({"sessionId":")" + id.to_string() + R"(","data":"echo typed-$((6*7))\n"})"), "null");
  EXPECT_TRUE(eventually([&] { return channel->output().find("typed-42\r\n") != std::string::npos; }))
      << channel->output();
  EXPECT_EQ(ok("ssh_resize", R"({"sessionId":")" + id.to_string() + R"(","cols":132,"rows":43})"), "null");
  EXPECT_EQ(ok("ssh_write", R"({"sessionId":")" + id.to_string() + R"(","data":"stty size\n"})"), "null");
  EXPECT_TRUE(eventually([&] { return channel->output().find("43 132\r\n") != std::string::npos; }))
      << channel->output();
  EXPECT_FALSE(call("ssh_resize", R"({"sessionId":")" + id.to_string() + R"(","cols":70000,"rows":43})").first);

  // The session map's entry goes at once, the info entry once the pump has delivered the closed frame.
  EXPECT_EQ(ok("session_close", R"({"sessionId":")" + id.to_string() + R"("})"), "null");
  EXPECT_FALSE(sessions_->contains(id));
  ASSERT_TRUE(eventually([&] { return channel->closed_frames() == 1; }));
  EXPECT_EQ(channel->frames().back(), (Bytes{0x04, '[', ']'}));
  EXPECT_TRUE(eventually([&] { return !registered(id); }));
  auto gone = ssh::ssh_session_by_id(*sessions_, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "ssh.sessionClosed");
}

TEST_F(SshCommandsTest, TheHostMonitorReportsFiguresAndTheWorkingDirectory) {
  Sshd target("127.0.0.49");
  save(kTarget, "web", target);
  auto channel = std::make_shared<RecordingChannel>();
  auto [good, reply] = open(kTarget, channel);
  ASSERT_TRUE(good) << reply;
  const Uuid id = session_id(reply);
  auto session = ssh::ssh_session_by_id(*sessions_, id);
  ASSERT_TRUE(session);
  ok("ssh_write", R"({"sessionId":")" + id.to_string() + R"(","data":"cd /usr/share\n"})");
  EXPECT_TRUE(eventually([&] { return ssh::session_cwd(*session) == std::optional<std::string>("/usr/share"); }))
      << ssh::session_cwd(*session).value_or("<none>");
  EXPECT_TRUE(eventually([&] { return channel->stats_frames() >= 1; }));
  ok("session_close", R"({"sessionId":")" + id.to_string() + R"("})");
  EXPECT_TRUE(eventually([&] { return channel->closed_frames() == 1 && !registered(id); }));
}

TEST_F(SshCommandsTest, TheLossOfTheConnectionClosesOnceAndUnregisters) {
  Sshd target("127.0.0.42");
  save(kTarget, "web", target);
  auto channel = std::make_shared<RecordingChannel>();
  auto [good, reply] = open(kTarget, channel);
  ASSERT_TRUE(good) << reply;
  const Uuid id = session_id(reply);
  ok("ssh_write", R"({"sessionId":")" + id.to_string() + R"(","data":"echo u''p\n"})");
  ASSERT_TRUE(eventually([&] { return channel->output().find("up\r\n") != std::string::npos; }));
  target.kill_children();
  ASSERT_TRUE(eventually([&] { return channel->closed_frames() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(channel->closed_frames(), 1u);
  const std::string lost = R"(4[{"code":"ssh.connectionLost","params":{}}])";
  EXPECT_EQ(channel->others().back(), lost);
  EXPECT_TRUE(eventually([&] { return !registered(id); }));
}

TEST_F(SshCommandsTest, JumpHostsUseTheirSavedSecretAndNoticesArriveInOrder) {
  Sshd jump("127.0.0.43"), target("127.0.0.44");
  ok("vault_create", R"({"password":"correct horse","remember":false})");
  save(kJump, "bastion", jump, {}, kPassword);
  save(kTarget, "inner", target, kJump);
  auto channel = std::make_shared<RecordingChannel>();
  auto [good, reply] = open(kTarget, channel);
  ASSERT_TRUE(good) << reply;
  const std::string label = std::string(kUser) + "@127.0.0.43:" + std::to_string(jump.port());
  EXPECT_THAT(
      channel->others(),
      ::testing::ElementsAre(hosted(jump), notice("ssh.jumpConnected", R"("hop":")" + label + "\""), hosted(target)));
  const Uuid id = session_id(reply);
  // The shell runs on the target: the server end of its connection is the target's port.
  ok("ssh_write", R"({"sessionId":")" + id.to_string() + R"(","data":"echo port-${SSH_CONNECTION##* }\n"})");
  EXPECT_TRUE(eventually([&] {
    return channel->output().find("port-" + std::to_string(target.port()) + "\r\n") != std::string::npos;
  })) << channel->output()
      << " target port " << target.port();
  ok("session_close", R"({"sessionId":")" + id.to_string() + R"("})");
  EXPECT_TRUE(eventually([&] { return channel->closed_frames() == 1 && !registered(id); }));
}

TEST_F(SshCommandsTest, FailedOpensLeaveNothingBehind) {
  Sshd jump("127.0.0.45"), target("127.0.0.46");
  save(kJump, "bastion", jump);
  save(kTarget, "inner", target, kJump);
  const std::string direct = "00000000-0000-4000-8000-0000000000a3";
  save(direct, "direct", target);

  struct Case {
    std::string id, extra, parts;
  };
  const std::string user = std::string(R"({"user":")") + kUser + "\"}";
  for (const Case& c : {
           Case{direct, R"("secret":"wrong","remember":false)",
                R"({"parts":[{"code":"ssh.authFailed","params":)" + user + "}]}"},
           // The jump host has no saved password: refused before anything connects.
           Case{kTarget, R"("secret":"Pw-halssh-4711","remember":false)",
                R"({"parts":[{"code":"ssh.jumpCredential","params":{"name":"bastion"}},)"
                R"({"code":"auth.passwordRequired","params":{}}]})"},
           Case{direct, R"("remember":false)", R"({"parts":[{"code":"auth.passwordRequired","params":{}}]})"},
           Case{Uuid::random().to_string(), R"("remember":false)",
                R"({"parts":[{"code":"conn.notFound","params":{}}]})"},
       }) {
    auto channel = std::make_shared<RecordingChannel>();
    auto [good, reply] = open(c.id, channel, c.extra);
    EXPECT_FALSE(good);
    EXPECT_EQ(reply, c.parts);
    // Only notices reach the tab; no closed frame; nothing registered.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(channel->closed_frames(), 0u);
    for (const auto& f : channel->frames()) EXPECT_EQ(f[0], 3) << c.parts;
    EXPECT_TRUE(sessions_->infos().empty());
  }
}

TEST_F(SshCommandsTest, ATypedSecretThatCannotBeSavedLeavesTheSessionOpen) {
  Sshd target("127.0.0.47");
  save(kTarget, "web", target);
  auto channel = std::make_shared<RecordingChannel>();
  // No vault: the secret cannot be stored; the tab hears it as a notice, the reply is the session.
  auto [good, reply] = open(kTarget, channel, R"("secret":"Pw-halssh-4711","remember":true)");
  ASSERT_TRUE(good) << reply;
  const Uuid id = session_id(reply);
  // The notice follows the reply through the session's event pump.
  EXPECT_TRUE(eventually([&] { return channel->others().size() >= 2; }));
  EXPECT_THAT(channel->others(), ::testing::ElementsAre(hosted(target), notice("vault.missing", "")));
  ASSERT_TRUE(sessions_->contains(id));
  ok("ssh_write", R"({"sessionId":")" + id.to_string() + R"(","data":"echo al''ive\n"})");
  EXPECT_TRUE(eventually([&] { return channel->output().find("alive\r\n") != std::string::npos; }));
  ok("session_close", R"({"sessionId":")" + id.to_string() + R"("})");

  // With the vault open it is stored.
  ok("vault_create", R"({"password":"correct horse","remember":false})");
  auto second = std::make_shared<RecordingChannel>();
  auto [opened, second_reply] = open(kTarget, second, R"("secret":"Pw-halssh-4711","remember":true)");
  ASSERT_TRUE(opened) << second_reply;
  EXPECT_NE(ok("tree_list", "{}").find(std::string(R"("savedSecrets":[")") + kTarget), std::string::npos);
  EXPECT_THAT(second->others(), ::testing::ElementsAre());  // the host is known now, and the secret stored
  ok("session_close", R"({"sessionId":")" + session_id(second_reply).to_string() + R"("})");
  EXPECT_TRUE(eventually([&] { return second->closed_frames() == 1; }));
}

TEST_F(SshCommandsTest, ASessionThatEndsAtOnceStaysInNoMap) {
  Sshd target("127.0.0.48");
  target.set_extra_config("ForceCommand exit 0\n");
  target.restart_with_new_key("ed25519");
  save(kTarget, "web", target);
  for (int round = 0; round < 3; ++round) {
    auto channel = std::make_shared<RecordingChannel>();
    auto [good, reply] = open(kTarget, channel);
    ASSERT_TRUE(good) << reply;
    const Uuid id = session_id(reply);
    ASSERT_TRUE(eventually([&] { return channel->closed_frames() == 1; }));
    EXPECT_EQ(channel->frames().back(), (Bytes{0x04, '[', ']'}));
    EXPECT_TRUE(eventually([&] { return !registered(id); }));
  }
}

}  // namespace

// A connection's tunnels start with the open: the first tunnels frame holds each as starting, the later ones
// their outcome (a port held here fails only its own tunnel), and the open still gives the session.
TEST_F(SshCommandsTest, TunnelFramesFollowTheOpenAndAFailedTunnelLeavesTheSessionUp) {
  Sshd target("127.0.0.51");
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string held = std::to_string(ntohs(sa.sin_port));
  const std::string dynamic = std::to_string(hal::ssh::test::free_port("127.0.0.1"));
  ok("tree_save_connection", R"({"connection":{"id":")" + std::string(kTarget) +
                                 R"(","name":"fwd","protocol":"ssh","host":")" + target.address() + R"(","port":)" +
                                 std::to_string(target.port()) + R"(,"username":")" + kUser +
                                 R"(","tunnels":[{"kind":"local","listenPort":)" + held +
                                 R"(,"destHost":"127.0.0.1","destPort":9},{"kind":"dynamic","listenPort":)" + dynamic +
                                 R"(,"destHost":"","destPort":0}]},"forgetSecret":false})");
  auto channel = std::make_shared<RecordingChannel>();
  auto [good, reply] = open(kTarget, channel);
  ASSERT_TRUE(good) << reply;
  const Uuid id = session_id(reply);
  const auto tunnels = [&] {
    std::vector<std::string> out;
    for (const auto& f : channel->others()) {
      if (f[0] == '6') out.push_back(f.substr(1));
    }
    return out;
  };
  const std::string local = R"({"tunnel":{"kind":"local","listenPort":)" + held +
                            R"(,"destHost":"127.0.0.1","destPort":9},"state":)";
  const std::string dyn = R"({"tunnel":{"kind":"dynamic","listenPort":)" + dynamic +
                          R"(,"destHost":"","destPort":0},"state":)";
  ASSERT_TRUE(eventually([&] { return tunnels().size() >= 3; })) << ::testing::PrintToString(tunnels());
  EXPECT_EQ(tunnels()[0], "[" + local + R"("starting","error":[],"connections":0},)" + dyn +
                              R"("starting","error":[],"connections":0}])");
  const std::string last = tunnels()[2];
  EXPECT_THAT(
      last, ::testing::StartsWith("[" + local + R"("failed","error":[{"code":"tunnel.bindFailed","params":{"port":")" +
                                  held + R"("}},{"text":")"));
  EXPECT_THAT(last, ::testing::EndsWith("," + dyn + R"("active","error":[],"connections":0}])"));
  // The session lives: the shell answers.
  EXPECT_EQ(ok("ssh_write", R"({"sessionId":")" + id.to_string() + R"(","data":"echo up-$((6*7))\n"})"), "null");
  EXPECT_TRUE(eventually([&] { return channel->output().find("up-42\r\n") != std::string::npos; }));
  EXPECT_EQ(ok("session_close", R"({"sessionId":")" + id.to_string() + R"("})"), "null");
  ASSERT_TRUE(eventually([&] { return channel->closed_frames() == 1; }));
  ::close(holder);
}

// A connection without tunnels sends no tunnels frame.
TEST_F(SshCommandsTest, AConnectionWithoutTunnelsSendsNoTunnelsFrame) {
  Sshd target("127.0.0.52");
  save(kTarget, "plain", target);
  auto channel = std::make_shared<RecordingChannel>();
  auto [good, reply] = open(kTarget, channel);
  ASSERT_TRUE(good) << reply;
  EXPECT_EQ(ok("session_close", R"({"sessionId":")" + reply.substr(1, reply.size() - 2) + R"("})"), "null");
  ASSERT_TRUE(eventually([&] { return channel->closed_frames() == 1; }));
  for (const auto& f : channel->frames()) EXPECT_NE(f[0], 6);
}

namespace {

// A page that acknowledges a session's output only when it is told to: what it was sent and has not
// acknowledged is its channel's undelivered count, and it keeps the most that ever stood unacknowledged.
class SlowPage : public RecordingChannel {
 public:
  bool send_bytes(Bytes bytes) override {
    if (bytes.empty() || bytes[0] != 0) return RecordingChannel::send_bytes(std::move(bytes));
    std::lock_guard lock(mu_);
    output_.append(bytes.begin() + 1, bytes.end());
    const std::uint64_t now = unacked_.fetch_add(bytes.size() - 1) + bytes.size() - 1;
    peak_ = std::max(peak_, now);
    return true;
  }
  session::FlowPtr flow() override { return flow_; }

  void acknowledge() {
    unacked_.store(0);
    flow_->wake();
  }
  std::uint64_t unacked() const { return unacked_.load(); }
  std::uint64_t peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return output_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return output_.size();
  }
  // Whether the output holds `marker`, looking only at what came since the last look (one marker a page): a
  // copy of megabytes every few milliseconds would hold up the pump that sends to this page.
  bool shows(std::string_view marker) {
    std::lock_guard lock(mu_);
    const std::size_t from = searched_ > marker.size() ? searched_ - marker.size() : 0;
    searched_ = output_.size();
    return output_.find(marker, from) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string output_;
  std::size_t searched_ = 0;
  std::atomic<std::uint64_t> unacked_{0};
  std::uint64_t peak_ = 0;
  session::FlowPtr flow_ = std::make_shared<session::Flow>([this] { return unacked_.load(); });
};

// The text `seq 1 n` prints.
std::string seq_text(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

}  // namespace

// More sessions flooding at once than there are threads for them: each session's output held between its
// reader and the page stays within its bound while the page takes nothing (the servers wait), the commands and
// an idle session's typing are answered meanwhile, and once the page takes its output every byte of every
// session arrives, in order.
TEST_F(SshCommandsTest, ManyFloodsAtOnceStayBoundedKeepTheWindowAnsweringAndLoseNothing) {
  Sshd target("127.0.0.44");
  save(kTarget, "flood", target);
  constexpr std::size_t kFloods = 4;  // the fixture's runtime has 3 threads for sessions
  constexpr int kLines = 700'000;  // 4.8 MB, past the bound
  // What one message may add past the bound: a joined message of 64 KiB plus the packet that crossed it.
  constexpr std::uint64_t kSlack = 128 * 1024;
  const auto open_page = [&](const std::shared_ptr<SlowPage>& page) {
    auto [good, reply] = open(kTarget, page);
    EXPECT_TRUE(good) << reply;
    return good ? session_id(reply) : Uuid{};
  };
  const auto write = [&](const Uuid& id, const std::string& data) {
    std::string text;
    json::write_string(text, data);
    return call("ssh_write", R"({"sessionId":")" + id.to_string() + R"(","data":)" + text + "}").first;
  };
  std::vector<std::shared_ptr<SlowPage>> pages;
  std::vector<Uuid> ids;
  for (std::size_t i = 0; i < kFloods; ++i) {
    pages.push_back(std::make_shared<SlowPage>());
    ids.push_back(open_page(pages.back()));
    ASSERT_FALSE(ids.back().is_nil());
  }
  auto idle = std::make_shared<SlowPage>();
  const Uuid idle_id = open_page(idle);
  ASSERT_FALSE(idle_id.is_nil());

  for (std::size_t i = 0; i < kFloods; ++i) {
    ASSERT_TRUE(write(ids[i], "stty raw -echo; echo RE''ADY; seq 1 " + std::to_string(kLines) + "; echo DO''NE\n"));
  }
  // The page takes nothing: every session fills its bound, and the servers wait. What the bound counts is all
  // that was read from the server: the page's share, and what the connection holds before the gate (libssh's
  // window, the channel's queue).
  const auto connection = [&](const Uuid& id) {
    auto found = sessions_->find<ssh_session::SshSession>(id);
    return found ? found->connection : nullptr;
  };
  const auto held = [&](std::size_t i) {
    const auto c = connection(ids[i]);
    return c ? pages[i]->unacked() + ssh::test::run(runtime_, c->held_bytes()) : 0;
  };
  EXPECT_TRUE(eventually(
      [&] {
        for (std::size_t i = 0; i < kFloods; ++i) EXPECT_LE(held(i), session::kOutputWindow + kSlack) << i;
        return std::ranges::all_of(pages,
                                   [&](const auto& p) { return p->unacked() >= ssh::kShellOutputWindow - kSlack; });
      },
      120s));
  // Before the gate too the output has filled its share (the server waits for its window), and no more.
  EXPECT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < kFloods; ++i) {
      const std::uint64_t now = held(i);
      EXPECT_LE(now, session::kOutputWindow + kSlack) << i;
      if (now < ssh::kShellOutputWindow + ssh::kLibsshWindow / 2) return false;
    }
    return true;
  }));
  const auto answered = [&](const std::string& name) {
    auto r = std::make_shared<Capture>();
    d_.dispatch(Request{name, json::Value::parse("{}"), r, {}});
    return eventually([&] { return r->ready(); }, 30s) && r->get().first;
  };
  EXPECT_TRUE(answered("tree_list"));
  for (const auto& p : pages) EXPECT_LE(p->peak(), ssh::kShellOutputWindow + kSlack);
  for (std::size_t i = 0; i < kFloods; ++i) EXPECT_LE(held(i), session::kOutputWindow + kSlack) << i;
  const std::string expected = "READY\n" + seq_text(kLines) + "DONE\n";
  for (const auto& p : pages) EXPECT_LT(p->size(), expected.size());

  // The page takes everything as it comes, like a fast page: the floods go on, and a command, and an idle
  // session's typing, are answered meanwhile.
  std::atomic<bool> taking{true};
  std::thread page_thread([&] {
    while (taking) {
      for (const auto& p : pages) p->acknowledge();
      idle->acknowledge();
      std::this_thread::sleep_for(2ms);  // the page's own pace
    }
  });
  EXPECT_TRUE(answered("tree_list"));
  EXPECT_TRUE(write(idle_id, "echo idle-$((6*7))\n"));
  EXPECT_TRUE(eventually([&] { return idle->shows("idle-42\r\n"); }, 60s));
  EXPECT_TRUE(answered("tree_list"));

  for (std::size_t i = 0; i < kFloods; ++i) {
    EXPECT_TRUE(eventually([&] { return pages[i]->shows("DONE\n"); }, 300s)) << i;
    const std::string out = pages[i]->text();
    const auto start = out.find("READY\n");
    ASSERT_NE(start, std::string::npos) << i;
    EXPECT_TRUE(out.compare(start, expected.size(), expected) == 0) << i;
    EXPECT_LE(pages[i]->peak(), ssh::kShellOutputWindow + kSlack) << i;
  }
  taking = false;
  page_thread.join();
  for (const Uuid& id : ids) EXPECT_EQ(ok("session_close", R"({"sessionId":")" + id.to_string() + R"("})"), "null");
  EXPECT_EQ(ok("session_close", R"({"sessionId":")" + idle_id.to_string() + R"("})"), "null");
  EXPECT_TRUE(eventually([&] { return sessions_->size() == 0; }));
}
