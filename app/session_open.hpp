#pragma once
// The open sequence that every kind of session shares (SSH, RDP, local shell, serial port), in this order:
//   1. find the saved connection (store::find_connection; a local shell has none: its shell is chosen),
//   2. resolve the credential (SSH and RDP; the kind's own rules),
//   3. start the event pump (`SessionOpen`): from here on the tab receives the open's notices,
//   4. open the session with the opening's events and flow (the kind's own open),
//   5. register it (`SessionOpen::register_session`): the reply is the session id,
//   6. remember a typed secret (`SessionOpen::remember_secret`; SSH and RDP).
// An open that fails at 4 returns its error; the opening's senders go with it, and the pump ends.

#include <concepts>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/dispatcher.hpp"
#include "core/model/secret.hpp"
#include "core/model/uuid.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/registry.hpp"
#include "core/vault/vault.hpp"

namespace hal::app {

class SessionOpen {
 public:
  // Picks the session's id and starts its pump on the tab's channel.
  SessionOpen(rt::Runtime& runtime, std::shared_ptr<session::Registry> sessions, session::ChannelPtr channel);

  [[nodiscard]] const Uuid& id() const { return id_; }
  // The tab channel's output flow (none for a channel that does not count).
  [[nodiscard]] session::FlowPtr flow() const { return flow_; }
  // A sender of the session's events, for an open that keeps its own copy while it runs (SSH, RDP).
  [[nodiscard]] const rt::Sender<session::SessionEvent>& events() const { return pump_.events; }
  // The opening's sender itself, for a session whose reader owns it (local shells, serial ports): the pump then
  // ends with the reader.
  [[nodiscard]] rt::Sender<session::SessionEvent> take_events() { return std::exchange(pump_.events, {}); }

  // Registers the opened session. A session whose pump has already ended (it delivered the closed frame) is
  // refused and released: the reply is still its id, and the tab has its end.
  Reply register_session(std::unique_ptr<session::Session> session, std::optional<session::SessionInfo> info);
  template <std::derived_from<session::Session> S>
  Reply register_session(S session, std::optional<session::SessionInfo> info = std::nullopt) {
    return register_session(std::make_unique<S>(std::move(session)), std::move(info));
  }

  // Saves the typed secret when asked to (vault::remember_secret). The session runs whatever becomes of it: a
  // failure is told to the tab as a notice and logged under `area` ("the typed <what> of a session was not
  // saved").
  void remember_secret(vault::SharedVault& vault, const Uuid& connection_id, std::optional<SecretString> typed,
                       bool remember, std::string_view area, std::string_view what);

 private:
  Uuid id_;
  session::FlowPtr flow_;
  std::shared_ptr<session::Registry> sessions_;
  session::PumpHandle pump_;
};

}  // namespace hal::app
