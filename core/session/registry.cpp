/*
 * Keeps the open sessions and their infos, and runs the pump that forwards a session's events to
 * its channel. The pump stops after a closed event, a failed send or the end of its queue, and
 * then calls end(). A shared token ties the two together: end() marks it, and insert() refuses a
 * marked one, so registration and the pump's end may come in either order. Methods that remove
 * sessions move them out under the lock and let them go after it.
 */
#include "core/session/registry.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/memory.hpp"

namespace hal::session {

bool Registry::insert(const Uuid& id, const SessionToken& token, std::unique_ptr<Session> session,
                      std::optional<SessionInfo> info) {
  std::unique_ptr<Session> replaced;  // released after the lock, with `session` when it is refused
  {
    std::lock_guard lock(sessions_mu_);
    // end() sets the flag under this same lock: either it is seen here, or end() comes later and
    // removes the entry added below.
    if (token.ended.load()) return false;
    auto& entry = sessions_[id];
    replaced = std::move(entry);
    entry = std::move(session);
  }
  if (!info) return true;
  // end() raises the flag before taking this lock, so a flag not seen here means end() will still
  // erase the info entry.
  std::lock_guard lock(infos_mu_);
  // The pump may have stopped between the two steps: it has removed the session entry then, and the
  // info entry must not outlive it.
  if (token.ended.load()) return false;
  infos_.insert_or_assign(id, std::move(*info));
  return true;
}

bool Registry::contains(const Uuid& id) const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.contains(id);
}

std::optional<SessionKind> Registry::kind(const Uuid& id) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->kind();
}

std::size_t Registry::size() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

bool Registry::close(const Uuid& id, std::initializer_list<SessionKind> kinds) {
  // Declared outside the locked block so that the session's destructor runs without the lock.
  std::unique_ptr<Session> removed;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || std::find(kinds.begin(), kinds.end(), it->second->kind()) == kinds.end()) {
      return false;
    }
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  removed->close();
  return true;
}

std::size_t Registry::close_all() {
  std::vector<std::unique_ptr<Session>> removed;
  {
    std::lock_guard lock(sessions_mu_);
    removed.reserve(sessions_.size());
    // Leaves null pointers in the map for a moment; clear() removes them before the lock is
    // released, so no lookup can meet one.
    for (auto& [id, session] : sessions_) removed.push_back(std::move(session));
    sessions_.clear();
  }
  for (auto& session : removed) session->close();
  return removed.size();
}

std::optional<SessionInfo> Registry::info(const Uuid& id) const {
  std::lock_guard lock(infos_mu_);
  auto it = infos_.find(id);
  if (it == infos_.end()) return std::nullopt;
  return it->second;
}

bool Registry::set_screenshot(const Uuid& id, float scale, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(infos_mu_);
  auto it = infos_.find(id);
  if (it == infos_.end()) return false;
  it->second.scale = scale;
  it->second.screenshot_width = width;
  it->second.screenshot_height = height;
  return true;
}

std::vector<std::pair<Uuid, SessionInfo>> Registry::infos() const {
  std::lock_guard lock(infos_mu_);
  return {infos_.begin(), infos_.end()};
}

void Registry::end(const Uuid& id, SessionToken& token) {
  std::unique_ptr<Session> dropped;
  {
    std::lock_guard lock(sessions_mu_);
    token.ended.store(true);
    // Finds nothing when Registry::close has already taken the session; then just the info entry
    // is left to erase.
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      dropped = std::move(it->second);
      sessions_.erase(it);
    }
  }
  {
    std::lock_guard lock(infos_mu_);
    infos_.erase(id);
  }
  // The session is released here, outside both locks.
}

namespace {

rt::Task<void> session_event_pump(rt::Receiver<SessionEvent> events, ChannelPtr channel, Uuid id,
                                  std::shared_ptr<Registry> registry, std::shared_ptr<SessionToken> token) {
  for (;;) {
    std::optional<SessionEvent> event = co_await events.recv();
    if (!event) break;
    // Read before the event is moved into to_frame.
    const bool closed = event->is_closed();
    if (!channel->send_bytes(SessionEvent::to_frame(std::move(*event)))) break;
    if (closed) break;
  }
  events.close();
  registry->end(id, *token);
  // What the session's output held on its way (queues, batches) is free now: give it back.
  rt::release_free_memory();
}

}  // namespace

PumpHandle spawn_session_event_pump(rt::Runtime& runtime, const Uuid& id, std::shared_ptr<Registry> registry,
                                    ChannelPtr channel) {
  auto [tx, rx] = rt::unbounded<SessionEvent>();
  auto token = std::make_shared<SessionToken>();
  // The pump's parameters are taken by value because the coroutine outlives this call. The token
  // is copied, not moved: the caller needs the same one for insert().
  boost::asio::co_spawn(runtime.session_executor(),
                        session_event_pump(std::move(rx), std::move(channel), id, std::move(registry), token),
                        boost::asio::detached);
  return PumpHandle{std::move(tx), std::move(token)};
}

}  // namespace hal::session
