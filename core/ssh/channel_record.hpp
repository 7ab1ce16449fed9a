#pragma once
// Inside the SSH module: what the actor keeps of each channel of its connection (its queue, what libssh holds
// back, its pending operations) and of the socket bridged to it, and the sizes that bound them.

#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime/queue.hpp"
#include "core/ssh/connection_core.hpp"

namespace hal::ssh::detail {

// Bytes waiting towards a bridged socket. What a send took leaves from the front without moving the rest (a
// slow reader takes a little at a time of up to `kChannelBacklog`); the rest moves down only once the taken
// part is at least as large or the storage would have to grow, so the storage stays near the bound.
class SendBuffer {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return buf_.size() - off_; }
  [[nodiscard]] bool empty() const noexcept { return off_ == buf_.size(); }
  [[nodiscard]] const char* data() const noexcept { return buf_.data() + off_; }
  void append(const char* bytes, std::size_t len) {
    if (off_ > 0 && (off_ >= buf_.size() - off_ || buf_.size() + len > buf_.capacity())) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    buf_.append(bytes, len);
  }
  void append(const std::string& bytes) { append(bytes.data(), bytes.size()); }
  void assign(std::string bytes) {
    buf_ = std::move(bytes);
    off_ = 0;
  }
  void consume(std::size_t len) {
    off_ += len;
    if (off_ == buf_.size()) clear();
  }
  // Gives back storage far larger than what is held: a socket that has stopped taking keeps its last bytes
  // for as long as its reader waits, and the storage of the stream that filled it before is not needed then.
  void trim() {
    if (buf_.capacity() <= 2 * size() + 64 * 1024) return;
    std::string kept(data(), size());
    buf_ = std::move(kept);
    off_ = 0;
  }
  void clear() noexcept {
    buf_.clear();
    off_ = 0;
  }

 private:
  std::string buf_;
  std::size_t off_ = 0;
};

// Bytes for a bridged socket are sent in batches of this many while the connection's stream keeps coming in
// (libssh reads it 4 KiB per poll, so one SSH packet takes several polls), so that a download costs one send
// per batch, not one per packet. What is left goes in the first round that read nothing from the server, and
// at the latest `kMaxDeferRounds` rounds (up to 256 KiB of the stream) after its first byte came (a quiet
// tunnel beside a busy one is not held back by the other's stream).
inline constexpr std::size_t kSendBatch = 256 * 1024;
inline constexpr std::uint64_t kMaxDeferRounds = 8;
// While the stream's read-ahead drains, a round of the loop gives libssh up to this many more pieces of 4 KiB
// after the first.
inline constexpr unsigned kDrainPolls = 7;

// A channel's standard output is gathered while the stream's read-ahead still holds bytes (libssh takes them
// 4 KiB at a time, and a 32 KiB packet takes eight) and goes to the queue as one message: once
// the read-ahead is empty or no longer drains (the next poll may wait), once this many bytes are gathered, and
// always before anything else of the channel (standard error, end of file, exit status, close). So a download
// wakes its consumer once per read of the stream, not once per packet. The gathered bytes count towards the
// queue's bound from the start.
inline constexpr std::size_t kDeliverBatch = 256 * 1024;
// Room past `kDeliverBatch` for the packet that completes a batch (the server's packets carry at most 32 KiB).
inline constexpr std::size_t kBatchSlack = 64 * 1024;
// A batch below this size leaves in storage of its own size also for a consumer that gives storage back.
inline constexpr std::size_t kSmallBatch = 64 * 1024;

// A bridge's receive window follows what its socket takes, as TCP's receive buffer follows what the reader
// takes: it starts at libssh's own size and, while the socket keeps taking, grows to twice what the socket took
// in one round trip of the connection, up to `kBridgeWindowMax`, so that a link with delay stays full. It is
// topped up once a quarter of it came in (libssh itself waits until half is gone). While the socket takes
// nothing the window is left to run down, so a stalled connection holds at most what it was last given.
inline constexpr std::uint32_t kBridgeWindowStart = 1'280'000;
inline constexpr std::uint32_t kBridgeWindowMax = std::uint32_t{8} << 20;
// The shortest span over which the socket's rate is measured.
inline constexpr auto kMinRateSpan = std::chrono::milliseconds(2);
// Whatever the round trip, the window grows to what the socket takes in this long: on a fast link the bytes in
// flight (the socket's buffers, the read-ahead, the packet being read) are a large part of libssh's first
// window, and the server would run out of it between two top-ups.
inline constexpr auto kMinWindowTime = std::chrono::milliseconds(4);
// A tunnelled connection's bytes for its socket while the socket takes nothing more (`kTunnelBacklog` while it
// does): libssh then keeps the rest and grows the window no further.
inline constexpr std::size_t kStalledBacklog = 64 * 1024;

