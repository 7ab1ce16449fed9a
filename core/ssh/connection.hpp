#pragma once
// One SSH-2 connection, owned by one thread (its actor) that runs libssh in non-blocking mode on an
// ssh_event. Every other task talks to the actor through its command queue (each call posts one command and
// wakes the actor through an eventfd) and gets its answer on a reply queue of its own; each channel's
// messages (data, end of file, exit status, close) arrive on that channel's own queue. A channel's queue
// that ends without a close message means that the connection went away under it.
//
// What one connection offers at once: session channels (pty, shell, exec, subsystem, window change),
// direct-tcpip channels, writes that complete once libssh has taken every byte (the actor keeps reading
// meanwhile), end of file and close, the tcpip-forward global request (global requests are serialised: libssh
// keeps one pending at a time), server-opened forwarded-tcpip channels handed to the handler registered for
// their port, keepalives with loss detection, and disconnect.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/model/error.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"

namespace hal::ssh {

// The most data bytes of one channel that wait in its queue (`Channel::events`) or, for a jump hop, in the
// buffer towards the next hop, not taken yet. Beyond it the actor leaves further bytes with libssh, which
// then grows no SSH window for them: the server stops sending until the consumer catches up.
inline constexpr std::size_t kChannelBacklog = std::size_t{2} << 20;
// The same for a tunnelled connection's bytes waiting for its local socket: there the SSH window, which follows
// what the socket takes, does the flow control, and this only holds what arrives while the reader pauses.
inline constexpr std::size_t kTunnelBacklog = std::size_t{1} << 20;
// libssh's own receive window: what it lets the server send beyond what it has handed over, and so about what
// it holds of a channel whose queue is at its bound.
inline constexpr std::size_t kLibsshWindow = 1'280'000;

struct ChannelData {
  std::string bytes;
  bool is_stderr = false;
};
struct ChannelEof {};
struct ChannelExitStatus {
  int status = 0;
};
struct ChannelClose {};
using ChannelEvent = std::variant<ChannelData, ChannelEof, ChannelExitStatus, ChannelClose>;

namespace detail {
class Core;
class Actor;
struct Access;
}  // namespace detail

// Sees every message of one channel on the connection's own thread before it would go to the channel's queue,
// and may take a message there itself: a consumer that holds nothing of the channel in hand hands small output
// on at once instead of waking a task for it. What it does not take it queues itself, through `queue`, so that
// its own state and the queue's content change under one lock of its own.
class ChannelTap {
 public:
  enum class Outcome { taken, queued, dropped };
  ChannelTap() = default;
  ChannelTap(const ChannelTap&) = delete;
  ChannelTap& operator=(const ChannelTap&) = delete;
  virtual ~ChannelTap() = default;
  // Runs inside the connection's loop: it must not wait. `dropped` when it neither took the message nor could
  // queue it (the queue's receiver is gone).
  virtual Outcome pass(ChannelEvent event, const rt::Sender<ChannelEvent>& queue) = 0;
};

// Writes to one channel from any thread without a task that awaits each: every write is queued behind
// everything asked of the channel before it (through this writer, another one or the `Channel`), and
// `done` runs on the connection's own thread once libssh has taken every byte, or with the error (it must
// not wait). Once a write of this writer has failed, its later writes send nothing and fail too.
class ChannelWriter {
 public:
  using Done = std::move_only_function<void(std::expected<void, Error>)>;
  // A completion that also gets the written string back (its bytes are libssh's copies by then), so that a
  // writer of bulk data fills the same storage again instead of a fresh mapping of the heap each time.
  using Returned = std::move_only_function<void(std::expected<void, Error>, std::string storage)>;
  ChannelWriter() = default;
  // False when the connection has ended: nothing was queued and `done` is dropped uncalled. `done` is also
  // dropped uncalled when the connection ends before the write has finished.
  bool write(std::string bytes, Done done) const;
  bool write(std::string bytes, Returned done) const;
  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  friend class Channel;
  ChannelWriter(std::shared_ptr<detail::Core> core, std::uint64_t id)
      : core_(std::move(core)), id_(id), failed_(std::make_shared<std::atomic<bool>>(false)) {}
  std::shared_ptr<detail::Core> core_;
  std::uint64_t id_ = 0;
  std::shared_ptr<std::atomic<bool>> failed_;  // touched on the connection's thread only
};

// The end of a socket bridge (a tunnelled connection): the queue ends, with no item, once the bridge has
// ended and the actor has closed both the socket and the channel.
using BridgeEnd = rt::Receiver<std::monostate>;

// A tunnelled connection for `Connection::open_tunnel`.
struct TunnelRequest {
  std::string host;  // the destination, as the server resolves it
  std::uint32_t port = 0;
  std::string originator_address;
  std::uint32_t originator_port = 0;
  int fd = -1;           // the connected local socket
  std::string first;     // written to the socket before the channel's data
  std::string early;     // sent on the channel before what is read from the socket
  std::string refusal;   // written to the socket when the channel cannot be opened
};

// Told what became of a tunnelled connection (`Connection::open_tunnel`); its end is the bridge's.
class TunnelWatcher {
 public:
  TunnelWatcher() = default;
  TunnelWatcher(const TunnelWatcher&) = delete;
  TunnelWatcher& operator=(const TunnelWatcher&) = delete;
  virtual ~TunnelWatcher() = default;
  // Once: the channel is open and bridged, or why it could not be opened. Runs on the connection's thread
  // (or the caller's when the connection has already ended), so it must not wait for anything.
  virtual void opened(std::expected<void, Error> result) = 0;
};

// A handle to one channel of a connection. Moving it keeps the channel; destroying it closes the channel.
class Channel {
 public:
  Channel() = default;
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  // Channel requests, each answered by the server (a refusal is an error). One at a time per channel, in
  // the order they were made.
  rt::Task<std::expected<void, Error>> request_pty(std::string term, std::uint32_t cols, std::uint32_t rows);
  rt::Task<std::expected<void, Error>> request_shell();
  rt::Task<std::expected<void, Error>> request_exec(std::string command);
  rt::Task<std::expected<void, Error>> request_subsystem(std::string name);
  // No answer is awaited from the server; an error only when the request cannot be handed over.
  rt::Task<std::expected<void, Error>> window_change(std::uint32_t cols, std::uint32_t rows);
  // Completes once libssh has taken every byte (waiting for the peer's window as needed).
  rt::Task<std::expected<void, Error>> write(std::string bytes);
  rt::Task<std::expected<void, Error>> send_eof();
  // Closes the channel without waiting; later calls fail, the event queue ends.
  void close();
  // A writer for this channel (see ChannelWriter); an empty one for a closed channel.
  [[nodiscard]] ChannelWriter writer() const;
  // From the reply on, every message of the channel passes through `tap` (ChannelTap) before its queue.
  rt::Task<std::expected<void, Error>> set_tap(std::shared_ptr<ChannelTap> tap);

