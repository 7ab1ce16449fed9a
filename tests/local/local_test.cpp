// Local shells through the commands, on real shells (/bin/sh and bash) through a real pty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/local/session.hpp"
#include "core/model/part_json.hpp"
#include "core/runtime/umask.hpp"
#include "tests/support/session_commands.hpp"

namespace {

using namespace hal;
using namespace hal::terminal_test;

// Whether a process is gone (or only a zombie that something else must reap).
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class LocalShellTest : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    home_ = dir_.path() / "home";
    std::filesystem::create_directory(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    setenv("ENV", "", 1);
  }
  // Opens a shell; the session id.
  Uuid open(const std::shared_ptr<TestChannel>& ch, const std::string& shell = "unix:/bin/sh", int cols = 80,
            int rows = 24) {
    auto reply = ok("local_open",
                    R"({"shellId":")" + shell + R"(","cols":)" + std::to_string(cols) + R"(,"rows":)" +
                        std::to_string(rows) + R"(,"onEvent":"__CHANNEL__:1"})",
                    ch);
    return session_id(reply);
  }
  void type(const Uuid& id, const std::string& text) {
    std::string payload = R"({"sessionId":")" + id.to_string() + R"(","data":)";
    json::write_string(payload, text);
    ok("local_write", payload + "}");
  }
  // Waits for a regex match in the output; its first group.
  std::string await(const std::shared_ptr<TestChannel>& ch, const std::string& pattern) {
    std::smatch m;
    const std::regex re(pattern);
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out = ch->output();
      return std::regex_search(out, m, re);
    })) << pattern
        << " not in: " << out;
    return m.size() > 1 ? m[1].str() : m.str();
  }
  std::filesystem::path home_;
};

TEST_F(LocalShellTest, BurstThenExitGivesBoundedChunksInOrderAndOneClose) {
  auto ch = std::make_shared<TestChannel>();
  const Uuid id = open(ch);
  type(id, "head -c 100000 /dev/zero | tr '\\0' a; exit\n");
  ASSERT_TRUE(eventually([&] { return ch->last_is_closed(); }));
  EXPECT_THAT(ch->closed(), ::testing::ElementsAre("[]"));
  for (auto n : ch->output_sizes()) EXPECT_LE(n, 16384u);
  const std::string out = ch->output();
  EXPECT_NE(out.find(std::string(100000, 'a')), std::string::npos);
  EXPECT_EQ(out.find(std::string(100001, 'a')), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !local_->contains(id); }));
}

TEST_F(LocalShellTest, SizeTermAndStartFolder) {
  auto ch = std::make_shared<TestChannel>();
  const Uuid id = open(ch, "unix:/bin/sh", 0, 0);
  type(id, "echo S1=$(stty size) T=$TERM P=$(pwd)\n");
  EXPECT_EQ(await(ch, "S1=([0-9]+ [0-9]+)"), "1 1");
  EXPECT_EQ(await(ch, "T=([a-z0-9-]+)"), "xterm-256color");
  EXPECT_EQ(await(ch, "P=(/[^\\r\\n ]*)"), home_.string());
  ok("local_resize", R"({"sessionId":")" + id.to_string() + R"(","cols":4096,"rows":4096})");
  type(id, "echo S2=$(stty size)\n");
  EXPECT_EQ(await(ch, "S2=([0-9]+ [0-9]+)"), "1000 1000");
  ok("local_resize", R"({"sessionId":")" + id.to_string() + R"(","cols":132,"rows":43})");
  type(id, "echo S3=$(stty size)\n");
  EXPECT_EQ(await(ch, "S3=([0-9]+ [0-9]+)"), "43 132");
  ok("local_close", R"({"sessionId":")" + id.to_string() + R"("})");
  EXPECT_TRUE(eventually([&] { return ch->last_is_closed(); }));
}

// The program's own umask is private (077); the user's shell gets the one the program was started with.
TEST_F(LocalShellTest, AShellGetsTheUmaskTheProgramWasStartedWith) {
  const mode_t before = ::umask(027);
  rt::make_created_files_private();
  auto ch = std::make_shared<TestChannel>();
  const Uuid id = open(ch);
  type(id, "echo U=$(umask)\n");
  EXPECT_EQ(await(ch, "U=([0-7]+)"), "0027");
  ok("local_close", R"({"sessionId":")" + id.to_string() + R"("})");
  EXPECT_TRUE(eventually([&] { return ch->last_is_closed(); }));
  ::umask(before);
}

TEST_F(LocalShellTest, RawBytesReachAProgramUnchanged) {
  auto ch = std::make_shared<TestChannel>();
  const Uuid id = open(ch, "unix:/bin/bash");
  const auto file = home_ / "got";
  type(id, "stty raw -echo; echo RE''ADY; head -c 6 > " + file.string() + "; exit\n");
  await(ch, "READY");
  type(id, "\r\xc3\xa9z\r\n");
  ASSERT_TRUE(eventually([&] { return ch->last_is_closed(); }));
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "\r\xc3\xa9z\r\n");
}

TEST_F(LocalShellTest, AShellThatExitsAtOnceLeavesNoEntry) {
  const auto script = dir_.path() / "quick";
  std::ofstream(script) << "#!/bin/sh\necho bye\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  setenv("SHELL", script.c_str(), 1);
  auto ch = std::make_shared<TestChannel>();
  auto reply = ok("local_open", R"({"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"})", ch);
  const Uuid id = session_id(reply);
  ASSERT_TRUE(eventually([&] { return ch->last_is_closed(); }));
  EXPECT_NE(ch->output().find("bye"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !local_->contains(id); }));
}

