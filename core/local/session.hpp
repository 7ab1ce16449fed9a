#pragma once
// One running local shell on a pseudo-terminal and its three threads:
//   "local-pty-read"  polls the master (while the channel's window allows) and the session's eventfds, pushes
//                     each read (at most 16384 bytes) as an output event and, at the end of data or once the
//                     console is closed, a closed event with no parts;
//   "local-pty-write" writes each queued chunk whole, waiting in poll for room or the console's close;
//   "local-pty-wait"  waits on the child's pidfd (and for kill requests), reaps it, and 200 ms after its end
//                     closes the console: marks it closed and writes the closed eventfd, which wakes both
//                     others (closing a descriptor would not wake a blocked read).
// The master descriptor is shared by the three threads and the session; it closes when the last lets go.
// Releasing the session ends the shell: SIGHUP to every process of the terminal's session, SIGKILL to them
// when the shell has not ended a second later.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/model/error.hpp"
#include "core/model/session_records.hpp"
#include "core/runtime/queue.hpp"
#include "core/session/event.hpp"
#include "core/session/flow.hpp"
#include "core/session/session.hpp"

namespace hal::local {

struct PtyShared;

// Columns and rows as the terminal takes them: 0 becomes 1, more than 1000 becomes 1000.
[[nodiscard]] std::uint16_t clamp_dimension(std::uint32_t value);

class LocalSession final : public session::Session {
 public:
  static constexpr session::SessionKind kKind = session::SessionKind::local;
  LocalSession(rt::Sender<std::string> writer, std::shared_ptr<PtyShared> pty);
  LocalSession(LocalSession&&) noexcept = default;
  LocalSession& operator=(LocalSession&& o) noexcept;
  ~LocalSession() override;

  [[nodiscard]] session::SessionKind kind() const override { return kKind; }
  // Queues input for the writer; never blocks. Dropped once the writer has ended.
  void write(std::string bytes) const override;
  // Resizes the terminal while the console is open; failures are ignored.
  void resize(std::uint32_t cols, std::uint32_t rows) const override;
  // Ends the shell (see above); repeated calls do nothing more.
  void kill() const;
  void close() override { kill(); }
  // The shell's process id (tests).
  [[nodiscard]] int pid() const;

 private:
  void release();
  rt::Sender<std::string> writer_;
  std::shared_ptr<PtyShared> pty_;
};

// Starts the shell in `start_dir` (or this process's folder) at the clamped size, with this process's
// environment and TERM=xterm-256color. Its events go to `events`; `flow` (may be null) pauses the reader.
// Failures: "shell.pty" (the pty), "shell.spawn" {shell: the display name} with the system's text, or the
// system's error when a thread cannot start; nothing is pushed on `events` then.
[[nodiscard]] std::expected<LocalSession, Error> spawn_local_shell(
    const model::LocalShell& shell, const std::optional<std::filesystem::path>& start_dir, std::uint32_t cols,
    std::uint32_t rows, rt::Sender<session::SessionEvent> events, session::FlowPtr flow);

}  // namespace hal::local
