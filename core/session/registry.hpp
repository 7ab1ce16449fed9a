#pragma once
// The registry of open SSH and RDP sessions: the session map (id to the session's handles) and the
// session-info map (id to what the copilot and the agent tools show of it), each behind its own lock and
// never both held at once; and the per-session event pump that writes each event as a frame onto the
// window's channel and removes the session from both maps when it stops.
//
// An open registers its session only while the session's pump still runs: the pump marks the session
// ended under the map's lock when it stops, and a later registration of that session is refused, so a
// session whose tasks ended early never stays in the maps.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/model/uuid.hpp"
#include "core/rdp/command.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/channel.hpp"
#include "core/session/event.hpp"

namespace hal::ssh {
class Connection;
class ScreenMirror;
struct SshOpenRequest;
struct HopContext;
}  // namespace hal::ssh
namespace hal::sftp {
class ClientSlot;
}  // namespace hal::sftp

namespace hal::session {

enum class Protocol { ssh, rdp, serial };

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
struct SshSession {
  rt::Sender<SshRequest> requests;
  std::shared_ptr<ssh::Connection> connection;
  std::shared_ptr<sftp::ClientSlot> sftp;
  std::shared_ptr<ssh::ScreenMirror> screen;
  std::shared_ptr<CwdSlot> cwd;

  // Connects the jump hosts and the target (core/ssh/session.hpp), opens the shell channel with a pseudo-terminal
  // and starts the session's tasks on the caller's executor. `context.config` must outlive the call; its
  // notices go to `context.events`, which the session's tasks also use.
  static rt::Task<std::expected<SshSession, Error>> open(ssh::SshOpenRequest request, ssh::HopContext context);
};

// An RDP session's entry is the sending end of its command queue (core/rdp/command.hpp).
using RdpSession = rdp::RdpSession;
using RemoteSession = std::variant<SshSession, RdpSession>;

struct SessionInfo {
  std::string name;
  std::string host;
  float scale = 1.0f;  // of the newest agent screenshot of an RDP session; 1 until then
  Protocol protocol = Protocol::ssh;
  // The pixel size of that screenshot; 0 before the first one.
  std::uint32_t screenshot_width = 0, screenshot_height = 0;
};

// Set by the pump, under the session map's lock, when it stops.
struct SessionToken {
  std::atomic<bool> ended{false};
};

class Registry {
 public:
  // Both maps' entries for a session, if it is registered and its pump still runs. False when the pump has
  // already stopped: nothing is left in the maps then.
  bool insert(const Uuid& id, const SessionToken& token, RemoteSession session, SessionInfo info);

  [[nodiscard]] std::optional<RemoteSession> find(const Uuid& id) const;
  [[nodiscard]] std::optional<SessionInfo> info(const Uuid& id) const;
  // Removes the session map's entry; returns it (the caller asks its task to close).
  std::optional<RemoteSession> take(const Uuid& id);
  // Stores the scale and pixel size of a session's newest screenshot in its info entry, together; false when
  // the session is unknown.
  bool set_screenshot(const Uuid& id, float scale, std::uint32_t width, std::uint32_t height);
  [[nodiscard]] std::vector<std::pair<Uuid, SessionInfo>> infos() const;

  // What the pump does when it stops: marks the session ended, then removes both entries.
  void end(const Uuid& id, SessionToken& token);

 private:
  mutable std::mutex sessions_mu_;
  std::unordered_map<Uuid, RemoteSession> sessions_;
  mutable std::mutex infos_mu_;
  std::unordered_map<Uuid, SessionInfo> infos_;
};

struct PumpHandle {
  rt::Sender<SessionEvent> events;       // copies go to every producer of the session
  std::shared_ptr<SessionToken> token;   // passed to Registry::insert
};

// Creates the session's event queue and starts its pump on the runtime. The pump sends each event as one
// binary frame, stops after a closed event, when the channel is gone, or when every sender is gone, and then
// removes the session from the registry.
PumpHandle spawn_session_event_pump(rt::Runtime& runtime, const Uuid& id, std::shared_ptr<Registry> registry,
                                    ChannelPtr channel);

// What a pump does when it stops: under the lock of the map that holds its session, mark the token ended and
// remove the session's entry (the registry's maps, or the local-shell or serial map).
using PumpEnd = std::move_only_function<void(SessionToken&)>;

// The same pump over any map: `on_end` runs once, on a worker, when the pump stops.
PumpHandle spawn_session_event_pump(rt::Runtime& runtime, ChannelPtr channel, PumpEnd on_end);

}  // namespace hal::session
