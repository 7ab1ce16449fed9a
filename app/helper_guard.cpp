#include "app/helper_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime/unique_fd.hpp"

namespace hal::app {
namespace {

constexpr auto kGrace = std::chrono::seconds(2);

std::string read_proc(pid_t pid, const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd.valid()) return out;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// The parent's process id from /proc/<pid>/stat ("pid (comm) state ppid ..."), or -1.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_proc(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

bool holds_entry(const std::string& environment, std::string_view mark) {
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (std::string_view(environment).substr(start, end - start) == mark) return true;
    start = end + 1;
  }
  return false;
}

// Gives the helpers the grace time to end on their own, then ends the rest. A pidfd names the process itself,
// so a number taken over by a new process meanwhile is never signalled.
void end_helpers(const std::string& mark) {
  // A helper that forks while it is being ended is caught by the next look.
  for (int look = 0; look < 3; ++look) {
    std::vector<UniqueFd> alive;
    for (const pid_t pid : marked_helpers(mark)) {
      UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (fd.valid()) alive.push_back(std::move(fd));
    }
    if (alive.empty()) return;
    if (look == 0) {
      const auto deadline = std::chrono::steady_clock::now() + kGrace;
      for (;;) {
        std::vector<pollfd> fds;
        for (const UniqueFd& fd : alive) fds.push_back({fd.get(), POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        std::vector<UniqueFd> still;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if ((fds[i].revents & POLLIN) == 0) still.push_back(std::move(alive[i]));
        }
        alive = std::move(still);
        if (alive.empty()) break;
      }
    }
    for (const UniqueFd& fd : alive) (void)::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  }
}

[[noreturn]] void guard_main(int watch, const std::string& mark) {
  (void)::prctl(PR_SET_NAME, "halcyra-guard", 0, 0, 0);
  // Signals meant for the program's group (a terminal's Ctrl-C, a hang-up) end the program; the guard stays
  // to end what the program leaves behind.
  for (const int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE}) (void)::signal(sig, SIG_IGN);
  // Nothing of the program's is kept open: not its terminal or pipes (a reader of its output sees the end with
  // the program's), not its files; only the pipe whose other end the program holds.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) (void)::dup2(null, fd);
  (void)::dup2(watch, 3);
  (void)::syscall(SYS_close_range, 4U, ~0U, 0U);
  (void)::chdir("/");
  char byte = 0;
  while (::read(3, &byte, 1) < 0 && errno == EINTR) {
  }
  end_helpers(mark);
  ::_exit(0);
}

}  // namespace

std::vector<pid_t> marked_helpers(std::string_view mark) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    if (!read_proc(static_cast<pid_t>(pid), "comm").starts_with("WebKit")) continue;
    if (!holds_entry(read_proc(static_cast<pid_t>(pid), "environ"), mark)) continue;
    // A program started for the user inherits the mark too; the web view's helpers of such a program (a
    // browser that uses WebKit) are its children, not ours. This process itself never shows the mark: it was
    // set after its start, and /proc shows the environment a process started with.
    const pid_t parent = parent_of(static_cast<pid_t>(pid));
    if (parent > 0 && holds_entry(read_proc(parent, "environ"), mark)) continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

void start_helper_guard() {
  std::array<unsigned char, 16> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return;
  std::string value = std::to_string(::getpid()) + "-";
  for (const unsigned char b : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    value += hex;
  }
  if (::setenv(std::string(kHelperMarkName).c_str(), value.c_str(), 1) != 0) return;
  const std::string mark = std::string(kHelperMarkName) + "=" + value;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t guard = ::fork();
  if (guard == 0) {
    ::close(fds[1]);
    guard_main(fds[0], mark);
  }
  ::close(fds[0]);
  // The write end stays open, unused, until the process ends: then the guard's read returns.
  if (guard < 0) ::close(fds[1]);
}

}  // namespace hal::app