  // The channel's messages; the queue ends after ChannelClose, or without it when the connection is lost.
  [[nodiscard]] rt::Receiver<ChannelEvent>& events() noexcept { return events_; }
  // Hands back the storage of a data message that the caller has finished with, for the connection to fill
  // again (a consumer of bulk data saves the heap a fresh mapping per message). Optional; small storage is freed.
  void give_back(std::string bytes) const;
  explicit operator bool() const noexcept { return core_ != nullptr; }

  // Hands the channel and the connected socket `fd` (owned by the call from here on) to the connection's
  // actor, which copies bytes both ways between them: what the channel's queue holds goes to the socket
  // first (its end of file and close too), the socket's end of data becomes the channel's end of file while
  // the channel's data still flows, and the channel's end of file shuts the socket's writing half while the
  // socket's data still flows. The bridge ends once both directions have ended, at the first error, at the
  // channel's close or with the connection; then the socket and the channel are closed.
  BridgeEnd bridge(int fd) &&;

 private:
  friend class detail::Actor;
  friend struct detail::Access;
  Channel(std::shared_ptr<detail::Core> core, std::uint64_t id, rt::Receiver<ChannelEvent> events)
      : core_(std::move(core)), id_(id), events_(std::move(events)) {}
  rt::Task<std::expected<void, Error>> request(int kind, std::string text, std::uint32_t a, std::uint32_t b);

