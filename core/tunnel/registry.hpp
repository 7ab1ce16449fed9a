#pragma once
// The live status of one SSH session's tunnels. Every change is made, the whole list copied and sent as one
// `Tunnels` event under the registry's one mutex, so events leave in the order of the changes and each carries
// a list that was whole at one moment. Nothing here reports failure: a send on a closed queue is dropped, an
// index outside the list changes nothing (the list is still sent).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/options.hpp"
#include "core/model/session_records.hpp"
#include "core/runtime/queue.hpp"
#include "core/session/event.hpp"

namespace hal::tunnel {

class TunnelRegistry;

// One open connection of a tunnel: its end (destruction) takes it off the tunnel's count.
class TunnelConnectionGuard {
 public:
  TunnelConnectionGuard(std::shared_ptr<TunnelRegistry> registry, std::size_t index, std::uint64_t order = 0)
      : registry_(std::move(registry)), index_(index), order_(order) {}
  TunnelConnectionGuard(TunnelConnectionGuard&& other) noexcept = default;
  TunnelConnectionGuard& operator=(TunnelConnectionGuard&&) = delete;
  TunnelConnectionGuard(const TunnelConnectionGuard&) = delete;
  TunnelConnectionGuard& operator=(const TunnelConnectionGuard&) = delete;
  ~TunnelConnectionGuard();

  [[nodiscard]] std::size_t index() const noexcept { return index_; }
  // The connection's place among the registry's connections, in the order they started (from 1).
  [[nodiscard]] std::uint64_t order() const noexcept { return order_; }
  [[nodiscard]] const std::shared_ptr<TunnelRegistry>& registry() const noexcept { return registry_; }

 private:
  std::shared_ptr<TunnelRegistry> registry_;
  std::size_t index_;
  std::uint64_t order_;
};

class TunnelRegistry : public std::enable_shared_from_this<TunnelRegistry> {
 public:
  // One entry per tunnel, in list order: {the tunnel, starting, no error, no connections}. Nothing is sent.
  static std::shared_ptr<TunnelRegistry> create(const std::vector<model::Tunnel>& tunnels,
                                                rt::Sender<session::SessionEvent> events);

  // Sends the list as it is (the first list of a session).
  void publish();
  void set_active(std::size_t index);
  // The tunnel fails; its error becomes the error's parts (logged as a warning first).
  void set_failed(std::size_t index, UserError error);
  // A connection of the tunnel failed; its error becomes the error's parts (logged at debug level first).
  void record_error(const TunnelConnectionGuard& guard, UserError error);
  // The same for a failure of the tunnel that no connection of it caused.
  void record_error(std::size_t index, UserError error);
  // A connection reached its destination: the tunnel's error is emptied, unless it is the error of a connection
  // that started after this one. (The success of a dynamic tunnel's connection reaches its client before it
  // reaches the registry, so the client may already have started and failed another.)
  void clear_error(const TunnelConnectionGuard& guard);
  // A connection starts: the count grows by one until the guard ends.
  [[nodiscard]] TunnelConnectionGuard connection_opened(std::size_t index);

  [[nodiscard]] std::vector<model::TunnelStatus> snapshot() const;

  TunnelRegistry(std::vector<model::TunnelStatus> statuses, rt::Sender<session::SessionEvent> events)
      : events_(std::move(events)), statuses_(std::move(statuses)) {}

 private:
  friend class TunnelConnectionGuard;
  void connection_closed(std::size_t index);
  // Under the mutex: the change (when the index is in the list), the copy and the send.
  void change(std::size_t index, const std::function<void(model::TunnelStatus&)>& apply);
  void record(std::size_t index, std::uint64_t order, UserError error);

  rt::Sender<session::SessionEvent> events_;
  mutable std::mutex mu_;
  std::vector<model::TunnelStatus> statuses_;
  // Under the mutex: the order of the connection whose error each tunnel shows (0: none, or no connection's).
  std::vector<std::uint64_t> error_order_ = std::vector<std::uint64_t>(statuses_.size(), 0);
  std::uint64_t started_ = 0;  // connections started so far
};

}  // namespace hal::tunnel
