/*
 * Ties one random session id to an event pump and a registry entry: the constructor starts the
 * pump, and the later steps use the token and the event sender it returned.
 */
#include "app/session_open.hpp"

#include <string>

#include "core/log/log.hpp"
#include "core/store/commands.hpp"
#include "core/vault/commands.hpp"

namespace hal::app {

SessionOpen::SessionOpen(rt::Runtime& runtime, std::shared_ptr<session::Registry> sessions, session::ChannelPtr channel)
    : id_(Uuid::random()), flow_(channel ? channel->flow() : nullptr), sessions_(std::move(sessions)) {
  // The flow is taken from the channel in the initializer list, since the channel is moved away
  // here; a null channel leaves the flow null.
  pump_ = session::spawn_session_event_pump(runtime, id_, sessions_, std::move(channel));
}

Reply SessionOpen::register_session(std::unique_ptr<session::Session> session,
                                    std::optional<session::SessionInfo> info) {
  (void)sessions_->insert(id_, *pump_.token, std::move(session), std::move(info));
  return reply_text(id_.to_string());
}

void SessionOpen::remember_secret(vault::SharedVault& vault, const Uuid& connection_id,
                                  std::optional<SecretString> typed, bool remember, std::string_view area,
                                  std::string_view what) {
  auto saved = vault::remember_secret(vault, connection_id, std::move(typed), remember);
  if (saved) return;
  log::warn(area, "the typed " + std::string(what) + " of a session was not saved: " + saved.error().display());
  auto parts = error_parts(saved.error());
  // The tab gets only the first part of the error; without parts no notice is sent, and the send's
  // result is ignored.
  if (!parts.empty()) (void)pump_.events.send(session::SessionEvent{session::Notice{std::move(parts.front())}});
}

}  // namespace hal::app