  std::shared_ptr<detail::Core> core_;
  std::uint64_t id_ = 0;
  rt::Receiver<ChannelEvent> events_;
  mutable bool gives_back_ = false;  // the actor has been told (`give_back`)
};

// A channel that the server opened for a remote forward.
struct ForwardedTcpip {
  Channel channel;
  std::uint32_t connected_port = 0;
};
// Called on the connection's own thread: it must not wait; it takes the channel over (typically to a task).
using ForwardHandler = std::function<void(ForwardedTcpip)>;

// Keepalive settings of a connection.
struct Liveness {
  std::chrono::milliseconds interval{30'000};
  unsigned max_unanswered = 3;
  // How long a global request (tcpip-forward, its cancel, the keepalive) waits for the server's answer.
  std::chrono::milliseconds global_answer_wait{20'000};
};

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Disconnects (when not done yet) and ends the actor; a connection tunnelled through another keeps that
  // one alive until it has gone itself, so a chain is closed innermost first.
  ~Connection();

  // `backlog`: the bound of the channel's queue (at most kChannelBacklog).
  rt::Task<std::expected<Channel, Error>> open_session(std::size_t backlog = kChannelBacklog);
  // A direct-tcpip channel to host:port as the server resolves it.
  rt::Task<std::expected<Channel, Error>> open_direct_tcpip(std::string host, std::uint32_t port,
                                                            std::string originator_address,
                                                            std::uint32_t originator_port);
  // A direct-tcpip channel bridged to the connected socket `fd` once it is open, as `Channel::bridge` does,
  // with `first` written to the socket before anything else and `early` (bytes already read from the socket)
  // sent on the channel before what is read from the socket. The socket is the actor's from the call on:
  // when the channel cannot be opened (the server refuses, the connection is gone) `refusal` is written to it
  // (as far as it takes it at once) and it is closed. Nothing waits: the watcher hears the open's outcome
  // once and is dropped when the bridge has ended (or after a failure), on whichever thread that happens.
  void open_tunnel(TunnelRequest request, std::unique_ptr<TunnelWatcher> watcher);
  // The tcpip-forward global request: the port the server listens on (the one asked for, or, when 0 was
  // asked, the one libssh read from the server's answer: libssh reads it from the last packet it received,
  // which other traffic can make wrong). A refusal, an SSH_MSG_UNIMPLEMENTED, or no answer within
  // `Liveness::global_answer_wait` fails it, and so does the cancel.
  rt::Task<std::expected<std::uint32_t, Error>> listen_forward(std::string address, std::uint32_t port);
  rt::Task<std::expected<void, Error>> cancel_forward(std::string address, std::uint32_t port);
  // The handler of forwarded-tcpip channels whose connected port is `port`; channels for a port without
  // a handler are closed unused.
  void set_forward_handler(std::uint32_t port, ForwardHandler handler);
  void remove_forward_handler(std::uint32_t port);

  // Sends SSH_MSG_DISCONNECT (by application) and ends every channel; completes once it was handed over.
  rt::Task<std::expected<void, Error>> disconnect();
  // False once the connection has ended (disconnected, closed by the server, or lost).
  [[nodiscard]] bool alive() const noexcept;
  // Why the connection ended, once it has: "disconnected", "closed by the server" or "keepalive lost" etc.
  [[nodiscard]] std::optional<std::string> end_reason() const;

  // The number of the actor's thread-owned channels still open (tests and benchmarks).
  rt::Task<std::size_t> channel_count();
  // The data bytes queued on its channels and not taken yet, bridges to later hops included (tests).
  rt::Task<std::size_t> queued_bytes();
  // The same and what libssh holds of its channels' data, received and not handed over yet (tests).
  rt::Task<std::size_t> held_bytes();

 private:
  friend struct detail::Access;
  Connection(std::shared_ptr<detail::Core> core, std::shared_ptr<Connection> via)
      : core_(std::move(core)), via_(std::move(via)) {}
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<Connection> via_;  // the hop this one is tunnelled through
};

}  // namespace hal::ssh
