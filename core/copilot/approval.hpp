#pragma once
// The approval map: every tool call that waits for the user's answer, by request id. The copilot's turns and
// the MCP server put entries in; `agent_approve` answers one, `copilot_stop` refuses all of one chat's. Each
// entry is taken out exactly once, by whoever comes first, so an approval is answered at most once.

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/model/uuid.hpp"
#include "core/runtime/once.hpp"
#include "core/runtime/runtime.hpp"

namespace hal::copilot {

// The answer of one approval request: true runs the call. A sender dropped without an answer counts as
// false (the waiting side sees the closed answer).
class ApprovalAnswer {
 public:
  ApprovalAnswer() = default;
  ApprovalAnswer(ApprovalAnswer&& o) noexcept : once_(std::move(o.once_)) { o.once_.reset(); }
  ApprovalAnswer& operator=(ApprovalAnswer&& o) noexcept {
    if (this != &o) {
      close();
      once_ = std::move(o.once_);
      o.once_.reset();
    }
    return *this;
  }
  ~ApprovalAnswer() { close(); }

  // A new pair: the sender goes into the map, the receiver stays with the waiting call.
  static std::pair<ApprovalAnswer, rt::Once<bool>> make() {
    rt::Once<bool> once;
    ApprovalAnswer a;
    a.once_.emplace(once);
    return {std::move(a), std::move(once)};
  }
  void send(bool approved) {
    if (once_) once_->set(approved);
    once_.reset();
  }

 private:
  void close() {
    if (once_) once_->set(false);
    once_.reset();
  }
  std::optional<rt::Once<bool>> once_;
};

struct PendingApproval {
  std::optional<Uuid> chat;  // the copilot chat that asked; none for an MCP client
  ApprovalAnswer answer;
};

class ApprovalMap {
 public:
  void insert(const Uuid& request, PendingApproval pending) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(request, std::move(pending));
  }
  // Takes the entry out, if it is still there.
  std::optional<PendingApproval> remove(const Uuid& request) {
    std::lock_guard lock(mu_);
    auto it = map_.find(request);
    if (it == map_.end()) return std::nullopt;
    PendingApproval p = std::move(it->second);
    map_.erase(it);
    return p;
  }
  // Answers the request; an unknown or already answered id does nothing.
  void answer(const Uuid& request, bool approved) {
    std::lock_guard lock(mu_);
    auto it = map_.find(request);
    if (it == map_.end()) return;
    it->second.answer.send(approved);
    map_.erase(it);
  }
  // Refuses every request of the chat.
  void deny_chat(const Uuid& chat) {
    std::lock_guard lock(mu_);
    std::vector<Uuid> ids;
    for (auto& [id, p] : map_) {
      if (p.chat && *p.chat == chat) ids.push_back(id);
    }
    for (const auto& id : ids) {
      auto it = map_.find(id);
      it->second.answer.send(false);
      map_.erase(it);
    }
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  [[nodiscard]] bool contains(const Uuid& request) const {
    std::lock_guard lock(mu_);
    return map_.contains(request);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Uuid, PendingApproval> map_;
};

}  // namespace hal::copilot
