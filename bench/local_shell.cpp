// MB/s of a flood through a local shell's pty into the session's event consumer, against a minimal reader
// (forkpty, 16384-byte reads) of the same command at the same size, in the same run: base64 lines, and the same
// as one long line.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/local/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBytes = std::size_t{64} << 20;

double mbps(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

std::string command(bool lines) {
  std::string c = "head -c " + std::to_string(kBytes) + " /dev/zero | base64";
  if (!lines) c += " -w 0";
  return c;
}

double minimal(bool lines) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const std::string c = "stty raw -echo 2>/dev/null; " + command(lines);
    ::execl("/bin/sh", "sh", "-c", c.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  char buf[16384];
  std::size_t got = 0;
  const auto t0 = Clock::now();
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const auto d = Clock::now() - t0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return mbps(got, d);
}

double session(bool lines) {
  auto [tx, rx] = hal::rt::unbounded<hal::session::SessionEvent>();
  hal::model::LocalShell sh{"unix:/bin/sh", "sh", hal::model::ShellKind::Unix, "/bin/sh", {}};
  auto s = hal::local::spawn_local_shell(sh, std::nullopt, 80, 24, std::move(tx), nullptr);
  if (!s) return 0;
  s->write("stty raw -echo; " + command(lines) + "; exit\n");
  std::size_t got = 0;
  Clock::time_point t0{};
  bool started = false;
  while (auto e = rx.recv_blocking()) {
    if (auto* out = std::get_if<hal::session::Output>(&e->value)) {
      if (!started) {
        started = true;
        t0 = Clock::now();
      }
      got += out->bytes.size();
    }
    if (e->is_closed()) break;
  }
  return mbps(got, Clock::now() - t0);
}

}  // namespace

int main() {
  // Three rounds in turn, the best of each: on a shared machine one run alone says little.
  for (bool lines : {true, false}) {
    double m = 0, s = 0;
    for (int round = 0; round < 3; ++round) {
      m = std::max(m, minimal(lines));
      s = std::max(s, session(lines));
    }
    std::printf("%-12s minimal reader %7.1f MB/s, session %7.1f MB/s (%.2fx; goal 0.9x)\n",
                lines ? "base64 lines" : "one line", m, s, s / m);
  }
  return 0;
}
