// MB/s of a flood into the peer end of a socat pty pair at its highest named rate (b4000000 on both ends; a pty
// does not pace), read through a serial session into its event consumer, against a raw poll + 4096-byte read
// loop on a pair in the same run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/serial/session.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr std::size_t kBytes = std::size_t{64} << 20;

struct Pair {
  pid_t pid = -1;
  fs::path ours, peer;
  explicit Pair(const fs::path& dir) : ours(dir / "ours"), peer(dir / "peer") {
    // The links of an earlier pair (socat killed cannot remove them) would pass for this one's.
    fs::remove(ours);
    fs::remove(peer);
    const std::string a = "pty,raw,echo=0,b4000000,link=" + ours.string();
    const std::string b = "pty,raw,echo=0,b4000000,link=" + peer.string();
    const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
    posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ);
    for (int i = 0; i < 500 && !(fs::exists(ours) && fs::exists(peer)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Pair() {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
};

// Writes kBytes into the peer end on a thread of its own.
std::thread flood(const fs::path& peer) {
  return std::thread([peer] {
    const int fd = ::open(peer.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    const std::string chunk(65536, 'z');
    std::size_t done = 0;
    while (done < kBytes) {
      const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), kBytes - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::close(fd);
  });
}

double mbps(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

double raw(const fs::path& dir) {
  Pair pair(dir);
  const int fd = ::open(pair.ours.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  auto writer = flood(pair.peer);
  char buf[4096];
  std::size_t got = 0;
  const auto t0 = Clock::now();
  while (got < kBytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  const auto d = Clock::now() - t0;
  writer.join();
  ::close(fd);
  return mbps(got, d);
}

double session(const fs::path& dir) {
  Pair pair(dir);
  auto [tx, rx] = hal::rt::unbounded<hal::session::SessionEvent>();
  auto s = hal::serial::open_serial_port(pair.ours.string(), {4000000, 8, {}, 1, {}}, std::move(tx), nullptr);
  if (!s) return 0;
  auto writer = flood(pair.peer);
  std::size_t got = 0;
  const auto t0 = Clock::now();
  while (got < kBytes) {
    auto e = rx.recv_blocking();
    if (!e) break;
    if (auto* out = std::get_if<hal::session::Output>(&e->value)) got += out->bytes.size();
  }
  const auto d = Clock::now() - t0;
  writer.join();
  return mbps(got, d);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("halcyra-bench-serial-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Three rounds in turn, the best of each: on a shared machine one run alone says little.
  double r = 0, s = 0;
  for (int round = 0; round < 3; ++round) {
    r = std::max(r, raw(dir));
    s = std::max(s, session(dir));
  }
  std::printf("raw poll+read %7.1f MB/s, serial session %7.1f MB/s (%.2fx; goal 0.9x)\n", r, s, s / r);
  fs::remove_all(dir);
  return 0;
}
