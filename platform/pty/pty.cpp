/*
 * Starts a program on a new pty and reports any failure up to and including exec as an error
 * value. spawn opens the pty pair and a report pipe, forks, then blocks reading the pipe: end of
 * file means exec succeeded, while an int is the errno the child sent. Only after that does it
 * open the pidfd and make the master non-blocking, so a failure in those steps must also kill and
 * reap a program already running.
 */
#include "platform/pty/pty.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace hal::pty {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// In the child only: async-signal-safe calls up to execve; on failure the errno goes through the pipe.
[[noreturn]] void fail_in_child(int report) {
  int e = errno;
  ssize_t n = ::write(report, &e, sizeof e);
  (void)n;
  ::_exit(127);
}

[[noreturn]] void child_main(int slave, int report, const char* program, char* const* argv, char* const* envp,
                             const char* dir, int mask) {
  auto fail = [report] { fail_in_child(report); };
  // The order matters: TIOCSCTTY works only for a session leader that has no controlling terminal
  // yet, which is what setsid makes of the child.
  if (::setsid() < 0) fail();
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail();
  // The copies dup2 makes do not carry the close-on-exec flag that spawn put on the slave, so they
  // stay open across execve.
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) fail();
  }
  if (slave > 2) ::close(slave);
  // Every other descriptor closes at exec; the report pipe is already close-on-exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    // Older kernels: fall back to closing what is not the report pipe.
  }
  // Ignored signals stay ignored across exec, so each is put back to its default. SIGKILL and
  // SIGSTOP refuse the change, hence the dropped result.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (mask >= 0) ::umask(static_cast<mode_t>(mask));
  if (dir != nullptr && ::chdir(dir) < 0) fail();
  ::execve(program, argv, envp);
  fail_in_child(report);
}

}  // namespace

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::vector<std::string> out;
  // The "=" is part of the comparison: setting TERM drops "TERM=xterm" but keeps "TERMINFO=/x".
  const std::string prefix = std::string(name) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    out.emplace_back(*e);
  }
  out.push_back(prefix + std::string(value));
  return out;
}

std::expected<Child, SpawnError> spawn(const Command& command, Size size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  int master_fd = -1, slave_fd = -1;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws) < 0) {
    return std::unexpected(SpawnError{SpawnError::Stage::pty, last_error()});
  }
  UniqueFd master(master_fd), slave(slave_fd);
  if (::fcntl(master.get(), F_SETFD, FD_CLOEXEC) < 0 || ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC) < 0) {
    return std::unexpected(SpawnError{SpawnError::Stage::pty, last_error()});
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) return std::unexpected(SpawnError{SpawnError::Stage::spawn, last_error()});
  UniqueFd report_r(pipe_fds[0]), report_w(pipe_fds[1]);

  // Built before fork: the child allocates nothing.
  std::vector<char*> argv;
  // These pointers borrow the strings in command, and execve needs the closing null pointer to
  // find the end of each array.
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string dir = command.dir ? command.dir->string() : std::string();
  const int mask = command.umask ? static_cast<int>(*command.umask) : -1;

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SpawnError{SpawnError::Stage::spawn, last_error()});
  if (pid == 0) {
    child_main(slave.get(), report_w.get(), command.program.c_str(), argv.data(), envp.data(),
               command.dir ? dir.c_str() : nullptr, mask);
  }
  // The parent's copy of the pipe's write end has to go before the read below, or end of file
  // would never come and a successful exec would hang here.
  slave.reset();
  report_w.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // For a missing program the child writes ENOENT, n is sizeof(int), and the exiting child is
  // reaped here so that no zombie stays behind.
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SpawnError{SpawnError::Stage::spawn, {child_errno, std::system_category()}});
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    // errno is saved first because kill and waitpid may overwrite it. The negative pid signals the
    // whole group, which setsid has already created by now.
    const auto e = last_error();
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SpawnError{SpawnError::Stage::spawn, e});
  }
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    const auto e = last_error();
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SpawnError{SpawnError::Stage::pty, e});
  }
  return Child{std::move(master), pid, std::move(pidfd)};
}

bool resize(int master, Size size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  return ::ioctl(master, TIOCSWINSZ, &ws) == 0;
}

}  // namespace hal::pty