// What the bridges may hand libssh beyond what it has written to the stream. libssh queues whatever the
// stream does not take at once, and past its buffer limit (256 MiB) the write fails and the connection's stream
// is broken: hundreds of uploads at once outrun a server that reads slowly. The bound holds them in their
// sockets instead.
inline constexpr std::size_t kUnsentBound = std::size_t{4} << 20;

// One step of a pending operation: true once it has finished (and answered).
using Step = std::move_only_function<bool(Actor&)>;

// The socket side of a bridged channel: bytes copied both ways between the channel and a socket, for a
// tunnelled connection or the transport of the next hop. The socket closes with it, unless it is still the
// open's (`borrowed`).
struct Bridge {
  Bridge(int socket, bool tunnelled) : fd(socket), tunnel(tunnelled) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge() {
    if (fd >= 0 && !borrowed) ::close(fd);
  }

  int fd = -1;
  SendBuffer to_fd;
  std::string to_channel;
  bool fd_eof = false, shut_wr = false;
  short registered = 0;
  // What the last poll (or call) showed of the socket: not readable once a read found it empty, not
  // writable once a send could not take everything; poll sets them again. Saves a failing call per round.
  bool fd_readable = true, fd_writable = true;
  // How much one read of the socket asks for: it doubles after each read that filled it, up to the pending
  // bound, so a streaming upload takes 256 KiB a read while a quiet connection never holds a large buffer.
  std::size_t read_size = 32 * 1024;
  std::uint64_t pending_round = 0;  // the round in which `to_fd` last went from empty to not empty
  // The receive window (0: not set yet): bytes taken from libssh, bytes the socket took, what had been taken
  // when the window was last topped up, and the span over which the socket's rate is measured.
  std::uint32_t rwnd = 0;
  std::uint64_t taken = 0, sent = 0, granted_at = 0, span_sent = 0;
  Clock::time_point span_start{};
  bool span_restart = false;  // the socket stalled: the span begins when it takes again
  // A tunnelled connection's bridge (not a jump hop's): the two directions end on their own (half-close),
  // and `done` (a channel's bridge) or `watcher` (`open_tunnel`) is dropped when the bridge ends.
  bool tunnel = false;
  bool eof_sent = false;
  // The socket belongs to the open in flight (`PendingTunnel`): the bridge neither closes nor touches it.
  bool borrowed = false;
  rt::Sender<std::monostate> done;
  std::unique_ptr<TunnelWatcher> watcher;
};

// One channel of the connection, or a bridge that only delivers what a closed channel left.
struct ChannelRecord {
  std::uint64_t id = 0;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  Actor* actor = nullptr;
  rt::Sender<ChannelEvent> events;  // empty once closed or bridged
  std::shared_ptr<Backlog> backlog;  // for `events`
  std::shared_ptr<ChannelTap> tap;   // sees what goes to `events` first (Channel::set_tap)
  // A receive window larger than libssh's own (0: libssh's): the bytes taken since it was last grown.
  std::uint32_t window = 0;
  std::uint64_t window_used = 0;
  // libssh holds bytes of this channel that it has not handed over (the bound was reached): the end of
  // file, exit status and close that arrive meanwhile wait in `deferred` until those bytes are through.
  bool held = false;
  std::size_t in_libssh[2] = {0, 0};  // what libssh holds of standard output and error (while `held`)
  std::vector<ChannelEvent> deferred;
  std::string batch;                // standard output gathered for one message (`kDeliverBatch`)
  bool recycles = false;            // its consumer gives messages' storage back (`Core::keep_spare`)
  std::deque<Step> ops;             // requests, writes and end of file, in order
  bool open = false;                // the open has completed
  bool dead = false;                // to be freed at the end of this round
  bool remote_eof = false, remote_closed = false;  // the server's end of file, its close
  // The socket the channel's bytes go to and come from (a tunnelled connection, the next hop's transport).
  std::optional<Bridge> bridge;
  bool probe = false;  // the keepalive's channel open, never handed out
};

}  // namespace hal::ssh::detail
