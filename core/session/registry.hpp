#pragma once
// The registry of every open session (SSH, RDP, local shell, serial port): the session map (id to the session,
// behind the small interface of core/session/session.hpp) and the session-info map (id to what the copilot and
// the agent tools show of it), each behind its own lock and never both held at once; and the per-session event
// pump that writes each event as a frame onto the window's channel and removes the session from both maps when
// it stops.
//
// An open registers its session only while the session's pump still runs: the pump marks the session
// ended under the map's lock when it stops, and a later registration of that session is refused, so a
// session whose tasks ended early never stays in the maps. The session map is the only owner of a session's
// entry: removing it releases the entry (an SSH or RDP entry holds shared handles; a local shell or a serial
// port ends when its entry goes). Entries are released outside the locks.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/model/uuid.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/channel.hpp"
#include "core/session/event.hpp"
#include "core/session/session.hpp"

namespace hal::session {

// What the copilot and the agent tools show of a session. SSH and RDP sessions have one; local shells and
// serial ports are not theirs to reach and register without.
struct SessionInfo {
  std::string name;
  std::string host;
  float scale = 1.0f;  // of the newest agent screenshot of an RDP session; 1 until then
  SessionKind kind = SessionKind::ssh;
  // The pixel size of that screenshot; 0 before the first one.
  std::uint32_t screenshot_width = 0, screenshot_height = 0;
};

// Set by the pump, under the session map's lock, when it stops.
struct SessionToken {
  std::atomic<bool> ended{false};
};

class Registry {
 public:
  // Both maps' entries for a session (the info entry only when given), if its pump still runs. False when the
  // pump has already stopped: nothing is left in the maps then, and the session is released.
  bool insert(const Uuid& id, const SessionToken& token, std::unique_ptr<Session> session,
              std::optional<SessionInfo> info);
  template <std::derived_from<Session> S>
  bool insert(const Uuid& id, const SessionToken& token, S session, std::optional<SessionInfo> info = std::nullopt) {
    return insert(id, token, std::make_unique<S>(std::move(session)), std::move(info));
  }

  [[nodiscard]] bool contains(const Uuid& id) const;
  [[nodiscard]] std::optional<SessionKind> kind(const Uuid& id) const;
  [[nodiscard]] std::size_t size() const;
  // A copy of the handles of a registered session of the kind S (an SSH or RDP session).
  template <std::derived_from<Session> S>
    requires std::copy_constructible<S>
  [[nodiscard]] std::optional<S> find(const Uuid& id) const {
    std::lock_guard lock(sessions_mu_);
    if (const S* s = of_kind<S>(id)) return *s;
    return std::nullopt;
  }
  // Runs `f(session)` under the session map's lock when the id is registered as a session of the kind S (any
  // kind for Session); false otherwise. `f` only queues work for the session: it never waits.
  template <class S = Session, class F>
    requires std::derived_from<S, Session>
  bool with(const Uuid& id, F&& f) {
    std::lock_guard lock(sessions_mu_);
    S* s = of_kind<S>(id);
    if (s == nullptr) return false;
    std::forward<F>(f)(*s);
    return true;
  }
  // The one close of every kind: when the id is registered as a session of one of `kinds`, removes its entry,
  // asks the session to end and releases the entry, outside the lock. The info entry stays until the pump has
  // delivered the closed event. False for an unknown id or another kind.
  bool close(const Uuid& id, std::initializer_list<SessionKind> kinds);
  // Closes every registered session of any kind, as close does each; the number closed.
  std::size_t close_all();

  [[nodiscard]] std::optional<SessionInfo> info(const Uuid& id) const;
  // Stores the scale and pixel size of a session's newest screenshot in its info entry, together; false when
  // the session is unknown.
  bool set_screenshot(const Uuid& id, float scale, std::uint32_t width, std::uint32_t height);
  [[nodiscard]] std::vector<std::pair<Uuid, SessionInfo>> infos() const;

  // What the pump does when it stops: marks the session ended, then removes both entries.
  void end(const Uuid& id, SessionToken& token);

 private:
  // The session of that id when it is of the kind S; the session map's lock is held.
  template <class S>
  S* of_kind(const Uuid& id) const {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    if constexpr (std::is_same_v<S, Session>) {
      return it->second.get();
    } else {
      if (it->second->kind() != S::kKind) return nullptr;
      return static_cast<S*>(it->second.get());
    }
  }

  mutable std::mutex sessions_mu_;
  std::unordered_map<Uuid, std::unique_ptr<Session>> sessions_;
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

}  // namespace hal::session
