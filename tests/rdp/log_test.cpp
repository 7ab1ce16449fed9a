// FreeRDP's log in an environment that asks for everything (WLOG_LEVEL=TRACE, HALCYRA_LOG=debug): an NLA open
// logs no password and no FreeRDP line below WARN, and HOME stays empty. FreeRDP reads its log settings once
// per process, so the open runs in a child process of this test program, whose output the test reads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "core/log/log.hpp"
#include "tests/rdp/harness.hpp"

namespace {

using namespace hal;
using namespace std::chrono_literals;
using hal::rdp::test::Channel;
using hal::rdp::test::eventually;

constexpr const char* kChildPort = "HALCYRA_TEST_RDP_LOG_PORT";
const std::string kLogId = "6f1c2a10-0000-4000-8000-000000000061";

// The child's part: runs only when the parent gave it the server's port.
class RdpLogChild : public rdp::test::CommandsFixture {};

TEST_F(RdpLogChild, OpenInALoudEnvironment) {
  const char* port = std::getenv(kChildPort);
  if (port == nullptr) GTEST_SKIP() << "run by RdpLog.NoSecretAndNoDebugLinesOfFreerdp";
  ASSERT_TRUE(log::install_subscriber().has_value());
  save(kLogId, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)));
  auto ch = std::make_shared<Channel>();
  auto [good, reply] = open(kLogId, ch);
  ASSERT_TRUE(good) << reply;
  const Uuid id = session_id(reply);
  ASSERT_TRUE(eventually([&] { return ch->has_frame(); }));
  // Text on shadow is skipped with a debug line: the debug level is on.
  ok("rdp_input", R"({"sessionId":")" + id.to_string() + R"(","inputs":[{"type":"text","text":"x"}]})");
  close(id);
  ASSERT_TRUE(eventually([&] { return ch->closed(); }));
}

TEST(RdpLog, NoSecretAndNoDebugLinesOfFreerdp) {
  hal::testing::TempDir dir("halcyra-rdp-log");
  rdp::test::Display display(dir.path(), 1280, 800);
  rdp::test::Shadow shadow(dir.path() / "shadow", display);
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  const auto out = dir.path() / "child.log";
  int status = -1;
  {
    rdp::test::Process child(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=RdpLogChild.OpenInALoudEnvironment"},
        {std::string(kChildPort) + "=" + std::to_string(shadow.port()), "WLOG_LEVEL=TRACE", "WLOG_APPENDER=CONSOLE",
         "HALCYRA_LOG=debug", "NO_COLOR=1", "HOME=" + home.string()},
        out);
    status = child.wait(90s);
  }
  std::ifstream in(out);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  ASSERT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log;

  EXPECT_EQ(log.find(rdp::test::kPassword), std::string::npos) << log;
  std::istringstream lines(log);
  bool debug_seen = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" DEBUG ") != std::string::npos) debug_seen = true;
    // FreeRDP's lines reach our log only as warnings and errors, and never its own console.
    if (line.find(" freerdp: ") != std::string::npos) {
      EXPECT_TRUE(line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) << line;
    }
    for (const char* level : {"[TRACE]", "[DEBUG]", "[INFO]"}) EXPECT_EQ(line.find(level), std::string::npos) << line;
  }
  EXPECT_TRUE(debug_seen) << log;
  EXPECT_TRUE(std::filesystem::is_empty(home)) << rdp::test::run("find " + home.string());
}

}  // namespace
