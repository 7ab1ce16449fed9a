/*
 * Runs a shell on a pseudo-terminal and carries its input, output and end between the session
 * object and three threads. Input goes through a queue to the writer thread, output from the
 * master through the gate as events, and the wait thread reaps the shell and then closes the
 * console. All of them hold the same PtyShared, whose two eventfds wake threads that sit in poll.
 * Ending runs in a fixed order: signal, reap, a short pause, console closed, last output drained,
 * closed event.
 */
#include "core/local/session.hpp"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/thread.hpp"
#include "core/runtime/umask.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/session/reader_gate.hpp"
#include "platform/pty/pty.hpp"

namespace hal::local {

// What the session and its threads share.
struct PtyShared {
  UniqueFd master;
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd closed_fd;  // written once when the console closes, never read: stays readable
  UniqueFd kill_fd;    // written by kill(): the wait thread starts the grace period
  std::mutex mu;       // the console's open state, for resize and close
  bool console_closed = false;
  // Set once the shell has been reaped; from then on its pidfd is no longer signalled.
  std::atomic<bool> child_ended{false};
  std::atomic<bool> kill_requested{false};

  void close_console() {
    // resize holds the same mutex, so the console cannot be marked closed in the middle of a
    // resize.
    std::lock_guard lock(mu);
    if (console_closed) return;
    console_closed = true;
    (void)::eventfd_write(closed_fd.get(), 1);
  }
};

namespace {

using session::SessionEvent;
using namespace std::chrono_literals;
constexpr std::size_t kReadSize = 16384;

// Every process whose session is the shell's (the shell's jobs sit in process groups of their own).
void signal_terminal_session(pid_t sid, int sig) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (static_cast<pid_t>(pid) == sid) continue;  // the leader goes through its pidfd
    const pid_t p = static_cast<pid_t>(pid);
    // getsid returns -1 for a process that has gone since the directory was read, so sid must be a
    // real id and not -1.
    if (::getsid(p) == sid) (void)::kill(p, sig);
  }
  ::closedir(proc);
}

// The shell's pid doubles as the session id, which holds as long as the shell leads its session.
// The scan runs even after the shell has been reaped, to reach jobs it left behind.
void signal_shell(PtyShared& pty, int sig) {
  if (!pty.child_ended.load()) (void)::syscall(SYS_pidfd_send_signal, pty.pidfd.get(), sig, nullptr, 0);
  signal_terminal_session(pty.pid, sig);
}

void reader_thread(std::shared_ptr<PtyShared> pty, session::ReaderGate gate) {
  std::vector<char> buf(kReadSize);
  // Reads what is there now: false when the reading ends (end of data, or the queue is gone: `pushed_all`).
  bool queue_open = true;
  // Needs a non-blocking master: EAGAIN is what ends a pass and leads back to poll. With drain_all
  // set, a pause is ignored, so the last output is still sent after the console closes.
  auto read_some = [&](bool drain_all) -> bool {
    for (;;) {
      const ssize_t n = ::read(pty->master.get(), buf.data(), buf.size());
      if (n > 0) {
        if (!gate.send_output(std::string(buf.data(), static_cast<std::size_t>(n)))) {
          queue_open = false;
          return false;
        }
        // Checked after each chunk, so at most one read of 16384 bytes is sent past the start of a
        // pause.
        if (!drain_all && gate.paused()) return true;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return false;  // EIO: every slave descriptor is closed
    }
  };
  for (;;) {
    const bool paused = gate.paused();
    // poll ignores a negative descriptor, so a paused reader leaves output in the pty yet still
    // wakes for the console's close or the gate.
    pollfd fds[3] = {
        {paused ? -1 : pty->master.get(), POLLIN, 0}, {pty->closed_fd.get(), POLLIN, 0}, {gate.fd(), POLLIN, 0}};
    const int r = ::poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) gate.drain();
    if ((fds[1].revents & POLLIN) != 0) {
      // The console is closed: what the pty still holds, then the end.
      (void)read_some(true);
      break;
    }
    if (fds[0].revents != 0 && !read_some(false)) break;
  }
  // If sending output failed, the queue is gone and a closed event would have nowhere to go.
  if (queue_open) (void)gate.send(SessionEvent{session::Closed{}});
}

void writer_thread(std::shared_ptr<PtyShared> pty, rt::Receiver<std::string> chunks) {
  while (auto chunk = chunks.recv_blocking()) {
    std::size_t done = 0;
    while (done < chunk->size()) {
      // The pty may take only part of a chunk: if it takes 60 of 100 bytes, done becomes 60 and
      // the next write offers the other 40.
      const ssize_t n = ::write(pty->master.get(), chunk->data() + done, chunk->size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd fds[2] = {{pty->master.get(), POLLOUT, 0}, {pty->closed_fd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) return;
        continue;
      }
      return;  // a real I/O error: input stops
    }
  }
}

void wait_thread(std::shared_ptr<PtyShared> pty) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Less than a millisecond left rounds down to 0, so poll returns at once and the loop
      // repeats until the deadline has passed.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                              std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{pty->pidfd.get(), POLLIN, 0}, {pty->kill_fd.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (fds[0].revents & POLLIN) != 0) break;
    if (r > 0 && (fds[1].revents & POLLIN) != 0) {
      // Reading resets the eventfd; left readable, it would make every later poll return at once.
      eventfd_t v = 0;
      (void)::eventfd_read(pty->kill_fd.get(), &v);
      if (!deadline) deadline = std::chrono::steady_clock::now() + 1s;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      signal_shell(*pty, SIGKILL);
      deadline = std::chrono::steady_clock::now() + 1s;  // keeps trying until the child is gone
    }
  }
  // After the pidfd has become readable the shell has already ended and this returns promptly; it
  // can block only when the loop ended on a poll error.
  int status = 0;
  while (::waitpid(pty->pid, &status, 0) < 0 && errno == EINTR) {
  }
  pty->child_ended.store(true);
  // Jobs left behind by a shell that was told to end go with it.
  if (pty->kill_requested.load()) signal_terminal_session(pty->pid, SIGKILL);
  // During this pause the reader carries on as usual and respects the flow's pauses; once the
  // console is closed, it drains what is left regardless of them.
  std::this_thread::sleep_for(200ms);
  pty->close_console();
}

