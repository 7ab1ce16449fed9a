#pragma once
// Inside the SSH module: what a connection's handles ask of its actor. Each call of a handle posts one request
// to the connection's queue and the actor serves the requests in order (actor_requests.cpp). A request dropped
// unserved, because the connection has ended, answers as the connection's end: its reply queue ends without a
// value, its socket is closed, its tunnel fails as a refused open.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "core/model/error.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/ssh/connection.hpp"

namespace hal::ssh::detail {

template <class T>
using ReplyTo = rt::Sender<std::expected<T, Error>>;

// A tunnelled connection whose channel has not opened yet; it owns the socket and the watcher. Dropped
// unsettled (the request was never served, or the connection ended during the open), it fails as a refused open
// does, so the socket is always answered and closed and the watcher always told.
class PendingTunnel {
 public:
  PendingTunnel(TunnelRequest request, std::unique_ptr<TunnelWatcher> watcher)
      : request_(std::move(request)), watcher_(std::move(watcher)) {}
  PendingTunnel(PendingTunnel&&) noexcept = default;
  PendingTunnel& operator=(PendingTunnel&&) = delete;
  PendingTunnel(const PendingTunnel&) = delete;
  PendingTunnel& operator=(const PendingTunnel&) = delete;
  ~PendingTunnel();
  [[nodiscard]] TunnelRequest& request() noexcept { return request_; }
  // The refusal goes to the socket as far as it takes it now, the socket closes, the watcher hears why.
  void fail(Error why);
  // The socket is the bridge's now: the watcher hears of the open and is handed over to last as long.
  std::unique_ptr<TunnelWatcher> succeed();

 private:
  TunnelRequest request_;
  std::unique_ptr<TunnelWatcher> watcher_;  // null once settled (or moved from)
};

// ---- Connection requests

struct OpenSession {
  ReplyTo<Channel> reply;
  std::size_t backlog = kChannelBacklog;
};
struct OpenDirectTcpip {
  std::string host;
  std::uint32_t port = 0;
  std::string originator_address;
  std::uint32_t originator_port = 0;
  ReplyTo<Channel> reply;
};
// The next hop's transport: a direct-tcpip channel carrying `fd` (`open_bridge`).
struct OpenBridge {
  std::string host;
  std::uint32_t port = 0;
  UniqueFd fd;  // closed with the request when the actor never takes it
  ReplyTo<void> reply;
};
// A tunnelled connection (`Connection::open_tunnel`): nobody waits for an answer.
struct OpenTunnel {
  PendingTunnel pending;
};
// The tcpip-forward global request and its cancel.
struct ListenForward {
  std::string address;
  std::uint32_t port = 0;
  ReplyTo<std::uint32_t> reply;
};
struct CancelForward {
  std::string address;
  std::uint32_t port = 0;
  ReplyTo<void> reply;
};
struct Disconnect {
  ReplyTo<void> reply;
};
struct CountChannels {
  ReplyTo<std::size_t> reply;
};
struct CountQueuedBytes {
  ReplyTo<std::size_t> reply;
  bool with_libssh = false;  // and what libssh holds back
};

// ---- Channel requests: `id` names the channel; one that has closed refuses them

// A channel request the server answers (pty, shell, exec, subsystem), or one it does not (window change, end
// of file).
enum class ChannelAsk { pty, shell, exec, subsystem, window_change, eof };
struct ChannelRequest {
  std::uint64_t id = 0;
  ChannelAsk ask = ChannelAsk::shell;
  std::string text;  // the terminal type, the command or the subsystem
  std::uint32_t cols = 0, rows = 0;
  ReplyTo<void> reply;
};
struct ChannelWrite {
  std::uint64_t id = 0;
  std::string bytes;
  ReplyTo<void> reply;
};
// A write through a `ChannelWriter`: `done` runs on the actor's thread; once one has failed, `failed` is set.
struct WriterWrite {
  std::uint64_t id = 0;
  std::string bytes;
  ChannelWriter::Returned done;
  std::shared_ptr<std::atomic<bool>> failed;
};
struct CloseChannel {
  std::uint64_t id = 0;
};
struct SetTap {
  std::uint64_t id = 0;
  std::shared_ptr<ChannelTap> tap;
  ReplyTo<void> reply;
};
struct SetReceiveWindow {
  std::uint64_t id = 0;
  std::uint32_t bytes = 0;
};
// The channel's consumer hands its messages' storage back (`Channel::give_back`).
struct GivesBack {
  std::uint64_t id = 0;
};
// The channel's queue (with what it holds) and the socket `fd` go to the actor, which bridges them.
struct BridgeChannel {
  std::uint64_t id = 0;
  UniqueFd fd;  // closed with the request when the actor never takes it
  rt::Receiver<ChannelEvent> queued;
  rt::Sender<std::monostate> done;
};

using ActorRequest = std::variant<OpenSession, OpenDirectTcpip, OpenBridge, OpenTunnel, ListenForward, CancelForward,
                                  Disconnect, CountChannels, CountQueuedBytes, ChannelRequest, ChannelWrite,
                                  WriterWrite, CloseChannel, SetTap, SetReceiveWindow, GivesBack, BridgeChannel>;

}  // namespace hal::ssh::detail
