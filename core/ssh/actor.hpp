#pragma once
// Inside the SSH module: starting a connection's actor on an already connected byte stream, and opening a
// direct-tcpip channel that carries a socket (the transport of the next hop).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/model/error.hpp"
#include "core/runtime/queue.hpp"
#include "core/session/event.hpp"
#include "core/ssh/connection.hpp"
#include "core/ssh/hop.hpp"

namespace hal::ssh::detail {

struct StartParams {
  int fd = -1;  // the connected stream; libssh owns it from here on
  SshHop hop;
  Liveness liveness;
  HostKeyVerifier verify_host_key;
  rt::Sender<session::SessionEvent> events;
  std::shared_ptr<Connection> via;  // the previous hop, kept alive for as long as this one lives
};

// Starts the actor thread, which runs the handshake, the host-key check and the authentication, then serves
// the connection. The result comes once the hop is authenticated, or with the hop's error (the actor has
// then ended).
rt::Task<std::expected<std::shared_ptr<Connection>, Error>> start_connection(StartParams params);

// Opens a direct-tcpip channel to host:port on `connection` (originator 127.0.0.1, port 0) whose actor then
// copies bytes both ways between it and `fd` (one end of a socket pair, owned by the call from here on, also
// on failure); the end of either side is passed on to the other.
rt::Task<std::expected<void, Error>> open_bridge(Connection& connection, std::string host, std::uint32_t port, int fd);

// Lets the server send up to `bytes` of the channel's data ahead of what was taken (libssh's own window is
// about 1.25 MB): for a channel whose consumer asks for much at once, so that a slow link stays full. The
// queue's bound (`kChannelBacklog`) still holds: while it is reached the window is not grown. Nothing is
// awaited; a closed channel ignores it.
void set_receive_window(Channel& channel, std::uint32_t bytes);

}  // namespace hal::ssh::detail
