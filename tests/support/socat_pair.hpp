#pragma once
// A serial line for tests: a socat pty pair under a folder of the test's, where `ours()` is the end a session
// opens and the test plays the device on the other end. Killing socat hangs the line up; restart() brings a new
// pair up under the same names. Also the small process helpers the serial tests use.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/eventually.hpp"

namespace hal::testing {

// Starts a program (found on PATH) with this process's environment and its error output discarded; its pid, or
// -1 when it could not start.
inline pid_t start_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

class SocatPair {
 public:
  explicit SocatPair(const std::filesystem::path& dir) : ours_(dir / "ours"), peer_(dir / "peer") { restart(); }
  ~SocatPair() {
    if (fd_ >= 0) ::close(fd_);
    kill_and_reap(pid_);
  }
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;

  void restart() {
    kill_and_reap(pid_);
    std::filesystem::remove(ours_);
    std::filesystem::remove(peer_);
    pid_ = start_quiet({"socat", "pty,raw,echo=0,link=" + ours_.string(), "pty,raw,echo=0,link=" + peer_.string()});
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(ours_) && std::filesystem::exists(peer_); }));
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(peer_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  void kill() {
    kill_and_reap(pid_);
    pid_ = -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string ours() const { return ours_.string(); }
  void send(std::string_view bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else if (errno != EINTR && errno != EAGAIN) return;
    }
  }
  // Reads until `size` bytes arrived or the deadline passed.
  [[nodiscard]] std::string receive(std::size_t size,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buf[4096];
    while (got.size() < size && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
    }
    return got;
  }

 private:
  std::filesystem::path ours_, peer_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace hal::testing
