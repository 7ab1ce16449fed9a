#pragma once
// An open SSH terminal session: what the open needs (`SshOpenRequest`), the session's I/O task, which owns the
// shell channel for the session's whole life, and the helpers through which commands and tools reach a
// registered session (queueing input, resizes and the close; the screen text; the working directory).
//
// The I/O task is the only reader of the shell channel's queue and of the request queue. It serves whichever
// of the two is ready (at random when both are), one thing at a time; while a write waits for the peer's window
// the connection's actor keeps reading the server's output into the channel's queue, so a large paste into a
// program that echoes never stalls the connection. On any stop it aborts the tunnels, disconnects the target
// and then the jump hosts from the innermost outwards, and pushes the closed event, after which the pump
// unregisters the session.
//
// Two short cuts spare a keystroke's echo the task's wake-ups, each taken only where it cannot change what the
// task would have done:
// - a write goes from the sender's thread straight to the channel (`ChannelWriter`) while no request sent
//   before it is still queued for the task or in its hands (`SessionInput`), so the channel gets writes and
//   resizes in the order they were sent; the task learns of a failed write as of its own;
// - a small piece of output (`kDirectOutput` bytes at most) goes from the connection's thread to the mirror
//   and then the event queue while the task holds nothing of the channel (its queue empty, nothing joined
//   and held back, the task not stopped) and the tab's window is not full; otherwise it is queued for the task
//   as before (`ChannelTap`). So the mirror and the tab see the output in the order it came, the mirror
//   first, and nothing comes after the task has stopped.
//
// The task gives up its thread after each slice of output (`kOutputSlice` bytes or `kSliceTime`), so that a
// session whose channel always has data leaves room for the pumps and the other sessions; and it reads no more
// of the channel while its output held between it and the page, queued for the pump or not yet acknowledged,
// is `kShellOutputWindow` or more (`session::OutputGate`; the rest of the session's bound is what may lie
// before it, below): the actor then leaves the channel's data in libssh and the server waits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/options.hpp"
#include "core/model/uuid.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/event.hpp"
#include "core/session/flow.hpp"
#include "core/session/registry.hpp"
#include "core/ssh/connection.hpp"
#include "core/ssh/hop.hpp"
#include "core/ssh/screen_mirror.hpp"
#include "core/ssh_session/handles.hpp"
#include "core/tunnel/tunnels.hpp"

namespace hal::ssh {

// What `SshSession::open` connects.
struct SshOpenRequest {
  std::string host;
  std::string username;
  std::vector<SshHop> jumps;  // outermost first; empty for a direct connection
  std::vector<model::Tunnel> tunnels;
  SshCredential credential;
  std::uint32_t cols = 80;  // sent to the server as given; the mirror gets the clamped size
  std::uint32_t rows = 24;
  std::uint16_t port = 22;
  // The output flow of the tab's channel: the I/O task reads no more of the shell channel while the window
  // holds too much of the session's output unconsumed (none: it never waits).
  session::FlowPtr flow = nullptr;
  // Where the session's I/O task runs (the runtime's session pool); none: where the open runs.
  std::optional<rt::Executor> io_executor = std::nullopt;
};

using tunnel::TunnelTask;

// A piece of output at most this large may skip the I/O task (see above).
inline constexpr std::size_t kDirectOutput = 4096;
// How much output the I/O task serves, or for how long, before it lets the other tasks on its thread run.
inline constexpr std::size_t kOutputSlice = 256 * 1024;
inline constexpr std::chrono::microseconds kSliceTime{2000};

// The session's output bound (`session::kOutputWindow`) counts all that was read from the server and not yet
// acknowledged by the page, also what lies before the gate: in libssh (at most one receive window), in the
// shell channel's queue (`kShellBacklog`; once half of it is taken the queue takes all that libssh holds, so it
// may hold half of itself and a window) and in the rest of a batch that the task took from the queue and cuts
// into messages (`kShellCutRest`). The gate lets the pump and the page hold what is left (`kShellOutputWindow`).
inline constexpr std::size_t kShellBacklog = 512 * 1024;
inline constexpr std::size_t kShellCutRest = 256 * 1024;
inline constexpr std::uint64_t kShellBeforeGate = 2 * kLibsshWindow + kShellBacklog / 2 + kShellCutRest;
inline constexpr std::uint64_t kShellOutputWindow = session::kOutputWindow - kShellBeforeGate;

// The way in of one session's requests, shared by the session's handles and its I/O task (see above).
class SessionInput {
 public:
  // Queues the request for the I/O task, or writes straight to the channel; false once the task has ended (the
  // request is dropped). A write that finds the connection ended is dropped (the task stops with its loss).
  bool send(const rt::Sender<ssh_session::SshRequest>& requests, ssh_session::SshRequest request);

  // The I/O task: writes may go straight to the channel from now on; `failed` is called (on the connection's
  // thread) with the error of such a write that failed.
  void open(ChannelWriter writer, std::function<void(Error)> failed);
  // The I/O task has handed one request taken from its queue to the channel.
  void handed_over();
  // The I/O task stops: from now on every request goes to its queue, which is dropped with the task.
  void end();

 private:
  std::mutex mu_;
  std::size_t queued_ = 0;  // sent to the queue and not handed to the channel yet
  ChannelWriter writer_;    // empty while every request goes through the queue
  std::shared_ptr<std::function<void(Error)>> failed_;
};

// What the I/O task owns.
struct SessionIo {
  Channel channel;  // the shell channel on the target connection
  rt::Receiver<ssh_session::SshRequest> requests;
  std::shared_ptr<ScreenMirror> screen;
  rt::Sender<session::SessionEvent> events;
  std::vector<TunnelTask> tunnels;
  std::shared_ptr<Connection> connection;          // the target
  std::vector<std::shared_ptr<Connection>> jumps;  // outermost first
  session::FlowPtr flow = nullptr;                 // see SshOpenRequest::flow
  std::shared_ptr<SessionInput> input = nullptr;   // none: every request comes through `requests`
};

// Runs until the server ends the shell channel (clean end), a Close request or the end of the request queue
// (the channel is closed; clean end), the loss of the connection ("ssh.connectionLost") or a failed write
// ("ssh.sendFailed" with the library's error). Then stops as described above; the closed event carries the
// parts of the stop's error, none after a clean end.
rt::Task<void> ssh_session_io_task(SessionIo io);

// Queue a request for the session's I/O task; dropped silently once the task has ended.
void ssh_send_data(const ssh_session::SshSession& session, std::string bytes);
// The same, telling whether the bytes were queued (false once the task has ended).
[[nodiscard]] bool ssh_send_data_queued(const ssh_session::SshSession& session, std::string bytes);
void ssh_send_resize(const ssh_session::SshSession& session, std::uint32_t cols, std::uint32_t rows);
void ssh_send_close(const ssh_session::SshSession& session);

// Copies of the registered SSH session's handles, or "ssh.sessionClosed".
[[nodiscard]] std::expected<ssh_session::SshSession, Error> ssh_session_by_id(const session::Registry& registry,
                                                                              const Uuid& id);

// The showing screen of the session's mirror, taken under the mirror's lock.
[[nodiscard]] ScreenSnapshot session_screen(const ssh_session::SshSession& session);
// The working directory the host monitor last reported, if any.
[[nodiscard]] std::optional<std::string> session_cwd(const ssh_session::SshSession& session);
// One word for a POSIX shell, whatever the text holds: 'text', each ' written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view text);

}  // namespace hal::ssh
