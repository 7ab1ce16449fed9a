// End to end: the application on its data folder. One program per folder (a second start shows the first
// window and writes nothing), starts that cannot go on say why in a window, everything made in the folder is
// private, and the web view's helpers end with the program however it ends.

#include "fixture.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "x_close.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using hal::testing::eventually;

// A program started by the test itself, its standard output and error going to a file.
class Started {
 public:
  explicit Started(const hal::testing::Desktop& desktop) : output_(log_.path() / "output") {
    const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto child = desktop.start_program(HALCYRA_APP, fd);
    ::close(fd);
    if (child) child_ = std::make_unique<hal::testing::Child>(std::move(*child));
    error_ = child ? std::string() : child.error();
  }
  [[nodiscard]] bool started() const { return child_ != nullptr; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Waits for the end (a process start under the sanitizers on a loaded machine is slow); its wait status.
  std::optional<int> ended(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (!status_ && child_) {
      int status = 0;
      if (eventually([&] { return ::waitpid(child_->pid(), &status, WNOHANG) == child_->pid(); }, timeout)) {
        status_ = status;
      }
    }
    return status_;
  }
  [[nodiscard]] std::string output() const { return hal::testing::read_file(output_); }

 private:
  hal::testing::TempDir log_{"halcyra-output"};
  fs::path output_;
  std::unique_ptr<hal::testing::Child> child_;
  std::string error_;
  std::optional<int> status_;
};

// Runs an X client of the test on the test's display; its output, or none when it failed.
std::optional<std::string> x_client(const hal::testing::Desktop& desktop, const std::string& command) {
  const std::string full = "DISPLAY=" + desktop.display() + " " + command + " 2>/dev/null";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  return ::pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// Waits for the program's box (a dialog with the application's title) and closes it, until the program ends;
// false when no such window came or the program did not end.
bool dismiss_box(const hal::testing::Desktop& desktop, Started& program) {
  // Until the start fails the main window is shown too, with the same title: the box is the dialog among them.
  std::optional<unsigned long> box;
  eventually(
      [&] {
        const auto found = x_client(
            desktop, "xdotool search --onlyvisible --pid " + std::to_string(program.pid()) + " --name '^Halcyra$'");
        std::istringstream ids(found.value_or(""));
        for (std::string id; std::getline(ids, id);) {
          const auto type = x_client(desktop, "xprop -id " + id + " _NET_WM_WINDOW_TYPE");
          if (type && type->find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos) box = std::stoul(id);
        }
        return box.has_value() || program.ended(std::chrono::seconds(0)).has_value();
      },
      std::chrono::seconds(60));
  if (!box) return false;
  for (int ask = 0; ask < 12; ++ask) {
    if (!hal::testing::ask_to_close(desktop.display(), *box)) return false;
    if (program.ended(std::chrono::seconds(5))) return true;
  }
  return false;
}

// Every name under the folder, with each file's bytes, leaving out the web view's own folder.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), dir);
    if (*relative.begin() == "webview") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    state[relative.string()] = it->is_regular_file() ? hal::testing::read_file(it->path()) : std::string("<other>");
  }
  return state;
}

class DataFolderWindow : public hal::testing::WindowTest {
 protected:
  DataFolderWindow() : WindowTest(HALCYRA_APP) {}

  // Saves folders named `prefix` 1..n through the page; the names the tree then holds.
  json save_folders(const std::string& prefix, int n) {
    return run(
        "const names = [];\n"
        "for (let i = 1; i <= " +
        std::to_string(n) +
        "; i++) {\n"
        "  const id = crypto.randomUUID();\n"
        "  await ipc.invoke('tree_save_folder', {folder: {id, parentId: null, name: '" +
        prefix +
        "' + i}});\n"
        "}\n"
        "return (await ipc.invoke('tree_list', {})).folders.map((f) => f.name).sort();");
  }
};

TEST_F(DataFolderWindow, ASecondStartShowsTheRunningWindowAndWritesNothing) {
  open();
  ASSERT_EQ(save_folders("first ", 5).size(), 5u);
  const auto before = folder_state(desktop->app_dir());
  ASSERT_TRUE(before.contains("connections.json"));

  Started second(*desktop);
  ASSERT_TRUE(second.started()) << second.error();
  const auto status = second.ended();
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << ": " << second.output();
  EXPECT_EQ(second.output().find("in use"), std::string::npos) << second.output();
  EXPECT_EQ(folder_state(desktop->app_dir()), before);

  // The first window goes on, and keeps every change it acknowledged.
  const json names = save_folders("later ", 5);
  EXPECT_EQ(names.size(), 10u) << names.dump();
  const std::string file = hal::testing::read_file(desktop->app_dir() / "connections.json");
  for (const auto& name : names) EXPECT_NE(file.find(name.get<std::string>()), std::string::npos) << name;
}

