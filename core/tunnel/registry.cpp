/*
 * Keeps a session's tunnel statuses and sends a fresh copy after each change. The setters, the
 * error methods and the guard's destructor each hand a small function to `change`, which runs it
 * on one entry under the mutex. Connections are numbered as they open, and the number stored with
 * a tunnel's error decides whether a later success may empty it.
 */
#include "core/tunnel/registry.hpp"

#include <string>

#include "core/log/log.hpp"

namespace hal::tunnel {
namespace {
constexpr const char* kTarget = "halcyra::tunnel";

std::string line(std::size_t index, const UserError& error) {
  return "tunnel " + std::to_string(index) + ": " + error.display();
}
}  // namespace

TunnelConnectionGuard::~TunnelConnectionGuard() {
  // A moved-from guard holds a null registry, so a connection passed from guard to guard is
  // counted off once.
  if (registry_) registry_->connection_closed(index_);
}

std::shared_ptr<TunnelRegistry> TunnelRegistry::create(const std::vector<model::Tunnel>& tunnels,
                                                       rt::Sender<session::SessionEvent> events) {
  std::vector<model::TunnelStatus> statuses;
  statuses.reserve(tunnels.size());
  for (const auto& t : tunnels) statuses.push_back(model::TunnelStatus{t, model::TunnelState::Starting, {}, 0});
  return std::make_shared<TunnelRegistry>(std::move(statuses), std::move(events));
}

// `apply` runs with the mutex held, and the mutex is not recursive: it must not call back into the
// registry.
void TunnelRegistry::change(std::size_t index, const std::function<void(model::TunnelStatus&)>& apply) {
  std::lock_guard lock(mu_);
  if (apply && index < statuses_.size()) apply(statuses_[index]);
  (void)events_.send(session::SessionEvent{session::Tunnels{statuses_}});
}

void TunnelRegistry::publish() { change(SIZE_MAX, nullptr); }

void TunnelRegistry::set_active(std::size_t index) {
  change(index, [](model::TunnelStatus& s) { s.state = model::TunnelState::Active; });
}

void TunnelRegistry::set_failed(std::size_t index, UserError error) {
  // Logged before the next line moves the error away.
  log::warn(kTarget, line(index, error));
  auto parts = error_parts(Error(std::move(error)));
  change(index, [&parts](model::TunnelStatus& s) {
    s.state = model::TunnelState::Failed;
    s.error = std::move(parts);
  });
}

void TunnelRegistry::record_error(const TunnelConnectionGuard& guard, UserError error) {
  record(guard.index(), guard.order(), std::move(error));
}

// Order 0 is below every counted connection's number, so the tunnel's next successful connection
// empties this error.
void TunnelRegistry::record_error(std::size_t index, UserError error) { record(index, 0, std::move(error)); }

void TunnelRegistry::record(std::size_t index, std::uint64_t order, UserError error) {
  if (log::enabled(log::Level::debug, kTarget)) log::debug(kTarget, line(index, error));
  auto parts = error_parts(Error(std::move(error)));
  change(index, [&](model::TunnelStatus& s) {
    s.error = std::move(parts);
    error_order_[index] = order;
  });
}

void TunnelRegistry::clear_error(const TunnelConnectionGuard& guard) {
  change(guard.index(), [&](model::TunnelStatus& s) {
    // If connection 2 failed, the stored order is 2: a success of 1 stops here (2 > 1), a success
    // of 2 or 3 empties the error.
    if (error_order_[guard.index()] > guard.order()) return;
    s.error.clear();
    error_order_[guard.index()] = 0;
  });
}

TunnelConnectionGuard TunnelRegistry::connection_opened(std::size_t index) {
  std::uint64_t order = 0;
  change(index, [&](model::TunnelStatus& s) {
    ++s.connections;
    order = ++started_;
  });
  // `shared_from_this` needs a registry owned by a shared_ptr, as `create` makes it; the guard
  // then keeps it alive.
  return TunnelConnectionGuard(shared_from_this(), index, order);
}

void TunnelRegistry::connection_closed(std::size_t index) {
  change(index, [](model::TunnelStatus& s) {
    if (s.connections > 0) --s.connections;
  });
}

std::vector<model::TunnelStatus> TunnelRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

}  // namespace hal::tunnel