Error pty_failure(std::error_code ec) { return UserError("shell.pty").with_source(Error::os(ec)); }

}  // namespace

// The limit comes before the cast because 70000, for example, would wrap to 4464 in 16 bits.
std::uint16_t clamp_dimension(std::uint32_t value) {
  if (value == 0) return 1;
  if (value > 1000) return 1000;
  return static_cast<std::uint16_t>(value);
}

LocalSession::LocalSession(rt::Sender<std::string> writer, std::shared_ptr<PtyShared> pty)
    : writer_(std::move(writer)), pty_(std::move(pty)) {}

LocalSession& LocalSession::operator=(LocalSession&& o) noexcept {
  if (this != &o) {
    // Ends the shell held so far; otherwise it would run on with no session left to end it.
    release();
    writer_ = std::move(o.writer_);
    pty_ = std::move(o.pty_);
  }
  return *this;
}

LocalSession::~LocalSession() { release(); }

void LocalSession::release() {
  // A moved-from session holds no pty_, so it has nothing to end.
  if (!pty_) return;
  kill();
  writer_ = rt::Sender<std::string>();
  pty_.reset();
}

void LocalSession::write(std::string bytes) const {
  if (pty_) (void)writer_.send(std::move(bytes));
}

void LocalSession::resize(std::uint32_t cols, std::uint32_t rows) const {
  if (!pty_) return;
  std::lock_guard lock(pty_->mu);
  if (pty_->console_closed) return;
  (void)pty::resize(pty_->master.get(), pty::Size{clamp_dimension(cols), clamp_dimension(rows)});
}

void LocalSession::kill() const {
  if (!pty_) return;
  // The exchange lets one caller through even when several threads call at once, so SIGHUP is sent
  // and the grace period requested a single time. The flag is set before the signal, so that the
  // wait thread sees it when the shell ends and kills the remaining jobs.
  if (pty_->kill_requested.exchange(true)) return;
  signal_shell(*pty_, SIGHUP);
  (void)::eventfd_write(pty_->kill_fd.get(), 1);
}

int LocalSession::pid() const { return pty_ ? pty_->pid : -1; }

std::expected<LocalSession, Error> spawn_local_shell(const model::LocalShell& shell,
                                                     const std::optional<std::filesystem::path>& start_dir,
                                                     std::uint32_t cols, std::uint32_t rows,
                                                     rt::Sender<session::SessionEvent> events, session::FlowPtr flow) {
  pty::Command command;
  command.program = shell.program;
  // By convention argv[0] is the bare name: /usr/bin/zsh is started as zsh.
  command.argv.push_back(std::filesystem::path(shell.program).filename().string());
  for (const auto& a : shell.args) command.argv.push_back(a);
  command.env = pty::environment_with("TERM", "xterm-256color");
  command.dir = start_dir;
  // The user's shell keeps the umask the program was started with, not the program's private one.
  command.umask = rt::inherited_umask();

  auto pty = std::make_shared<PtyShared>();
  // Both eventfds are made before the shell starts, so a failure here leaves no child to end or
  // reap.
  pty->closed_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  pty->kill_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!pty->closed_fd.valid() || !pty->kill_fd.valid())
    return std::unexpected(pty_failure({errno, std::system_category()}));

  auto child = pty::spawn(command, pty::Size{clamp_dimension(cols), clamp_dimension(rows)});
  if (!child) {
    if (child.error().stage == pty::SpawnError::Stage::pty) return std::unexpected(pty_failure(child.error().error));
    return std::unexpected(pty_error_with_shell(child.error().error, "shell.spawn", shell.name));
  }
  pty->master = std::move(child->master);
  pty->pid = child->pid;
  pty->pidfd = std::move(child->pidfd);

  // A failure from here on ends the child at once and closes the console, so no thread goes on.
  auto abandon = [&pty] {
    // The child must be reaped here, because abandon runs only when the wait thread has not
    // started.
    signal_shell(*pty, SIGKILL);
    int status = 0;
    while (::waitpid(pty->pid, &status, 0) < 0 && errno == EINTR) {
    }
    pty->child_ended.store(true);
    pty->close_console();
  };
  session::ReaderGate gate(std::move(events), std::move(flow));
  if (auto started = rt::spawn_thread(
          "local-pty-read", [pty, g = std::move(gate)]() mutable { reader_thread(std::move(pty), std::move(g)); });
      !started) {
    abandon();
    return std::unexpected(std::move(started.error()));
  }
  auto [tx, rx] = rt::unbounded<std::string>();
  if (auto started = rt::spawn_thread(
          "local-pty-write", [pty, r = std::move(rx)]() mutable { writer_thread(std::move(pty), std::move(r)); });
      !started) {
    abandon();
    return std::unexpected(std::move(started.error()));
  }
  // Started last, so that abandon and the wait thread never wait for the same child.
  if (auto started = rt::spawn_thread("local-pty-wait", [pty]() mutable { wait_thread(std::move(pty)); }); !started) {
    abandon();
    return std::unexpected(std::move(started.error()));
  }
  return LocalSession(std::move(tx), std::move(pty));
}

}  // namespace hal::local
