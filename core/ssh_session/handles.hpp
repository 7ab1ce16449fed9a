#pragma once
// The record of an open SSH session as the session map holds it: the shared handles that the commands and
// tools copy, the requests its I/O task serves, and the working-directory slot the host monitor fills. The
// SSH and SFTP types are only named here; core/ssh_session/session.hpp has the whole of the session.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/model/error.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/session.hpp"

namespace hal::ssh {
class Connection;
class ScreenMirror;
class SessionInput;
struct SshOpenRequest;
struct HopContext;
}  // namespace hal::ssh
namespace hal::sftp {
class ClientSlot;
}  // namespace hal::sftp

namespace hal::ssh_session {

// What the SSH session's I/O task is asked to do.
struct SshWrite {
  std::string data;
};
struct SshResize {
  std::uint32_t cols = 0, rows = 0;
};
struct SshClose {};
using SshRequest = std::variant<SshWrite, SshResize, SshClose>;

// The working directory of the session's shell, as the host monitor last saw it.
struct CwdSlot {
  std::mutex mu;
  std::optional<std::string> cwd;
};

// The shared handles of an open SSH session.
struct SshSession final : session::Session {
  static constexpr session::SessionKind kKind = session::SessionKind::ssh;
  SshSession() = default;
  SshSession(rt::Sender<SshRequest> requests, std::shared_ptr<ssh::Connection> connection,
             std::shared_ptr<sftp::ClientSlot> sftp, std::shared_ptr<ssh::ScreenMirror> screen,
             std::shared_ptr<CwdSlot> cwd, std::shared_ptr<ssh::SessionInput> input = nullptr);

  [[nodiscard]] session::SessionKind kind() const override { return kKind; }
  void write(std::string bytes) const override;
  void resize(std::uint32_t cols, std::uint32_t rows) const override;
  void close() override;

  rt::Sender<SshRequest> requests;
  // How requests reach the I/O task or, for a write, the shell channel (core/ssh_session/session.hpp): with it,
  // every request goes through it (the ssh_send_* functions do); without it, through `requests`.
  std::shared_ptr<ssh::SessionInput> input;
  std::shared_ptr<ssh::Connection> connection;
  std::shared_ptr<sftp::ClientSlot> sftp;
  std::shared_ptr<ssh::ScreenMirror> screen;
  std::shared_ptr<CwdSlot> cwd;

  // Connects the jump hosts and the target (core/ssh_session/session.hpp), opens the shell channel with a
  // pseudo-terminal and starts the session's tasks on the caller's executor. `context.config` must outlive the
  // call; its notices go to `context.events`, which the session's tasks also use.
  static rt::Task<std::expected<SshSession, Error>> open(ssh::SshOpenRequest request, ssh::HopContext context);
};

}  // namespace hal::ssh_session