// The folder's lock is held by a program that does not answer (the test itself): the start says so on its
// error stream and in a box, writes nothing, and ends with a failure status.
TEST(DataFolder, AFolderHeldByAProgramThatDoesNotAnswerIsSaidSo) {
  auto desktop = hal::testing::Desktop::start();
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  const fs::path dir = (*desktop)->app_dir();
  fs::create_directories(dir);
  const int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const auto before = folder_state(dir);

  Started start(**desktop);
  ASSERT_TRUE(start.started()) << start.error();
  EXPECT_TRUE(dismiss_box(**desktop, start)) << start.output();
  const auto status = start.ended();
  ::close(lock);
  ASSERT_TRUE(status.has_value()) << "the start did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(
      start.output().find("The data folder " + dir.string() + " is in use by another Halcyra, which did not answer"),
      std::string::npos)
      << start.output();
  EXPECT_EQ(folder_state(dir), before);
}

// A store file that exists but does not parse stops the start: its code and path on the error stream and in a
// box until the user has read it, the file untouched.
TEST(DataFolder, ADamagedStoreIsShownInABoxAndLeftAsItIs) {
  auto desktop = hal::testing::Desktop::start();
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  const fs::path dir = (*desktop)->app_dir();
  fs::create_directories(dir);
  const std::string damaged = "{\"folders\": [";
  { std::ofstream(dir / "connections.json") << damaged; }

  Started start(**desktop);
  ASSERT_TRUE(start.started()) << start.error();
  EXPECT_TRUE(dismiss_box(**desktop, start)) << start.output();
  const auto status = start.ended();
  ASSERT_TRUE(status.has_value()) << "the start did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string output = start.output();
  EXPECT_NE(output.find("file.parse path=" + (dir / "connections.json").string()), std::string::npos) << output;
  EXPECT_NE(output.find("move it out of the data folder, or put a good copy from a backup in its place"),
            std::string::npos)
      << output;
  EXPECT_EQ(hal::testing::read_file(dir / "connections.json"), damaged);
}

// What the program and its web view make in the data folder is the user's alone; a folder that an earlier
// version left open to others is closed.
TEST_F(DataFolderWindow, EverythingMadeInTheDataFolderIsPrivate) {
  fs::create_directories(desktop->app_dir());
  fs::permissions(desktop->app_dir(), fs::perms(0755));
  open();
  ASSERT_EQ(save_folders("private ", 1).size(), 1u);
  run("await ipc.invoke('vault_create', {password: 'vault password 1', remember: false}); return 1;");
  const fs::path dir = desktop->app_dir();
  // The web view writes its folders as the page uses them.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "webview" / "data") || fs::exists(dir / "webview" / "cache"); }))
      << "no web view data";
  std::vector<std::string> open_to_others;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    if ((info.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
      open_to_others.push_back(fs::relative(it->path(), dir).string() + " " + mode);
    }
  }
  EXPECT_TRUE(open_to_others.empty()) << testing::PrintToString(open_to_others);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0700));
  EXPECT_TRUE(fs::exists(dir / "vault.bin"));
}

// Stopped helpers cannot see their connection close: after a SIGKILL of the program only its guard ends them.
TEST_F(DataFolderWindow, WebViewHelpersEndWithTheProgramAfterSigkill) {
  open();
  ASSERT_EQ(save_folders("helpers ", 1).size(), 1u);
  const pid_t program = desktop->app_pid();
  ASSERT_GT(program, 0);
  const std::vector<pid_t> helpers = hal::testing::children_named(program, "WebKit");
  ASSERT_FALSE(helpers.empty());
  for (const pid_t helper : helpers) ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  // Gone, or a zombie that nobody reaps here: either way it has ended.
  const auto ended = [](pid_t pid) {
    const std::string stat = hal::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  for (const pid_t helper : helpers) EXPECT_TRUE(eventually([&] { return ended(helper); })) << "helper " << helper;
}

}  // namespace
