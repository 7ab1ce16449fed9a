// The guard's search for the web view's helpers, on real processes: a copy of sleep named like WebKit's.
#include "app/helper_guard.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/model/uuid.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts argv[0] with this process's environment plus the extra entries and returns its pid, or -1
// when the start fails. The caller has to kill and reap the child.
pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> args;
  // The pointers refer into the strings of argv and env. Both stay unchanged until the spawn,
  // which is why the extra entries are added to env before its pointers are taken.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) == 0 ? pid : -1;
}

// The children of `parent`, from each process's stat line ("pid (comm) state ppid ...").
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    // The command name may itself hold blanks and brackets, so the last bracket is the one that
    // ends it. In "12 (a) b) S 34" the parent starts four characters after it, past a blank, the
    // state letter and a blank.
    const auto close = line.rfind(')');
    // A process that ended since the listing leaves an empty line and is passed over.
    if (close == std::string::npos || close + 4 > line.size()) continue;
    if (std::stol(line.substr(close + 4)) == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

TEST(HelperGuard, FindsTheMarkedWebKitProcessesOfThisProgramOnly) {
  hal::testing::TempDir dir;
  const fs::path fake = dir.path() / "WebKitFakeProc";
  fs::copy_file("/bin/sleep", fake);
  // A random mark keeps helpers of another test run on the same machine out of the result.
  const std::string mark = std::string(hal::app::kHelperMarkName) + "=test-" + hal::Uuid::random().to_string();
  const std::string other_mark = std::string(hal::app::kHelperMarkName) + "=test-" + hal::Uuid::random().to_string();

  const pid_t ours = spawn_with({fake.string(), "60"}, {mark});
  // A program started for the user inherits the mark: its own WebKit children are its, not ours.
  const pid_t program = spawn_with({"/bin/sh", "-c", "'" + fake.string() + "' 60 & wait"}, {mark});
  // These three each miss one condition that ours meets: no mark, the mark of another start, and a
  // name that is not WebKit's.
  const pid_t unmarked = spawn_with({fake.string(), "60"}, {});
  const pid_t other_start = spawn_with({fake.string(), "60"}, {other_mark});
  const pid_t other_name = spawn_with({"/bin/sleep", "60"}, {mark});
  const std::vector<pid_t> started = {ours, program, unmarked, other_start, other_name};
  // Also protects the clean-up below: kill with pid -1 would signal every process this user may
  // signal.
  for (const pid_t pid : started) ASSERT_GT(pid, 0);
  // The shell starts its child some time after the spawn returns. Without the wait the search
  // could run too early and pass without having met the nested process.
  ASSERT_TRUE(hal::testing::eventually([&] { return !children_of(program).empty(); }));

  EXPECT_EQ(hal::app::marked_helpers(mark), std::vector<pid_t>{ours});

  // Done before the shell is killed, because its children then get another parent and could no
  // longer be found through it.
  for (const pid_t child : children_of(program)) ::kill(child, SIGKILL);
  for (const pid_t pid : started) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
