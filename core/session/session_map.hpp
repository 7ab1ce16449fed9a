#pragma once
// A map of open sessions of one kind (local shells, serial ports) from session id to the session, behind one
// mutex, with the registry's token rule: a session whose pump has stopped is never stored, so a session that
// ended before its open registered it never stays. The map is the only owner of its sessions: removing an
// entry releases the session. Sessions are released outside the lock.

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/model/uuid.hpp"
#include "core/session/registry.hpp"

namespace hal::session {

template <class S>
class SessionMap {
 public:
  // Stores the session unless its pump has stopped; false then (the session is released).
  bool insert(const Uuid& id, const SessionToken& token, S session) {
    std::optional<S> replaced;
    {
      std::lock_guard lock(mu_);
      if (token.ended.load()) return false;
      if (auto it = map_.find(id); it != map_.end()) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(session);
      } else {
        map_.emplace(id, std::move(session));
      }
    }
    return true;
  }

  // Runs `f(session)` under the lock when the id is stored; false otherwise.
  template <class F>
  bool with(const Uuid& id, F&& f) {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    f(it->second);
    return true;
  }

  // Removes the entry and gives it to the caller.
  std::optional<S> take(const Uuid& id) {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    std::optional<S> s(std::move(it->second));
    map_.erase(it);
    return s;
  }

  // What the pump does when it stops: marks the session ended, then removes its entry.
  void end(const Uuid& id, SessionToken& token) {
    std::optional<S> dropped;
    {
      std::lock_guard lock(mu_);
      token.ended.store(true);
      if (auto it = map_.find(id); it != map_.end()) {
        dropped.emplace(std::move(it->second));
        map_.erase(it);
      }
    }
  }

  [[nodiscard]] bool contains(const Uuid& id) const {
    std::lock_guard lock(mu_);
    return map_.contains(id);
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Uuid, S> map_;
};

}  // namespace hal::session