TEST_F(LocalShellTest, OpenFailures) {
  // An unknown id: other letter case, empty, not listed.
  for (const std::string bad : {"UNIX:/bin/sh", "", "unix:/no/such/shell"}) {
    auto ch = std::make_shared<TestChannel>();
    auto [good, reply] = call("local_open",
                              R"({"shellId":")" + bad + R"(","cols":80,"rows":24,"onEvent":"__CHANNEL__:1"})", ch);
    EXPECT_FALSE(good);
    EXPECT_EQ(reply, R"({"parts":[{"code":"shell.unknown","params":{"shell":")" + bad + R"("}}]})");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ch->frame_count(), 0u);
  }
  EXPECT_EQ(local_->size(), 0u);

  // A program that cannot start: its display name and the system's text, and nothing on the events.
  auto [tx, rx] = rt::unbounded<session::SessionEvent>();
  model::LocalShell missing{"unix:/no/prog", "prog", model::ShellKind::Unix, "/no/such/prog", {}};
  auto opened = local::spawn_local_shell(missing, std::nullopt, 80, 24, std::move(tx), nullptr);
  ASSERT_FALSE(opened.has_value());
  auto parts = error_parts(opened.error());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(json::serialize(parts[0]), R"({"code":"shell.spawn","params":{"shell":"prog"}})");
  EXPECT_EQ(json::serialize(parts[1]), R"({"text":"No such file or directory"})");
  EXPECT_FALSE(rx.recv_blocking().has_value());
}

TEST_F(LocalShellTest, TheListingCommandAnswersIdsNamesAndKinds) {
  const std::string reply = ok("local_shells", "{}");
  EXPECT_TRUE(reply.starts_with(R"([{"id":"unix:/bin/sh","name":"sh","kind":"unix"})")) << reply;
  EXPECT_EQ(reply.find("program"), std::string::npos);
}

TEST_F(LocalShellTest, CloseEndsAShellThatTrapsHangUpAndItsJob) {
  auto ch = std::make_shared<TestChannel>();
  const Uuid id = open(ch, "unix:/bin/bash");
  int shell_pid = -1;
  ASSERT_TRUE(local_->with<local::LocalSession>(id, [&](local::LocalSession& s) { shell_pid = s.pid(); }));
  // The shell and its job ignore SIGHUP: only the kill after the grace ends them.
  type(id, "trap '' HUP; sleep 1000 & echo J=$!\n");
  const int job = std::stoi(await(ch, "J=([0-9]+)"));
  const auto start = std::chrono::steady_clock::now();
  ok("local_close", R"({"sessionId":")" + id.to_string() + R"("})");
  ASSERT_TRUE(eventually([&] { return ch->last_is_closed(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_THAT(ch->closed(), ::testing::ElementsAre("[]"));
  EXPECT_TRUE(eventually([&] { return process_gone(shell_pid) && process_gone(job); }, 5s));
  // Reaped by the wait thread (a moment after it died): no zombie of ours stays.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(shell_pid)); }, 5s));
}

TEST_F(LocalShellTest, AShellThatLeavesAJobOnTheTerminalStillCloses) {
  auto ch = std::make_shared<TestChannel>();
  const Uuid id = open(ch, "unix:/bin/sh");
  type(id, "sleep 1000 & echo J=$!; exit\n");
  const int job = std::stoi(await(ch, "J=([0-9]+)"));
  ASSERT_TRUE(eventually([&] { return ch->last_is_closed(); }, 5s));
  EXPECT_TRUE(eventually([&] { return !local_->contains(id); }));
  // Releasing the ended session ends what was left on its terminal.
  EXPECT_TRUE(eventually([&] { return process_gone(job); }, 5s));
}

TEST_F(LocalShellTest, AFloodWaitsForTheWindowThenArrivesWholeInOrder) {
  auto ch = std::make_shared<TestChannel>(true);
  const Uuid id = open(ch);
  type(id, "stty -echo; seq 1 1000000; echo E''ND\n");
  // A generous deadline: on a loaded machine the sanitized reader fills the window slowly.
  // Polled by its count: copying megabytes of output under the channel's lock on every poll would hold the
  // session's delivery up while its reader goes on.
  ASSERT_TRUE(eventually([&] { return ch->output_size() >= session::kOutputWindow; }, 60s));
  std::this_thread::sleep_for(300ms);
  const std::size_t held = ch->output_size();
  // The window, plus what was on its way to the channel when the reader paused.
  EXPECT_LT(held, session::kOutputWindow + 256 * 1024);
  // Acknowledged as it comes, and looked for in the output's end only, for the same reason.
  EXPECT_TRUE(eventually(
      [&] {
        ch->ack_all();
        return ch->output_tail_has("END");
      },
      90s));
  const std::string out = ch->output();
  ASSERT_NE(out.find("END"), std::string::npos);
  // Every number once, in order.
  std::size_t pos = out.find("\n1\r\n");
  ASSERT_NE(pos, std::string::npos);
  ++pos;
  for (int n = 1; n <= 1000000; ++n) {
    const std::string want = std::to_string(n) + "\r\n";
    ASSERT_EQ(out.compare(pos, want.size(), want), 0) << "at " << n;
    pos += want.size();
  }
  ok("local_close", R"({"sessionId":")" + id.to_string() + R"("})");
  ch->ack_all();
  EXPECT_TRUE(eventually([&] { return ch->last_is_closed(); }));
}

}  // namespace
