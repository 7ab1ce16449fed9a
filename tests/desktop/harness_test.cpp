// The window tests' harness: the programs a test starts never outlive it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "webdriver.hpp"

namespace {

// A descriptor that becomes readable when the process ends (-1 when it has already gone).
int watch_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool ends_within(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A test killed by CTest's time-out, or ended by a sanitizer's report, runs no destructor: what it started goes
// anyway, and so do the processes those started (the driver's program, WebKit's processes).
TEST(HarnessChildren, EndWithATestThatEndsWithoutItsDestructors) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The stand-in for a test: starts a program that starts one of its own, and passes on who they are once
    // the start has returned.
    ::close(report[0]);
    int inner[2];
    if (::pipe2(inner, O_CLOEXEC) != 0) ::_exit(1);
    auto child = hal::testing::Child::spawn({"sh", "-c", "sleep 600 & echo $$ $! >&9; wait"}, {}, inner[1], 9);
    if (!child) ::_exit(1);
    ::close(inner[1]);
    char pids[64];
    const ssize_t n = ::read(inner[0], pids, sizeof pids);
    if (n <= 0 || ::write(report[1], pids, static_cast<std::size_t>(n)) != n) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string line;
  char buf[64];
  pollfd p{report[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int program = 0;
  int grandchild = 0;
  const bool started = std::sscanf(line.c_str(), "%d %d", &program, &grandchild) == 2;
  const int program_end = started ? watch_process(program) : -1;
  const int grandchild_end = started ? watch_process(grandchild) : -1;

  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  ASSERT_TRUE(started) << "the stand-in said: " << line;
  ASSERT_GE(program_end, 0);
  ASSERT_GE(grandchild_end, 0);
  const bool program_ended = ends_within(program_end, 20000);
  const bool grandchild_ended = ends_within(grandchild_end, 20000);
  if (!program_ended || !grandchild_ended) ::kill(-program, SIGKILL);
  ::close(program_end);
  ::close(grandchild_end);
  EXPECT_TRUE(program_ended);
  EXPECT_TRUE(grandchild_ended);
}

}  // namespace
