// Linked into every benchmark: whatever the benchmark started (its display, WebKitWebDriver, the application,
// sshd, RDP servers, and what those started in turn) ends with it, when main returns or exit is called and when
// SIGTERM, SIGINT or SIGHUP stops it (`timeout` sends SIGTERM, a terminal SIGINT).
//
// The benchmark becomes a subreaper, so a process whose parent ended stays its descendant instead of moving to
// init. At the end every descendant gets SIGTERM (Xvfb then removes its display's lock file), and SIGKILL if it
// is still there after two seconds. The signal handler does the same with system calls only (no allocation).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

namespace {

constexpr std::size_t kMaxProcesses = 32768;
constexpr pid_t kMaxPid = 1 << 22;  // the kernel's largest pid_max
pid_t g_pids[kMaxProcesses];
pid_t g_parents[kMaxProcesses];
char g_entries[32768];
char g_stat[512];

// The number after the last ')' and the state in /proc/PID/stat: the parent's pid (0 when unreadable or the
// process has ended and waits to be reaped).
pid_t parent_of(const char* pid_text) {
  char path[64] = "/proc/";
  std::size_t n = 6;
  for (const char* p = pid_text; *p != '\0' && n < sizeof path - 6; ++p) path[n++] = *p;
  for (const char* p = "/stat"; *p != '\0'; ++p) path[n++] = *p;
  path[n] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = ::read(fd, g_stat, sizeof g_stat - 1);
  ::close(fd);
  if (got <= 0) return 0;
  g_stat[got] = '\0';
  const char* close_paren = nullptr;
  for (const char* p = g_stat; *p != '\0'; ++p) {
    if (*p == ')') close_paren = p;
  }
  if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ') return 0;
  if (close_paren[2] == 'Z' || close_paren[2] == 'X') return 0;
  pid_t parent = 0;
  for (const char* p = close_paren + 4; *p >= '0' && *p <= '9'; ++p) parent = parent * 10 + (*p - '0');
  return parent;
}

// Reads every process and its parent; the number read.
std::size_t read_processes() {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t count = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, g_entries, sizeof g_entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      const char* entry = g_entries + at;
      unsigned short length = 0;
      __builtin_memcpy(&length, entry + 16, sizeof length);
      const char* name = entry + 19;
      at += length;
      if (name[0] < '1' || name[0] > '9' || count == kMaxProcesses) continue;
      pid_t pid = 0;
      bool digits = true;
      for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') digits = false;
        else pid = pid * 10 + (*p - '0');
      }
      if (!digits) continue;
      const pid_t parent = parent_of(name);
      if (parent == 0) continue;
      g_pids[count] = pid;
      g_parents[count] = parent;
      ++count;
    }
  }
  ::close(dir);
  return count;
}

// Sends sig to every descendant of this process; whether there was one.
bool signal_descendants(int sig) {
  const std::size_t count = read_processes();
  const pid_t self = ::getpid();
  // The descendants, found level by level: a process whose parent is one of them is one too.
  static unsigned char mine[kMaxPid / 8];
  __builtin_memset(mine, 0, sizeof mine);
  const auto is_mine = [](pid_t pid) { return pid > 0 && pid < kMaxPid && (mine[pid / 8] & (1u << (pid % 8))) != 0; };
  if (self <= 0 || self >= kMaxPid) return false;
  mine[self / 8] = static_cast<unsigned char>(mine[self / 8] | (1u << (self % 8)));
  bool any = false;
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < count; ++i) {
      const pid_t pid = g_pids[i];
      if (pid >= kMaxPid || is_mine(pid) || !is_mine(g_parents[i])) continue;
      mine[pid / 8] = static_cast<unsigned char>(mine[pid / 8] | (1u << (pid % 8)));
      ::kill(pid, sig);
      grew = any = true;
    }
  }
  return any;
}

void end_descendants() {
  const int saved = errno;
  if (signal_descendants(SIGTERM)) {
    // Reap what ended (our own children), then look again.
    for (int i = 0; i < 40; ++i) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (!signal_descendants(0)) break;
      const timespec pause{0, 50'000'000};
      ::nanosleep(&pause, nullptr);
    }
    signal_descendants(SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  errno = saved;
}

void on_signal(int sig) {
  end_descendants();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct EndChildren {
  EndChildren() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    std::atexit(end_descendants);
  }
};

const EndChildren g_end_children;

}  // namespace
