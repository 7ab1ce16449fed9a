#pragma once
// The port forwarding of one SSH session. `start_tunnels` builds the session's `TunnelRegistry` and starts
// one task per tunnel on the runtime's workers:
//   - local and dynamic tunnels listen on 127.0.0.1:listenPort only; each accepted connection gets a task of
//     its own (`serve_tunnel_connection`: for a dynamic tunnel the SOCKS5 exchange first), which opens a
//     direct-tcpip channel and hands the socket to the connection's actor, which copies both ways;
//   - remote tunnels register their entry in the session's `RemoteForwards` (and its handler on the
//     connection) and then ask the server to listen on "localhost":listenPort; each forwarded channel that the
//     server opens for that port gets a task (`serve_remote_forward_connection`) that connects to the
//     destination from this machine and hands channel and socket to the actor.
// Tunnel failures never fail the session: they show only in the tunnels event.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/model/error.hpp"
#include "core/model/options.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/event.hpp"
#include "core/ssh/connection.hpp"
#include "core/tunnel/registry.hpp"

namespace hal::tunnel {

// Stops one tunnel's task, then calls `stopped` (on any thread) once the tunnel takes no new connection:
// a local or dynamic tunnel's port is closed by then.
using TunnelTask = std::move_only_function<void(std::move_only_function<void()> stopped)>;
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
// Resolves a destination's host name (never an IP literal: that stands for itself) to its addresses, in the
// order in which they are tried.
using Resolver = std::function<rt::Task<std::expected<Endpoints, Error>>(std::string host, std::uint16_t port)>;
// The system's resolver.
[[nodiscard]] Resolver system_resolver();

// Where the server's forwarded connections of one remote tunnel go, and which status entry counts them.
struct RemoteForward {
  std::string destHost;
  std::uint16_t destPort = 0;
  std::shared_ptr<TunnelRegistry> registry;
  std::size_t index = 0;
};

// The session's table from a remote tunnel's listenPort to its entry.
class RemoteForwards {
 public:
  void insert(std::uint32_t port, RemoteForward entry);
  void erase(std::uint32_t port);
  // A copy of the port's entry, or none.
  [[nodiscard]] std::optional<RemoteForward> lookup(std::uint32_t port) const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, RemoteForward> entries_;
};

// Builds the registry and publishes its first list, then starts one task per tunnel; returns their abort
// handles in list order. No tunnels: no registry, no event, no task.
[[nodiscard]] std::vector<TunnelTask> start_tunnels(std::vector<model::Tunnel> tunnels,
                                                    std::shared_ptr<ssh::Connection> connection,
                                                    std::shared_ptr<RemoteForwards> forwards,
                                                    rt::Sender<session::SessionEvent> events,
                                                    boost::asio::any_io_executor executor, Resolver resolver = {});

// Stops the tunnels' own tasks in list order (local listeners close moments later); waits for nothing.
void abort_tunnel_tasks(std::vector<TunnelTask>& tasks);

// Stops them as `abort_tunnel_tasks` does and resumes once every one has stopped: no local or dynamic
// tunnel's port accepts a connection from then on.
[[nodiscard]] rt::Task<void> stop_tunnel_tasks(std::vector<TunnelTask>& tasks);

// The forward handler's part: a forwarded channel for a port of the table gets its serving task; any other
// is dropped (closed unused).
void on_forwarded_tcpip(ssh::ForwardedTcpip forwarded, const RemoteForwards& forwards,
                        const boost::asio::any_io_executor& executor, const Resolver& resolver);

// One connection accepted by a local or dynamic tunnel's listener: the SOCKS5 exchange (dynamic), then the
// socket goes to the connection's actor with the channel's open; the task ends there, the connection's count
// and error follow the open and the bridge (`ssh::TunnelWatcher`).
rt::Task<void> serve_tunnel_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                       model::Tunnel tunnel, std::shared_ptr<TunnelRegistry> registry,
                                       std::shared_ptr<ssh::Connection> connection, std::size_t index);

// One connection that the server forwarded for a remote tunnel.
rt::Task<void> serve_remote_forward_connection(ssh::Channel channel, RemoteForward entry, Resolver resolver);

}  // namespace hal::tunnel
