// The connection actor: one thread per connection owns the libssh session and all its channels.
//
// The thread first runs the handshake, the host-key check and the authentication in blocking mode (nothing
// else can use the session yet), answers the connect, then switches libssh to non-blocking mode and loops:
// run the queued commands, advance every pending operation (libssh's non-blocking calls are repeated until
// they stop saying SSH_AGAIN), move the bytes of bridged channels, accept forwarded channels, tick the
// keepalive, then wait in ssh_event_dopoll for the socket, an eventfd written by every command post, or the
// next keepalive tick.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log/log.hpp"
#include "core/ssh/actor.hpp"
#include "core/ssh/auth.hpp"
#include "core/ssh/read_ahead.hpp"

namespace hal::ssh::detail {

using Clock = std::chrono::steady_clock;

class Core;
using Command = std::move_only_function<void(Actor&)>;

// A tunnelled connection whose channel has not opened yet; it owns the socket and the watcher. Dropped
// unsettled (the command never ran, or the connection ended during the open), it fails as a refused open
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

// The actor's eventfd: written by every command post and by a consumer that has caught up (`Backlog`).
// Shared, so that a channel's queue may outlive the connection and still wake nothing wrong.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) internal_fault("eventfd failed");
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() { ::close(fd_); }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto n = ::read(fd_, &value, sizeof value);
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// The data bytes of one channel that are in its queue and not taken yet. The queue's on-take hook counts
// them down (on the consumer's thread) and wakes the actor once they fall below half the bound while the
// actor holds bytes back in libssh.
struct Backlog {
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> want_wake{false};
};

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
// (libssh reads it 4 KiB per poll, so one SSH packet takes several rounds of the loop), so that a download
// costs one send per batch, not one per packet. What is left goes in the first round that read nothing from
// the server, and at the latest `kMaxDeferRounds` rounds after its first byte came (a quiet tunnel beside a
// busy one is not held back by the other's stream).
inline constexpr std::size_t kSendBatch = 256 * 1024;
inline constexpr std::uint64_t kMaxDeferRounds = 64;

// A channel's standard output is gathered while the stream's read-ahead still holds bytes (each round of the
// loop gives libssh 4 KiB of them, and a 32 KiB packet takes eight) and goes to the queue as one message: once
// the read-ahead is empty or no longer drains (the next poll may wait), once this many bytes are gathered, and
// always before anything else of the channel (standard error, end of file, exit status, close). So a download
// wakes its consumer once per read of the stream, not once per packet. The gathered bytes count towards the
// queue's bound from the start.
inline constexpr std::size_t kDeliverBatch = 256 * 1024;
// Room past `kDeliverBatch` for the packet that completes a batch (the server's packets carry at most 32 KiB).
inline constexpr std::size_t kBatchSlack = 64 * 1024;

// A bridge's receive window follows what its socket takes, as TCP's receive buffer follows what the reader
// takes: it starts at libssh's own size and, while the socket keeps taking, grows to twice what the socket took
// in one round trip of the connection, up to `kBridgeWindowMax`, so that a link with delay stays full. It is
// topped up once a quarter of it came in (libssh itself waits until half is gone). While the socket takes
// nothing the window is left to run down, so a stalled connection holds at most what it was last given.
inline constexpr std::uint32_t kBridgeWindowStart = 1'280'000;
inline constexpr std::uint32_t kBridgeWindowMax = std::uint32_t{8} << 20;
// The shortest span over which the socket's rate is measured.
inline constexpr auto kMinRateSpan = std::chrono::milliseconds(2);
// A tunnelled connection's bytes for its socket while the socket takes nothing more (`kTunnelBacklog` while it
// does): libssh then keeps the rest and grows the window no further.
inline constexpr std::size_t kStalledBacklog = 64 * 1024;

// ---- The actor ------------------------------------------------------------------------------------------

class Actor {
 public:
  using Reply = rt::Sender<std::expected<void, Error>>;
  // One step of a pending operation: true once it has finished (and answered).
  using Step = std::move_only_function<bool(Actor&)>;
  // One step of a global request; given an error (not null), it answers with it and gives up (libssh's request stays
  // pending inside libssh).
  using GlobalStep = std::move_only_function<bool(Actor&, Error* abandon)>;
  struct Global;  // (complete after the class: its step names the class)

  struct Rec {
    std::uint64_t id = 0;
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cb{};
    Actor* actor = nullptr;
    rt::Sender<ChannelEvent> events;  // empty once closed or for a bridge
    std::shared_ptr<Backlog> backlog;  // for `events`
    std::shared_ptr<ChannelTap> tap;   // sees what goes to `events` first (Channel::set_tap)
    // A receive window larger than libssh's own (0: libssh's): the bytes taken since it was last grown.
    std::uint32_t window = 0;
    std::uint64_t window_used = 0;
    // libssh holds bytes of this channel that it has not handed over (the bound was reached): the end of
    // file, exit status and close that arrive meanwhile wait in `deferred` until those bytes are through.
    bool held = false;
    std::vector<ChannelEvent> deferred;
    std::string batch;                // standard output gathered for one message (`kDeliverBatch`)
    std::deque<Step> ops;             // requests, writes and end of file, in order
    bool open = false;                // the open has completed
    bool dead = false;                // to be freed at the end of this round
    // bridge
    int fd = -1;
    SendBuffer to_fd;
    std::string to_channel;
    bool fd_eof = false, remote_eof = false, remote_closed = false, shut_wr = false;
    short registered = 0;
    // What the last poll (or call) showed of the socket: not readable once a read found it empty, not
    // writable once a send could not take everything; poll sets them again. Saves a failing call per round.
    bool fd_readable = true, fd_writable = true;
    // How much one read of the socket asks for: it doubles after each read that filled it, up to the pending
    // bound, so a streaming upload takes 256 KiB a read while a quiet connection never holds a large buffer.
    std::size_t read_size = 32 * 1024;
    std::uint64_t pending_round = 0;  // the round in which `to_fd` last went from empty to not empty
    // The bridge's receive window (0: not set yet): bytes taken from libssh, bytes the socket took, what
    // had been taken when the window was last topped up, and the span over which the socket's rate is measured.
    std::uint32_t rwnd = 0;
    std::uint64_t taken = 0, sent = 0, granted_at = 0, span_sent = 0;
    Clock::time_point span_start{};
    bool span_restart = false;  // the socket stalled: the span begins when it takes again
    // A tunnelled connection's bridge (not a jump hop's): the two directions end on their own (half-close),
    // and `done` (a channel's bridge) or `watcher` (`open_tunnel`) is dropped when the bridge ends.
    bool tunnel = false;
    bool eof_sent = false;
    // The socket belongs to the open in flight (`PendingTunnel`): the record neither closes nor touches it.
    bool borrowed = false;
    rt::Sender<std::monostate> done;
    std::unique_ptr<TunnelWatcher> watcher;
    bool probe = false;  // the keepalive's channel open, never handed out
  };

  Actor(std::shared_ptr<Core> core, StartParams params) : core_(std::move(core)), params_(std::move(params)) {}

  void run(rt::Sender<std::expected<void, Error>> connected);

  // ---- commands (run on the actor thread) ----
  void open_channel(std::move_only_function<int(ssh_channel)> open, rt::Sender<std::expected<Channel, Error>> reply);
  // A direct-tcpip channel that carries `fd` from the moment it opens (the next hop's greeting follows the
  // open confirmation at once).
  void open_bridge(std::string host, std::uint32_t port, int fd, Reply reply);
  // A tunnelled connection: a direct-tcpip channel bridged to its socket once open (`Connection::open_tunnel`).
  void open_tunnel(PendingTunnel pending);
  // An open channel (its queued messages taken from `queued`) bridged to `fd`, which the actor owns.
  void bridge_channel(std::uint64_t id, int fd, rt::Receiver<ChannelEvent> queued, rt::Sender<std::monostate> done);
  void channel_step(std::uint64_t id, Step step, Reply reply);
  void channel_close(std::uint64_t id);
  void set_tap(std::uint64_t id, std::shared_ptr<ChannelTap> tap, Reply reply) {
    Rec* r = find(id);
    if (r == nullptr || r->fd >= 0 || !r->events) {
      reply.send(std::unexpected(Error::message("the SSH channel is closed")));
      return;
    }
    r->tap = std::move(tap);
    reply.send({});
  }
  void set_window(std::uint64_t id, std::uint32_t bytes) {
    if (Rec* r = find(id); r != nullptr && r->fd < 0) {
      r->window = bytes;
      r->window_used = bytes;  // grown in this round
    }
  }
  void global(GlobalStep step);
  // libssh only logs an SSH_MSG_UNIMPLEMENTED: its log line is how the actor hears of one.
  void heard_unimplemented() { ++unimplemented_seen_; }
  void disconnect(Reply reply) {
    disconnect_reply_ = std::move(reply);
    stop_ = true;
  }
  void enable_forwarding() { forwarding_ = true; }
  // A channel that has closed in this round (it is freed at its end) no longer counts.
  [[nodiscard]] std::size_t channel_count() const {
    // (A bridge that only delivers what a closed channel left has no channel.)
    return static_cast<std::size_t>(std::ranges::count_if(
        recs_, [](const auto& e) { return !e.second->dead && e.second->ch != nullptr && !e.second->probe; }));
  }
  [[nodiscard]] std::size_t queued_bytes() const {
    std::size_t total = 0;
    for (const auto& [id, r] : recs_) total += r->backlog ? r->backlog->bytes.load() : r->to_fd.size();
    return total;
  }
  [[nodiscard]] ssh_session session() const { return s_; }
  Rec* find(std::uint64_t id) {
    const auto it = recs_.find(id);
    return it == recs_.end() || it->second->dead ? nullptr : it->second.get();
  }
  // Also a channel that has closed but is not freed yet (its pending operations finish first).
  Rec* find_any(std::uint64_t id) {
    const auto it = recs_.find(id);
    return it == recs_.end() || it->second->ch == nullptr ? nullptr : it->second.get();
  }

 private:
  std::expected<void, Error> handshake();
  void loop();
  void progress();
  void flush_bridge(Rec& r);
  void end_bridge(Rec& r);
  void sync_bridge_poll(Rec& r);
  void accept_forwards();
  void keepalive_tick(Clock::time_point now);
  void send_probe();
  void run_globals();
  void take_early(Rec& r);
  rt::Receiver<ChannelEvent> attach_queue(Rec& r);
  ChannelTap::Outcome post_event(Rec& r, ChannelEvent event);
  void deliver(Rec& r, const char* bytes, std::size_t len, bool is_stderr);
  void flush_batch(Rec& r);
  void flush_batches();
  void keep_window(Rec& r);
  void tune_window(Rec& r);
  // Asks libssh for up to `window` bytes without waiting: its read first grows the channel's window to the count
  // asked. What it read, in the scratch buffer (valid until the next call); empty when nothing came.
  std::string_view read_to_window(Rec& r, std::uint32_t window);
  // The connection's round trip, from answers the loop waited for (channel opens, keepalives): the smallest.
  void rtt_sample(Clock::duration d) {
    if (!rtt_measured_ || d < rtt_) rtt_ = d;
    rtt_measured_ = true;
  }
  // What a channel's queue, or a bridge's bytes for its socket, may hold before libssh keeps the rest. A
  // tunnelled connection whose socket is full holds less, so that libssh stops growing the window at once.
  [[nodiscard]] static std::size_t backlog_bound(const Rec& r) {
    if (r.fd < 0 || !r.tunnel) return kChannelBacklog;
    return r.fd_writable ? kTunnelBacklog : kStalledBacklog;
  }
  void pass_on(Rec& r, ChannelEvent event);
  void hold(Rec& r);
  void release_held(Rec& r);
  void release_all_held();
  bool reap();
  void run_ops(Rec& r);
  void kill(Rec& r, bool notify_close);
  void teardown();
  std::unique_ptr<Rec> new_rec(ssh_channel ch);
  void remember_stream();
  void close_stream();

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user);
  static void on_eof(ssh_session, ssh_channel, void* user);
  static void on_close(ssh_session, ssh_channel, void* user);
  static void on_exit_status(ssh_session, ssh_channel, int status, void* user);
  static int on_fd(socket_t, int revents, void* user);
  static int on_wake(socket_t, int, void* user);

  std::shared_ptr<Core> core_;
  StartParams params_;
  ssh_session s_ = nullptr;
  ssh_event ev_ = nullptr;
  ssh_counter_struct in_counter_{}, out_counter_{};
  std::unordered_map<std::uint64_t, std::unique_ptr<Rec>> recs_;
  std::list<Step> opens_;          // channel opens in flight, independent of each other
  // An open in flight only moves on with a packet from the server; asking libssh again before one came would
  // only cost a poll per open and round (100 SOCKS5 clients at once: 100 polls of every socket per round).
  bool opens_added_ = false;
  std::uint64_t opens_seen_packets_ = 0;
  std::list<Global> globals_;      // global requests, one at a time
  // The server answered a global request with SSH_MSG_UNIMPLEMENTED (RFC 4253 11.4: it does not know the
  // message type), so it will answer every later one the same way: they fail at once.
  bool globals_unimplemented_ = false;
  // libssh keeps one global request pending at a time and a request given up on (unanswered, or answered
  // with SSH_MSG_UNIMPLEMENTED, which libssh ignores) stays pending there: the next one would take its late
  // answer as its own. Until that answer has come no global request is sent.
  bool global_slot_owed_ = false;
  std::uint64_t unimplemented_seen_ = 0;
  bool forwarding_ = false;  // a tcpip-forward was granted: the server may open forwarded channels
  std::uint64_t next_id_ = 1;
  bool stop_ = false;
  std::string end_reason_ = "disconnected";
  bool sends_deferred_ = false;  // a bridge holds bytes back for a batch: the next poll must not wait
  std::uint64_t round_ = 0;       // rounds of the loop
  std::uint64_t socket_in_seen_ = 0;
  bool inbound_ = false;  // the last poll read bytes of the server's stream
  std::unique_ptr<char[]> window_scratch_;  // for keep_window and tune_window
  // Until an answer is timed, half the key exchange's time stands for the round trip.
  Clock::duration rtt_{};
  bool rtt_measured_ = false;
  std::uint32_t window_scratch_size_ = 0;
  std::optional<Reply> disconnect_reply_;
  // The stream's identity, to tell whether libssh has closed it already (its number may be reused since).
  struct stat stream_ {};
  bool stream_known_ = false;
  // keepalive
  Clock::time_point next_tick_{};
  std::uint64_t tick_packets_ = 0;  // the server's packets counted at the last tick
  unsigned missed_ = 0;
  bool probe_pending_ = false;  // a keepalive (request or channel open) is not answered yet
};

struct Actor::Global {
  GlobalStep step;
  bool started = false;
  Clock::time_point deadline{};
  std::uint64_t unimplemented_before = 0;
};

void Actor::global(GlobalStep step) { globals_.push_back(Global{std::move(step)}); }

// ---- The part shared by the handles and the actor -----------------------------------------------------

class Core {
 public:
  Core() : waker_(std::make_shared<Waker>()) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() { stop_and_join(); }

  // Queues a command and wakes the actor; false once the actor has ended (the command is dropped).
  bool post(Command command) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      commands_.push_back(std::move(command));
      queued_.store(true, std::memory_order_release);
    }
    wake();
    return true;
  }
  void wake() const { waker_->wake(); }
  void drain_wake() const { waker_->drain(); }
  [[nodiscard]] int wake_fd() const noexcept { return waker_->fd(); }
  [[nodiscard]] const std::shared_ptr<Waker>& waker() const noexcept { return waker_; }

  // (Asked twice in every round of the loop: no lock.)
  [[nodiscard]] bool has_commands() const { return queued_.load(std::memory_order_acquire); }
  std::deque<Command> take_commands() {
    std::lock_guard lock(mu_);
    std::deque<Command> out;
    out.swap(commands_);
    queued_.store(false, std::memory_order_relaxed);
    return out;
  }
  // Marks the actor ended; commands still queued are returned so that their replies are dropped here.
  std::deque<Command> end(std::string reason) {
    std::lock_guard lock(mu_);
    ended_ = true;
    if (!reason_) reason_ = std::move(reason);
    alive_.store(false);
    std::deque<Command> out;
    out.swap(commands_);
    queued_.store(false, std::memory_order_relaxed);
    return out;
  }
  void set_alive() { alive_.store(true); }
  [[nodiscard]] bool alive() const noexcept { return alive_.load(); }
  [[nodiscard]] std::optional<std::string> reason() const {
    std::lock_guard lock(mu_);
    return reason_;
  }
  void request_stop() {
    stop_.store(true);
    wake();
  }
  [[nodiscard]] bool stop_requested() const noexcept { return stop_.load(); }

  void set_forward(std::uint32_t port, ForwardHandler handler) {
    std::lock_guard lock(fwd_mu_);
    forwards_[port] = std::move(handler);
  }
  void remove_forward(std::uint32_t port) {
    std::lock_guard lock(fwd_mu_);
    forwards_.erase(port);
  }
  [[nodiscard]] std::optional<ForwardHandler> forward(std::uint32_t port) const {
    std::lock_guard lock(fwd_mu_);
    const auto it = forwards_.find(port);
    if (it == forwards_.end()) return std::nullopt;
    return it->second;
  }

  void start(std::thread thread) { thread_ = std::move(thread); }
  void stop_and_join() {
    if (!thread_.joinable()) return;
    request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // The connection's shutdown: the stream is shut so that a blocking handshake returns at once.
  // The stream of a handshake in progress, which the destructor of its connection shuts so that the blocking
  // handshake returns at once. The actor clears it before libssh may close the descriptor.
  void set_stream(int fd) {
    std::lock_guard lock(stream_mu_);
    stream_fd_ = fd;
  }
  void clear_stream() { set_stream(-1); }
  void shut_stream() {
    std::lock_guard lock(stream_mu_);
    if (stream_fd_ >= 0) ::shutdown(stream_fd_, SHUT_RDWR);
  }

 private:
  std::shared_ptr<Waker> waker_;
  mutable std::mutex mu_;
  std::deque<Command> commands_;
  std::atomic<bool> queued_{false};  // `commands_` is not empty
  bool ended_ = false;
  std::optional<std::string> reason_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> stop_{false};
  std::mutex stream_mu_;
  int stream_fd_ = -1;
  mutable std::mutex fwd_mu_;
  std::map<std::uint32_t, ForwardHandler> forwards_;
  std::thread thread_;
};

struct Access {
  static std::shared_ptr<Core>& core(Channel& c) { return c.core_; }
  static std::shared_ptr<Core>& core(Connection& c) { return c.core_; }
  static std::uint64_t id(const Channel& c) { return c.id_; }
  static Channel make_channel(std::shared_ptr<Core> core, std::uint64_t id, rt::Receiver<ChannelEvent> rx) {
    return Channel(std::move(core), id, std::move(rx));
  }
  static std::shared_ptr<Connection> make_connection(std::shared_ptr<Core> core, std::shared_ptr<Connection> via) {
    return std::shared_ptr<Connection>(new Connection(std::move(core), std::move(via)));
  }
};

namespace {

Error ended_error() { return Error::message("the SSH connection has ended"); }
// A reply that never came: the channel or the connection ended before the operation could finish.
Error unanswered_error() { return Error::message("the SSH channel or its connection has ended"); }

Error unimplemented_error() {
  return Error::message("the server does not implement global requests (SSH_MSG_UNIMPLEMENTED)");
}

// Waits for the one reply of a posted command; an ended actor gives `ended_error`. (The commands are built
// by plain functions: only this coroutine waits, with no lambda captures in a coroutine frame.)
template <class T>
rt::Task<std::expected<T, Error>> await_reply(bool posted, rt::Receiver<std::expected<T, Error>> rx) {
  if (!posted) co_return std::unexpected(ended_error());
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(unanswered_error());
  co_return std::move(*reply);
}

// Posts the command that `make` builds around the reply sender, and waits for the reply.
template <class T, class F>
rt::Task<std::expected<T, Error>> ask(const std::shared_ptr<Core>& core, F make) {
  auto [tx, rx] = rt::unbounded<std::expected<T, Error>>();
  const bool posted = core && core->post(make(std::move(tx)));
  return await_reply<T>(posted, std::move(rx));
}

std::string library_error(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("SSH library failure");
}

int clamp_int(std::uint32_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// libssh's own lines (its warning level and below only: higher levels dump packets, passwords included) go
// to the log facade as debug lines: at that level libssh reports routine events too.
void log_to_facade(int priority, const char* function, const char* buffer, void* user) {
  (void)function;
  if (user != nullptr && buffer != nullptr && std::strstr(buffer, "Received SSH_MSG_UNIMPLEMENTED") != nullptr) {
    static_cast<Actor*>(user)->heard_unimplemented();
  }
  if (priority <= SSH_LOG_WARN && hal::log::enabled(hal::log::Level::debug, "halcyra::ssh")) {
    hal::log::debug("halcyra::ssh", buffer != nullptr ? buffer : "");
  }
}

}  // namespace

PendingTunnel::~PendingTunnel() {
  if (watcher_) fail(unanswered_error());
}

void PendingTunnel::fail(Error why) {
  if (!watcher_) return;
  if (request_.fd >= 0) {
    if (!request_.refusal.empty()) {
      (void)::send(request_.fd, request_.refusal.data(), request_.refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(request_.fd);
    request_.fd = -1;
  }
  auto watcher = std::move(watcher_);
  watcher->opened(std::unexpected(std::move(why)));
}

std::unique_ptr<TunnelWatcher> PendingTunnel::succeed() {
  request_.fd = -1;
  auto watcher = std::move(watcher_);
  if (watcher) watcher->opened({});
  return watcher;
}

int Actor::on_wake(socket_t, int, void* user) {
  static_cast<Actor*>(user)->core_->drain_wake();
  return 0;
}

int Actor::on_fd(socket_t, int revents, void* user) {
  auto* r = static_cast<Rec*>(user);
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) r->fd_readable = true;
  if ((revents & (POLLOUT | POLLHUP | POLLERR)) != 0) r->fd_writable = true;
  return 0;
}

std::unique_ptr<Actor::Rec> Actor::new_rec(ssh_channel ch) {
  auto r = std::make_unique<Rec>();
  r->id = next_id_++;
  r->ch = ch;
  r->actor = this;
  r->cb.userdata = r.get();
  r->cb.channel_data_function = &Actor::on_data;
  r->cb.channel_eof_function = &Actor::on_eof;
  r->cb.channel_close_function = &Actor::on_close;
  r->cb.channel_exit_status_function = &Actor::on_exit_status;
  ssh_callbacks_init(&r->cb);
  ssh_set_channel_callbacks(ch, &r->cb);
  return r;
}

// libssh hands the data callback everything it holds for the stream (bytes held back before and the new
// packet's, in order) and keeps what the callback does not consume; it grows the SSH window only as far as
// bytes were consumed. So a channel with `kChannelBacklog` bytes not taken yet consumes nothing more, and the
// server stops after one window.
int Actor::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  // Callbacks run inside libssh's packet handling: they only record; the loop moves bytes on.
  auto* r = static_cast<Rec*>(user);
  if (r->dead) return static_cast<int>(len);
  const auto* bytes = static_cast<const char*>(data);
  std::size_t queued = 0;
  if (r->fd >= 0) {
    queued = r->to_fd.size();
  } else if (r->events) {
    queued = r->backlog->bytes.load();
  } else {
    return static_cast<int>(len);  // nobody takes it any more
  }
  const std::size_t bound = backlog_bound(*r);
  const std::size_t take = queued >= bound ? 0 : std::min<std::size_t>(len, bound - queued);
  if (take < len) r->actor->hold(*r);
  if (take == 0) return 0;
  if (r->fd >= 0) {
    if (r->to_fd.empty()) r->pending_round = r->actor->round_;
    r->to_fd.append(bytes, take);
    r->taken += take;
  } else {
    r->window_used += take;
    r->actor->deliver(*r, bytes, take, is_stderr != 0);
  }
  return static_cast<int>(take);
}

void Actor::on_eof(ssh_session, ssh_channel, void* user) {
  auto* r = static_cast<Rec*>(user);
  r->remote_eof = true;
  if (r->fd < 0) r->actor->pass_on(*r, ChannelEof{});
}

void Actor::on_close(ssh_session, ssh_channel, void* user) {
  auto* r = static_cast<Rec*>(user);
  r->remote_eof = true;
  r->remote_closed = true;
  if (r->fd >= 0) return;  // closed once what it carried is flushed
  r->actor->pass_on(*r, ChannelClose{});
}

void Actor::on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  auto* r = static_cast<Rec*>(user);
  r->actor->pass_on(*r, ChannelExitStatus{status});
}

rt::Receiver<ChannelEvent> Actor::attach_queue(Rec& r) {
  auto [tx, rx] = rt::unbounded<ChannelEvent>();
  r.backlog = std::make_shared<Backlog>();
  tx.set_on_take([backlog = r.backlog, waker = core_->waker()](const ChannelEvent& event) {
    const auto* d = std::get_if<ChannelData>(&event);
    if (d == nullptr) return;
    const auto left = backlog->bytes.fetch_sub(d->bytes.size()) - d->bytes.size();
    if (left < kChannelBacklog / 2 && backlog->want_wake.load() && backlog->want_wake.exchange(false)) {
      waker->wake();
    }
  });
  r.events = std::move(tx);
  return std::move(rx);
}

// Every message of a channel reaches its queue here; a tap may take it on the way (it then never counts
// towards the queue's bound).
ChannelTap::Outcome Actor::post_event(Rec& r, ChannelEvent event) {
  if (!r.events) return ChannelTap::Outcome::dropped;
  if (r.tap) return r.tap->pass(std::move(event), r.events);
  return r.events.send(std::move(event)) ? ChannelTap::Outcome::queued : ChannelTap::Outcome::dropped;
}

void Actor::deliver(Rec& r, const char* bytes, std::size_t len, bool is_stderr) {
  if (!r.events) return;
  r.backlog->bytes.fetch_add(len);
  if (!is_stderr) {
    // A batch that outgrows `kBatchSlack` is a stream: it takes its whole size at once instead of being copied
    // each time it doubles. (One that ends small after all is trimmed when it leaves.)
    const std::size_t need = r.batch.size() + len;
    if (need > kBatchSlack && need > r.batch.capacity()) r.batch.reserve(std::max(need, kDeliverBatch + kBatchSlack));
    r.batch.append(bytes, len);
    if (r.batch.size() >= kDeliverBatch) flush_batch(r);
    return;
  }
  flush_batch(r);
  if (post_event(r, ChannelData{std::string(bytes, len), true}) != ChannelTap::Outcome::queued) {
    r.backlog->bytes.fetch_sub(len);
  }
}

void Actor::flush_batch(Rec& r) {
  if (r.batch.empty()) return;
  std::string bytes;
  bytes.swap(r.batch);
  // A batch whose whole size was taken and which ended small gives back what it does not use: the queue's
  // bound counts bytes, not what holds them.
  if (bytes.capacity() > 2 * bytes.size() + 4096) bytes.shrink_to_fit();
  const std::size_t len = bytes.size();
  if (post_event(r, ChannelData{std::move(bytes), false}) != ChannelTap::Outcome::queued && r.backlog) {
    r.backlog->bytes.fetch_sub(len);
  }
}

void Actor::flush_batches() {
  for (auto& [id, r] : recs_) flush_batch(*r);
}

// libssh grows a channel's window to about 1.25 MB once it falls below half of that. A channel with a larger
// window of its own (`set_receive_window`) is grown here once half of it was taken: libssh's
// ssh_channel_read_timeout grows the window to the count asked (less what libssh holds) before it polls once.
// Only while nothing is held and the queue has room: then libssh holds nothing of the channel, and the data
// callback takes everything that poll completes, so the read itself finds nothing (should it find something,
// that goes to the queue like any other bytes). A held channel's window stays where it is (the queue's bound).
void Actor::keep_window(Rec& r) {
  // Room in the queue for whatever the one poll completes (a piece of the socket finishes a packet or two),
  // so that the bound is not reached inside it.
  constexpr std::size_t kPollRoom = 128 * 1024;
  if (r.window == 0 || r.window_used < r.window / 2 || r.held || r.dead || !r.open || r.ch == nullptr || r.fd >= 0 ||
      r.remote_eof || !r.events || r.backlog->bytes.load() + kPollRoom > kChannelBacklog ||
      ssh_channel_is_open(r.ch) == 0) {
    return;
  }
  r.window_used = 0;
  const std::string_view got = read_to_window(r, r.window);
  if (!got.empty()) {
    r.window_used += got.size();
    deliver(r, got.data(), got.size(), false);
  }
}

std::string_view Actor::read_to_window(Rec& r, std::uint32_t window) {
  if (window_scratch_size_ < window) {
    window_scratch_ = std::unique_ptr<char[]>(new char[window]);  // untouched: only what is copied is used
    window_scratch_size_ = window;
  }
  const int n = ssh_channel_read_timeout(r.ch, window_scratch_.get(), window, 0, 0);
  return n > 0 ? std::string_view(window_scratch_.get(), static_cast<std::size_t>(n)) : std::string_view{};
}

void Actor::tune_window(Rec& r) {
  if (r.dead || !r.open || r.ch == nullptr || r.held || r.remote_eof || r.fd < 0 || ssh_channel_is_open(r.ch) == 0) {
    return;
  }
  // The socket has stopped taking: no more window, and the rate is measured afresh once it takes again.
  if (!r.fd_writable && r.to_fd.size() >= kStalledBacklog) {
    r.span_sent = r.sent;
    r.span_restart = true;
    r.to_fd.trim();
    return;
  }
  bool grew = false;  // a larger window goes out at once
  if (r.rwnd == 0) {
    r.rwnd = kBridgeWindowStart;  // at once: the open gave the server only libssh's small first window
    r.span_start = Clock::now();
    r.span_sent = r.sent;
  } else {
    // The clock is read only once the socket has taken something since the span began (the loop turns once
    // per 4 KiB of the stream, and the socket takes a batch at a time).
    const auto now = r.sent != r.span_sent ? Clock::now() : Clock::time_point{};
    if (r.span_restart && now != Clock::time_point{}) {
      r.span_restart = false;
      r.span_start = now;
      r.span_sent = r.sent;
    }
    const auto span = now - r.span_start;
    if (now != Clock::time_point{} && rtt_ > Clock::duration::zero() &&
        span >= std::max<Clock::duration>(rtt_, kMinRateSpan)) {
      const double rate = static_cast<double>(r.sent - r.span_sent) / std::chrono::duration<double>(span).count();
      const double need = 2.0 * rate * std::chrono::duration<double>(rtt_).count();
      const std::uint32_t before = r.rwnd;
      if (need > static_cast<double>(r.rwnd)) {
        r.rwnd = static_cast<std::uint32_t>(
            std::min({need, 2.0 * static_cast<double>(r.rwnd), static_cast<double>(kBridgeWindowMax)}));
      }
      r.span_start = now;
      r.span_sent = r.sent;
      grew = r.rwnd > before;
    }
    if (!grew && r.taken - r.granted_at < r.rwnd / 4) return;
  }
  r.granted_at = r.taken;
  // libssh's read grows the window to the count asked before it looks for data; nothing is held (the data
  // callback took everything), and the quiet poll keeps it from reading the stream, which the loop does.
  const QuietPolls quiet;
  const std::string_view got = read_to_window(r, r.rwnd);
  if (!got.empty()) {
    if (r.to_fd.empty()) r.pending_round = round_;
    r.to_fd.append(got.data(), got.size());
    r.taken += got.size();
  }
}

// An end of file, exit status or close: passed on at once, or after the bytes libssh still holds.
void Actor::pass_on(Rec& r, ChannelEvent event) {
  if (r.held) {
    r.deferred.push_back(std::move(event));
    return;
  }
  flush_batch(r);
  const bool close = std::holds_alternative<ChannelClose>(event);
  (void)post_event(r, std::move(event));
  if (close) {
    r.dead = true;
    r.events = {};
    r.tap.reset();
  }
}

void Actor::hold(Rec& r) {
  r.held = true;
  if (r.backlog) r.backlog->want_wake.store(true);
}

// Moves what libssh holds for a held channel into its queue (or a bridge's buffer), as far as the bound
// lets it, and passes on what waited for those bytes once they are all through. Reading lets libssh grow
// the window again.
void Actor::release_held(Rec& r) {
  if (!r.held || r.ch == nullptr) return;
  const auto queued = [&r] {
    return r.fd >= 0 ? r.to_fd.size() : r.backlog ? r.backlog->bytes.load() : std::size_t{0};
  };
  const bool drop = r.fd < 0 && !r.events;  // nobody takes it any more
  const std::size_t bound = backlog_bound(r);
  char buf[16384];
  while (r.held && (drop || queued() < bound)) {
    bool any = false;
    for (const int is_stderr : {0, 1}) {
      const std::size_t room = drop ? sizeof buf : std::min(sizeof buf, bound - std::min(bound, queued()));
      if (room == 0) break;
      const int n = ssh_channel_read_nonblocking(r.ch, buf, static_cast<std::uint32_t>(room), is_stderr);
      if (n <= 0) continue;
      any = true;
      if (r.fd >= 0) {
        r.to_fd.append(buf, static_cast<std::size_t>(n));
        r.taken += static_cast<std::uint64_t>(n);
      } else if (!drop) {
        r.window_used += static_cast<std::uint64_t>(n);
        deliver(r, buf, static_cast<std::size_t>(n), is_stderr != 0);
      }
    }
    if (!any) {
      if (queued() >= bound) break;  // the room ran out, not the bytes
      r.held = false;
    }
  }
  if (r.held) {
    // Still over the bound: the consumer's next take below half wakes the actor.
    if (r.backlog) r.backlog->want_wake.store(true);
    return;
  }
  auto deferred = std::move(r.deferred);
  r.deferred.clear();
  for (auto& event : deferred) pass_on(r, std::move(event));
}

// Channels (not bridges: `flush_bridge` serves those) whose consumer has taken enough.
void Actor::release_all_held() {
  for (bool again = true; again;) {
    again = false;
    for (auto& [id, r] : recs_) {
      if (!r->held || r->dead || r->fd >= 0) continue;
      if (r->events && r->backlog->bytes.load() >= kChannelBacklog / 2) continue;
      release_held(*r);
      // The consumer may have caught up between the look and the flag: look again then.
      if (r->held && r->backlog->bytes.load() < kChannelBacklog / 2) again = true;
    }
  }
}

void Actor::remember_stream() { stream_known_ = params_.fd >= 0 && ::fstat(params_.fd, &stream_) == 0; }

// libssh 0.10 neither closes a stream given through SSH_OPTIONS_FD when the session is freed nor after its
// disconnect: without this the server would never see the connection end (its session, and every forward
// of it, would stay), nor would a jump hop's bridge. libssh closes it itself on some errors; then the number
// no longer names the same socket and is left alone.
void Actor::close_stream() {
  if (!stream_known_) return;
  stream_known_ = false;
  struct stat now {};
  if (::fstat(params_.fd, &now) == 0 && now.st_dev == stream_.st_dev && now.st_ino == stream_.st_ino) {
    ::close(params_.fd);
  }
}

void Actor::run(rt::Sender<std::expected<void, Error>> connected) {
  ssh_set_log_callback(&log_to_facade);  // per thread in libssh, as its user data
  ssh_set_log_userdata(this);

  auto result = handshake();
  core_->clear_stream();
  params_.hop.credential = PasswordCredential{};  // no secret stays in memory longer than needed
  if (!result) {
    for (auto& c : core_->end("connect failed")) (void)c;
    if (s_ != nullptr) {
      ssh_disconnect(s_);
      ssh_free(s_);
      s_ = nullptr;
    }
    close_stream();
    params_.events = {};
    params_.via.reset();
    connected.send(std::unexpected(std::move(result.error())));
    return;
  }
  params_.events = {};  // notices come only from the handshake
  core_->set_alive();
  connected.send({});
  connected = {};
  loop();
}

std::expected<void, Error> Actor::handshake() {
  const SshHop& hop = params_.hop;
  const std::string target = hop_target_text(hop.host, hop.port);
  const auto connect_error = [&](Error cause) -> Error {
    return UserError("net.connect").with_param("target", target).with_source(std::move(cause));
  };
  s_ = ssh_new();
  if (s_ == nullptr) {
    ::close(params_.fd);
    return std::unexpected(connect_error(Error::message("could not create an SSH session")));
  }
  const int verbosity = SSH_LOG_WARN;  // higher levels dump packets, passwords included
  const int no = 0;
  const int port = hop.port;
  const std::uint64_t rekey_data = 1ULL << 30;
  const std::uint32_t rekey_seconds = 3600;
  socket_t fd = params_.fd;
  remember_stream();
  bool ok = ssh_options_set(s_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == 0 &&
            ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
            ssh_options_set(s_, SSH_OPTIONS_HOST, hop.host.c_str()) == 0 &&
            ssh_options_set(s_, SSH_OPTIONS_PORT, &port) == 0 &&
            ssh_options_set(s_, SSH_OPTIONS_USER, hop.username.c_str()) == 0 &&
            ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == 0 &&
            ssh_options_set(s_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0 &&
            ssh_options_set(s_, SSH_OPTIONS_REKEY_DATA, &rekey_data) == 0 &&
            ssh_options_set(s_, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) == 0;
  // The stream: libssh uses it from here on (and closes it on some errors), but leaves it open when the session
  // is freed: `close_stream` does that.
  ok = ssh_options_set(s_, SSH_OPTIONS_FD, &fd) == 0 && ok;
  if (!ok) return std::unexpected(connect_error(Error::message(library_error(s_))));
  ssh_set_counters(s_, &out_counter_, &in_counter_);
  if (core_->stop_requested()) return std::unexpected(connect_error(Error::message("connection cancelled")));
  const auto kex_start = Clock::now();
  if (ssh_connect(s_) != SSH_OK) return std::unexpected(connect_error(Error::message(library_error(s_))));
  rtt_ = (Clock::now() - kex_start) / 2;  // the banners and the key exchange: about two round trips

  if (auto checked = check_host_key(s_, hop.host, hop.port, params_.verify_host_key, params_.events); !checked) {
    return std::unexpected(connect_error(std::move(checked.error())));
  }
  return authenticate(s_, hop);
}

namespace {
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
}  // namespace

void Actor::loop() {
  ssh_set_blocking(s_, 0);
  // The stream comes blocking (Asio hands a connected socket back so, and a jump hop's socket pair is made
  // so); libssh's non-blocking flush would then wait in send() until the server took everything, and the
  // whole connection (every channel, every command) would stand still while the server is slow to read.
  set_nonblocking(ssh_get_fd(s_));
  // libssh reads its stream 4 KiB per poll: the read-ahead reads it 256 KiB at a time underneath.
  ReadAhead ahead(ssh_get_fd(s_));
  ev_ = ssh_event_new();
  if (ev_ == nullptr || ssh_event_add_session(ev_, s_) != SSH_OK ||
      ssh_event_add_fd(ev_, core_->wake_fd(), POLLIN, &Actor::on_wake, this) != SSH_OK) {
    end_reason_ = "could not poll the connection";
    teardown();
    return;
  }
  next_tick_ = Clock::now() + params_.liveness.interval;
  tick_packets_ = in_counter_.in_packets;
  std::size_t ahead_before = 0;
  while (true) {
    ++round_;
    // (`out_counter_` is libssh's socket counter: it counts every read, also one of part of a packet.)
    inbound_ = out_counter_.in_bytes != socket_in_seen_;
    socket_in_seen_ = out_counter_.in_bytes;
    sends_deferred_ = false;
    if (core_->has_commands()) {
      for (auto& command : core_->take_commands()) command(*this);
    }
    if (core_->stop_requested()) stop_ = true;
    if (stop_) break;
    progress();
    // Closing a channel lets libssh read packets (its close flushes): what they started (a forwarded
    // channel's open, an open or request answered) is taken up before the wait, not after it.
    while (reap()) progress();
    if (stop_) break;
    const auto status = ssh_get_status(s_);
    if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(s_) == 0) {
      end_reason_ = "closed by the server";
      break;
    }
    // Gathered output waits only while the read-ahead drains (then the poll answers at once). Meanwhile the loop
    // turns once per 4 KiB of the stream, and reading the clock is not free here: it is read every 64th round.
    const bool draining = ahead.buffered() > 0 && ahead.buffered() != ahead_before;
    ahead_before = ahead.buffered();
    long long wait = 0;
    if (!draining || round_ % 64 == 0) {
      const auto now = Clock::now();
      keepalive_tick(now);
      if (stop_) break;
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick_ - now).count();
      wait = std::clamp<long long>(wait, 0, 60'000);
    }
    if (wait > 200) {
      if (!opens_.empty() || !globals_.empty()) wait = 200;
      for (const auto& [id, r] : recs_) {
        if (!r->ops.empty()) wait = 200;
      }
    }
    // libssh polls the whole event (the eventfd included) inside its own calls too, so a wake-up can have
    // been drained there: commands queued meanwhile are run now, not after the wait.
    if (core_->has_commands() || sends_deferred_) wait = 0;
    if (draining) {
      wait = 0;
    } else {
      flush_batches();
    }
    const int rc = ssh_event_dopoll(ev_, static_cast<int>(wait));
    if (rc == SSH_ERROR) {
      const auto after = ssh_get_status(s_);
      if ((after & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(s_) == 0) {
        ahead.drop();  // libssh may have closed the stream: its number is not ours any more
        end_reason_ = "closed by the server";
        break;
      }
    }
  }
  teardown();
}

void Actor::progress() {
  // Channel opens: a new one is sent, the others are looked at once packets have come since the last look.
  if (opens_added_ || in_counter_.in_packets != opens_seen_packets_) {
    opens_added_ = false;
    opens_seen_packets_ = in_counter_.in_packets;
    // The packets have been handled: a pending open's call only looks at its state, and its poll of every
    // socket of the connection would find nothing that the loop's next poll does not read anyway.
    const QuietPolls quiet;
    for (auto it = opens_.begin(); it != opens_.end();) {
      if ((*it)(*this)) {
        it = opens_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Per-channel operations, the head of each queue.
  for (auto& [id, r] : recs_) {
    run_ops(*r);
    if (r->fd >= 0 && r->open && !r->dead) {
      flush_bridge(*r);
      tune_window(*r);
    }
  }
  run_globals();
  accept_forwards();
  release_all_held();
  for (auto& [id, r] : recs_) keep_window(*r);
}

void Actor::flush_bridge(Rec& r) {
  if (r.fd < 0) return;
  // Towards the socket; bytes that libssh holds back (the buffer was full) follow once it has room. The
  // next hop's actor reads its end whatever its own channels hold, so the buffer always drains. While bytes
  // keep coming, a small amount waits for the batch (the loop then polls without waiting).
  const bool batch = inbound_ && r.to_fd.size() < kSendBatch && !r.held && !r.remote_eof &&
                     round_ - r.pending_round < kMaxDeferRounds;
  for (bool again = true; again;) {
    again = false;
    if (r.held && r.to_fd.size() < backlog_bound(r) / 2) release_held(r);
    if (r.to_fd.empty() || !r.fd_writable) break;
    if (batch) {
      sends_deferred_ = true;
      break;
    }
    while (!r.to_fd.empty() && r.fd_writable) {
      const std::size_t want = r.to_fd.size();
      const auto n = ::send(r.fd, r.to_fd.data(), want, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          r.fd_writable = false;
          break;
        }
        if (errno == EINTR) continue;
        if (r.tunnel) {  // the local end has gone: the tunnelled connection ends
          end_bridge(r);
          return;
        }
        r.to_fd.clear();
        r.fd_eof = true;
        break;
      }
      r.to_fd.consume(static_cast<std::size_t>(n));
      r.sent += static_cast<std::uint64_t>(n);
      if (static_cast<std::size_t>(n) < want) r.fd_writable = false;  // the socket's buffer is full
    }
    again = r.to_fd.empty() && r.held && !r.fd_eof;
  }
  if (r.remote_eof && r.to_fd.empty() && !r.held && !r.shut_wr) {
    ::shutdown(r.fd, SHUT_WR);
    r.shut_wr = true;
  }
  if (r.remote_closed && r.to_fd.empty() && !r.held) {
    r.dead = true;
    sync_bridge_poll(r);
    return;
  }
  // From the socket, as far as the channel takes it: straight into the pending bytes, up to `read_size` at a time.
  constexpr std::size_t kMaxPending = 256 * 1024;
  while (!r.fd_eof && r.fd_readable && r.to_channel.size() < kMaxPending) {
    const std::size_t held = r.to_channel.size();
    const std::size_t room = std::min(kMaxPending - held, r.read_size);
    ssize_t n = 0;
    int read_errno = 0;
    r.to_channel.resize_and_overwrite(held + room, [&](char* data, std::size_t) {
      n = ::recv(r.fd, data + held, room, 0);
      read_errno = errno;
      return held + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    errno = read_errno;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        r.fd_readable = false;
        break;
      }
      if (errno == EINTR) continue;
      if (r.tunnel) {
        end_bridge(r);
        return;
      }
      r.fd_eof = true;
      break;
    }
    if (n == 0) {
      r.fd_eof = true;
      break;
    }
    // A stream socket that gave less than asked had no more: poll tells when there is.
    if (static_cast<std::size_t>(n) < room) {
      r.fd_readable = false;
    } else if (room == r.read_size) {
      r.read_size = std::min(kMaxPending, r.read_size * 2);
    }
  }
  while (!r.to_channel.empty() && ssh_channel_is_open(r.ch) != 0) {
    const std::uint32_t window = ssh_channel_window_size(r.ch);
    if (window == 0) break;
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(r.to_channel.size(), window));
    const int n = ssh_channel_write(r.ch, r.to_channel.data(), len);
    if (n == SSH_ERROR) {
      if (r.tunnel) {
        end_bridge(r);
        return;
      }
      r.to_channel.clear();
      r.fd_eof = true;
      break;
    }
    if (n <= 0) break;
    r.to_channel.erase(0, static_cast<std::size_t>(n));
  }
  if (r.tunnel) {
    // Half-close: the socket's end of data becomes the channel's end of file, and the channel's data still
    // flows to the socket; the bridge ends once both directions have ended.
    if (r.fd_eof && r.to_channel.empty() && !r.eof_sent) {
      if (ssh_channel_is_open(r.ch) != 0) {
        const QuietPolls quiet;  // as for a close (`kill`)
        ssh_channel_send_eof(r.ch);
      }
      r.eof_sent = true;
    }
    if (r.eof_sent && r.shut_wr) r.dead = true;
  } else if (r.fd_eof && r.to_channel.empty()) {
    // The next hop's transport has ended: nothing more goes either way.
    if (ssh_channel_is_open(r.ch) != 0) ssh_channel_send_eof(r.ch);
    r.dead = true;
  }
  sync_bridge_poll(r);
}

void Actor::end_bridge(Rec& r) {
  r.to_fd.clear();
  r.to_channel.clear();
  r.fd_eof = true;
  r.dead = true;
  sync_bridge_poll(r);
}

void Actor::sync_bridge_poll(Rec& r) {
  if (ev_ == nullptr || r.fd < 0) return;
  short want = 0;
  if (!r.dead) {
    if (!r.fd_eof && r.to_channel.size() < 256 * 1024) want |= POLLIN;
    if (!r.to_fd.empty() && !r.fd_writable) want |= POLLOUT;
  }
  if (want == r.registered) return;
  if (r.registered != 0) ssh_event_remove_fd(ev_, r.fd);
  r.registered = 0;
  if (want != 0 && ssh_event_add_fd(ev_, r.fd, want, &Actor::on_fd, &r) == SSH_OK) r.registered = want;
}

void Actor::accept_forwards() {
  while (forwarding_) {
    int port = 0;
    int originator_port = 0;
    char* originator = nullptr;
    ssh_channel ch = ssh_channel_open_forward_port(s_, 0, &port, &originator, &originator_port);
    if (originator != nullptr) ssh_string_free_char(originator);
    if (ch == nullptr) return;
    const auto handler = port >= 0 ? core_->forward(static_cast<std::uint32_t>(port)) : std::nullopt;
    if (!handler) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      continue;
    }
    auto r = new_rec(ch);
    r->open = true;
    auto rx = attach_queue(*r);
    take_early(*r);
    const auto id = r->id;
    recs_.emplace(id, std::move(r));
    (*handler)(ForwardedTcpip{Access::make_channel(core_, id, std::move(rx)), static_cast<std::uint32_t>(port)});
  }
}

// A forwarded channel gets its callbacks only once libssh has accepted it, and libssh may have taken the
// channel's first data, its end of file or even its close in the same call: those are passed on first.
void Actor::take_early(Rec& r) {
  hold(r);
  release_held(r);
  if (!r.remote_eof && ssh_channel_is_eof(r.ch) != 0) {
    r.remote_eof = true;
    pass_on(r, ChannelEof{});
  }
  if (!r.remote_closed && ssh_channel_is_closed(r.ch) != 0) {
    r.remote_closed = true;
    pass_on(r, ChannelClose{});
  }
}

// Global requests, one at a time; each is answered by the server's answer, by SSH_MSG_UNIMPLEMENTED, or
// after `global_answer_wait` without one.
void Actor::run_globals() {
  while (!globals_.empty()) {
    Global& g = globals_.front();
    if (globals_unimplemented_) {
      Error why = unimplemented_error();
      (void)g.step(*this, &why);
      globals_.pop_front();
      continue;
    }
    const auto now = Clock::now();
    if (!g.started) {
      g.started = true;
      g.deadline = now + params_.liveness.global_answer_wait;
      g.unimplemented_before = unimplemented_seen_;
    }
    bool done = false;
    if (global_slot_owed_) {
      // Sends nothing while libssh's request is pending: it only takes that request's late answer.
      if (ssh_channel_cancel_forward(s_, "keepalive.invalid", 0) != SSH_AGAIN) global_slot_owed_ = false;
    }
    if (!global_slot_owed_) done = g.step(*this, nullptr);
    if (!done && unimplemented_seen_ != g.unimplemented_before) {
      globals_unimplemented_ = true;
      global_slot_owed_ = true;
      Error why = unimplemented_error();
      (void)g.step(*this, &why);
      done = true;
    } else if (!done && now >= g.deadline) {
      global_slot_owed_ = true;
      Error why = Error::message("the server did not answer the request");
      (void)g.step(*this, &why);
      done = true;
    }
    if (!done) break;
    globals_.pop_front();
  }
}

// Proof of life is any packet from the server (an answer, a refusal, SSH_MSG_UNIMPLEMENTED, data): an
// interval without one counts as missed. Every interval asks for an answer: a keepalive@openssh.com request
// when the global requests are free, else (one is pending, or the server implements none) a channel open
// that servers refuse, so that a request that is never answered does not stop the keepalives.
void Actor::keepalive_tick(Clock::time_point now) {
  if (now < next_tick_) return;
  next_tick_ = now + params_.liveness.interval;
  if (in_counter_.in_packets != tick_packets_) {
    tick_packets_ = in_counter_.in_packets;
    missed_ = 0;
  } else if (++missed_ >= params_.liveness.max_unanswered) {
    end_reason_ = "keepalive lost";
    stop_ = true;
    return;
  }
  if (probe_pending_) return;
  if (!globals_.empty() || globals_unimplemented_ || global_slot_owed_) {
    send_probe();
    return;
  }
  // keepalive@openssh.com with want-reply. libssh leaves the request pending; the answer is collected with
  // a cancel-tcpip-forward call, which only waits on the pending request (and, should the answer have been
  // taken already, sends a harmless cancel for a forward that cannot exist, answered just the same).
  probe_pending_ = true;
  globals_.push_back(Global{[sent = Clock::time_point{}](Actor& a, Error* abandon) mutable {
    if (abandon) {
      a.probe_pending_ = false;
      return true;
    }
    if (sent == Clock::time_point{}) {
      sent = Clock::now();
      ssh_send_keepalive(a.s_);
    }
    const int rc = ssh_channel_cancel_forward(a.s_, "keepalive.invalid", 0);
    if (rc == SSH_AGAIN) return false;
    if (rc == SSH_OK || rc == SSH_ERROR) a.rtt_sample(Clock::now() - sent);
    a.probe_pending_ = false;
    return true;
  }});
}

// An "x11" channel open, which a server never accepts from a client: its refusal is the answer.
void Actor::send_probe() {
  ssh_channel ch = ssh_channel_new(s_);
  if (ch == nullptr) return;
  auto rec = new_rec(ch);
  rec->probe = true;
  const auto id = rec->id;
  recs_.emplace(id, std::move(rec));
  opens_added_ = true;
  probe_pending_ = true;
  opens_.push_back([id](Actor& a) {
    Rec* r = a.find(id);
    if (r == nullptr) {
      a.probe_pending_ = false;
      return true;
    }
    if (ssh_channel_open_x11(r->ch, "127.0.0.1", 0) == SSH_AGAIN) return false;
    a.probe_pending_ = false;
    r->dead = true;  // refused; a server that accepted it gets it closed unused
    return true;
  });
}

void Actor::kill(Rec& r, bool notify_close) {
  if (r.ch != nullptr) {
    // The close is sent now (or once the stream takes it, from the loop's poll); libssh's flush after it
    // would poll every socket of the connection for each channel that ends, and what it would read the
    // loop reads next anyway.
    const QuietPolls quiet;
    ssh_remove_channel_callbacks(r.ch, &r.cb);
    if (ssh_channel_is_open(r.ch) != 0 && s_ != nullptr && ssh_is_connected(s_) != 0) ssh_channel_close(r.ch);
    ssh_channel_free(r.ch);
    r.ch = nullptr;
  }
  if (r.fd >= 0) {
    if (r.registered != 0 && ev_ != nullptr) ssh_event_remove_fd(ev_, r.fd);
    r.registered = 0;
    if (!r.borrowed) ::close(r.fd);
    r.fd = -1;
  }
  r.done = {};
  r.watcher.reset();
  flush_batch(r);
  if (notify_close) (void)post_event(r, ChannelClose{});
  r.events = {};
  r.tap.reset();
  // Pending operations are dropped: their replies end without a value.
  r.ops.clear();
}

// The head of the channel's operations, as far as they finish now. A channel that has just closed still lets
// the operations finish that libssh had already answered (a request whose success came in the same packets as
// the close); the rest are dropped, their callers told that the channel has ended.
void Actor::run_ops(Rec& r) {
  while (!r.ops.empty()) {
    if (r.ops.front()(*this)) {
      r.ops.pop_front();
      continue;
    }
    if (r.dead) r.ops.clear();
    break;
  }
}

bool Actor::reap() {
  bool any = false;
  for (auto it = recs_.begin(); it != recs_.end();) {
    if (it->second->dead) {
      run_ops(*it->second);
      kill(*it->second, false);
      it = recs_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

void Actor::teardown() {
  const bool connected = s_ != nullptr && ssh_is_connected(s_) != 0;
  for (auto& [id, r] : recs_) {
    if (r->ch != nullptr) ssh_remove_channel_callbacks(r->ch, &r->cb);
  }
  // The connection's end reaches every channel as the end of its queue (no close message).
  for (auto& [id, r] : recs_) {
    flush_batch(*r);  // what came before the end is delivered before the queue ends
    r->events = {};
    r->tap.reset();
    kill(*r, false);
  }
  recs_.clear();
  opens_.clear();
  globals_.clear();
  for (auto& c : core_->end(end_reason_)) (void)c;
  if (ev_ != nullptr) {
    ssh_event_remove_fd(ev_, core_->wake_fd());
    ssh_event_remove_session(ev_, s_);
    ssh_event_free(ev_);
    ev_ = nullptr;
  }
  if (connected) ssh_disconnect(s_);
  ssh_free(s_);
  s_ = nullptr;
  close_stream();
  if (disconnect_reply_) disconnect_reply_->send({});
  disconnect_reply_.reset();
}

void Actor::open_channel(std::move_only_function<int(ssh_channel)> open,
                         rt::Sender<std::expected<Channel, Error>> reply) {
  ssh_channel ch = ssh_channel_new(s_);
  if (ch == nullptr) {
    reply.send(std::unexpected(Error::message(library_error(s_))));
    return;
  }
  // The callbacks are in place before the open completes: data that follows the confirmation at once
  // (a tunnelled server's greeting) is not missed.
  auto rec = new_rec(ch);
  auto rx = attach_queue(*rec);
  const auto id = rec->id;
  recs_.emplace(id, std::move(rec));
  opens_added_ = true;
  opens_.push_back([id, open = std::move(open), reply = std::move(reply), rx = std::move(rx)](Actor& a) mutable {
    Rec* r = a.find(id);
    if (r == nullptr) return true;
    const int rc = open(r->ch);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      reply.send(std::unexpected(Error::message(library_error(a.s_))));
      r->events = {};
      r->dead = true;
      return true;
    }
    r->open = true;
    if (!reply.send(Channel(a.core_, id, std::move(rx)))) r->dead = true;  // nobody waits any more
    return true;
  });
}

void Actor::channel_step(std::uint64_t id, Step step, Reply reply) {
  Rec* r = find(id);
  if (r == nullptr || !r->open) {
    reply.send(std::unexpected(Error::message("the SSH channel is closed")));
    return;
  }
  r->ops.push_back(std::move(step));
}

void Actor::channel_close(std::uint64_t id) {
  if (Rec* r = find(id); r != nullptr && r->fd < 0) {
    r->events = {};
    r->tap.reset();
    r->dead = true;
  }
}

void Actor::open_bridge(std::string host, std::uint32_t port, int fd, Reply reply) {
  ssh_channel ch = ssh_channel_new(s_);
  if (ch == nullptr) {
    ::close(fd);
    reply.send(std::unexpected(Error::message(library_error(s_))));
    return;
  }
  auto rec = new_rec(ch);
  rec->fd = fd;
  const auto id = rec->id;
  recs_.emplace(id, std::move(rec));
  opens_added_ = true;
  opens_.push_back(
      [id, host = std::move(host), port, reply = std::move(reply), sent = Clock::time_point{}](Actor& a) mutable {
        Rec* r = a.find(id);
        if (r == nullptr) return true;
        if (sent == Clock::time_point{}) sent = Clock::now();
        const int rc = ssh_channel_open_forward(r->ch, host.c_str(), clamp_int(port), "127.0.0.1", 0);
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) {
          reply.send(std::unexpected(Error::message(library_error(a.s_))));
          r->dead = true;
          return true;
        }
        a.rtt_sample(Clock::now() - sent);
        r->open = true;
        a.flush_bridge(*r);
        reply.send({});
        return true;
      });
}

void Actor::open_tunnel(PendingTunnel pending) {
  ssh_channel ch = ssh_channel_new(s_);
  if (ch == nullptr) {
    pending.fail(Error::message(library_error(s_)));
    return;
  }
  // The socket is in the record from the start, so that data following the open confirmation at once is
  // kept for it (after `first`); it stays the open's until the open has succeeded.
  auto rec = new_rec(ch);
  rec->fd = pending.request().fd;
  rec->borrowed = true;
  rec->tunnel = true;
  rec->to_fd.assign(std::move(pending.request().first));
  rec->to_channel = std::move(pending.request().early);
  const auto id = rec->id;
  recs_.emplace(id, std::move(rec));
  opens_added_ = true;
  opens_.push_back([id, pending = std::move(pending), sent = Clock::time_point{}](Actor& a) mutable {
    Rec* r = a.find(id);
    if (r == nullptr) return true;  // the record has gone: `pending` fails as it is dropped
    if (sent == Clock::time_point{}) sent = Clock::now();
    const auto& request = pending.request();
    const int rc = ssh_channel_open_forward(r->ch, request.host.c_str(), clamp_int(request.port),
                                            request.originator_address.c_str(), clamp_int(request.originator_port));
    if (rc == SSH_AGAIN) return false;
    // A destination that answers and hangs up at once: its confirmation, data, end of file and close can all
    // come in one read, and libssh then reports the open as failed although the channel was opened (only an
    // opened channel gets a close). Its data is in `to_fd`: the bridge delivers it and ends.
    if (rc != SSH_OK && !r->remote_closed) {
      r->fd = -1;  // the open's, which answers and closes it
      r->to_fd.clear();
      r->dead = true;
      pending.fail(Error::message(library_error(a.s_)));
      return true;
    }
    // (The server's own connect is in it too: the smallest of many answers counts.)
    a.rtt_sample(Clock::now() - sent);
    r->open = true;
    r->borrowed = false;
    set_nonblocking(r->fd);
    a.flush_bridge(*r);
    r->watcher = pending.succeed();
    return true;
  });
}

void Actor::bridge_channel(std::uint64_t id, int fd, rt::Receiver<ChannelEvent> queued,
                           rt::Sender<std::monostate> done) {
  Rec* r = find(id);
  if (r != nullptr && (!r->open || r->fd >= 0)) {
    ::close(fd);
    return;  // `done` goes: the bridge has ended
  }
  if (r == nullptr) {
    // The channel has closed before the bridge came (the server's client sent its bytes and left while the
    // serving task was connecting): what its queue holds still goes to the socket, then the end of data.
    // Nothing is read from the socket any more.
    auto drain = std::make_unique<Rec>();
    drain->id = next_id_++;
    drain->actor = this;
    drain->open = true;
    drain->remote_eof = drain->remote_closed = true;
    drain->fd_eof = drain->eof_sent = true;
    r = drain.get();
    recs_.emplace(r->id, std::move(drain));
  }
  flush_batch(*r);
  r->events = {};  // nothing more goes to the queue: what it holds now comes first
  r->tap.reset();
  r->backlog.reset();
  r->fd = fd;
  r->tunnel = true;
  r->done = std::move(done);
  set_nonblocking(fd);
  bool eof = false;
  bool closed = false;
  while (auto event = queued.try_recv()) {
    if (auto* d = std::get_if<ChannelData>(&*event)) {
      r->to_fd.append(d->bytes);
    } else if (std::holds_alternative<ChannelEof>(*event)) {
      eof = true;
    } else if (std::holds_alternative<ChannelClose>(*event)) {
      closed = true;
    }
  }
  // What waited for bytes that libssh still holds acts once those are through (flush_bridge sees to that).
  for (const auto& event : r->deferred) {
    if (std::holds_alternative<ChannelEof>(event)) eof = true;
    if (std::holds_alternative<ChannelClose>(event)) closed = true;
  }
  r->deferred.clear();
  r->remote_eof = r->remote_eof || eof || closed;
  r->remote_closed = r->remote_closed || closed;
  flush_bridge(*r);
}

// ---- Starting -------------------------------------------------------------------------------------------

namespace {
rt::Task<std::expected<std::shared_ptr<Connection>, Error>> await_connected(
    std::shared_ptr<Connection> connection, rt::Receiver<std::expected<void, Error>> rx) {
  auto result = co_await rx.recv();
  if (!result) co_return std::unexpected(ended_error());
  if (!*result) co_return std::unexpected(std::move(result->error()));
  co_return connection;
}
}  // namespace

rt::Task<std::expected<std::shared_ptr<Connection>, Error>> start_connection(StartParams params) {
  auto core = std::make_shared<Core>();
  core->set_stream(params.fd);
  auto via = params.via;
  auto [tx, rx] = rt::unbounded<std::expected<void, Error>>();
  // The thread holds the core too: handles it gives out (channels) may outlive the connection. The
  // connection's destructor stops and joins the thread; should the thread drop the last reference itself,
  // the core detaches it instead.
  core->start(std::thread([core, p = std::move(params), t = std::move(tx)]() mutable {
    Actor actor(std::move(core), std::move(p));
    actor.run(std::move(t));
  }));
  return await_connected(Access::make_connection(core, std::move(via)), std::move(rx));
}

void set_receive_window(Channel& channel, std::uint32_t bytes) {
  const auto& core = Access::core(channel);
  if (!core) return;
  const auto id = Access::id(channel);
  (void)core->post([id, bytes](Actor& a) { a.set_window(id, bytes); });
}

rt::Task<std::expected<void, Error>> open_bridge(Connection& connection, std::string host, std::uint32_t port, int fd) {
  return ask<void>(Access::core(connection), [host = std::move(host), port, fd](Actor::Reply reply) mutable -> Command {
    return [host = std::move(host), port, fd, reply = std::move(reply)](Actor& a) mutable {
      a.open_bridge(std::move(host), port, fd, std::move(reply));
    };
  });
}

}  // namespace hal::ssh::detail

// ---- The handles ----------------------------------------------------------------------------------------

namespace hal::ssh {

using detail::Actor;
using detail::Command;

namespace {
enum RequestKind : int { kPty, kShell, kExec, kSubsystem, kWindow, kEof };
}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
    id_ = other.id_;
    events_ = std::move(other.events_);
  }
  return *this;
}

Channel::~Channel() { close(); }

void Channel::close() {
  if (!core_) return;
  const auto id = id_;
  core_->post([id](Actor& a) { a.channel_close(id); });
  core_.reset();
  events_.close();
}

rt::Task<std::expected<void, Error>> Channel::request(int kind, std::string text, std::uint32_t a, std::uint32_t b) {
  const auto id = id_;
  return detail::ask<void>(core_, [id, kind, text = std::move(text), a, b](Actor::Reply reply) mutable -> Command {
    return [id, kind, text = std::move(text), a, b, reply = std::move(reply)](Actor& actor) mutable {
      auto shared = std::make_shared<Actor::Reply>(std::move(reply));
      actor.channel_step(
          id,
          [id, kind, text = std::move(text), a, b, shared](Actor& act) {
            Actor::Rec* r = act.find_any(id);
            if (r == nullptr) return true;
            int rc = SSH_ERROR;
            switch (kind) {
              case kPty:
                rc = ssh_channel_request_pty_size(r->ch, text.c_str(), detail::clamp_int(a), detail::clamp_int(b));
                break;
              case kShell: rc = ssh_channel_request_shell(r->ch); break;
              case kExec: rc = ssh_channel_request_exec(r->ch, text.c_str()); break;
              case kSubsystem: rc = ssh_channel_request_subsystem(r->ch, text.c_str()); break;
              case kWindow: rc = ssh_channel_change_pty_size(r->ch, detail::clamp_int(a), detail::clamp_int(b)); break;
              case kEof: rc = ssh_channel_send_eof(r->ch); break;
              default: break;
            }
            if (rc == SSH_AGAIN) return false;
            if (rc == SSH_OK) {
              shared->send({});
            } else {
              shared->send(std::unexpected(Error::message(detail::library_error(act.session()))));
            }
            return true;
          },
          // A refused step answers through the same sender.
          Actor::Reply(*shared));
    };
  });
}

rt::Task<std::expected<void, Error>> Channel::request_pty(std::string term, std::uint32_t cols, std::uint32_t rows) {
  return request(kPty, std::move(term), cols, rows);
}
rt::Task<std::expected<void, Error>> Channel::request_shell() { return request(kShell, {}, 0, 0); }
rt::Task<std::expected<void, Error>> Channel::request_exec(std::string command) {
  return request(kExec, std::move(command), 0, 0);
}
rt::Task<std::expected<void, Error>> Channel::request_subsystem(std::string name) {
  return request(kSubsystem, std::move(name), 0, 0);
}
rt::Task<std::expected<void, Error>> Channel::window_change(std::uint32_t cols, std::uint32_t rows) {
  return request(kWindow, {}, cols, rows);
}
rt::Task<std::expected<void, Error>> Channel::send_eof() { return request(kEof, {}, 0, 0); }

namespace {
// The step of one write: it finishes once libssh has taken every byte (as far as the peer's window lets it,
// a round at a time), and tells `finish` how it went. With `failed` (a writer's), it sends nothing once that is
// set and sets it when it fails.
template <class Finish>
Actor::Step write_step(std::uint64_t id, std::string bytes, Finish finish,
                       std::shared_ptr<std::atomic<bool>> failed = nullptr) {
  return [id, bytes = std::move(bytes), offset = std::size_t{0}, finish = std::move(finish),
          failed = std::move(failed)](Actor& act) mutable {
    Actor::Rec* r = act.find_any(id);
    if (r == nullptr) return true;
    if (failed && failed->load()) {
      finish(std::unexpected(Error::message("an earlier write to the SSH channel failed")));
      return true;
    }
    while (offset < bytes.size()) {
      const std::uint32_t window = ssh_channel_window_size(r->ch);
      if (window == 0) return false;
      const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - offset, window));
      const int n = ssh_channel_write(r->ch, bytes.data() + offset, len);
      if (n == SSH_ERROR) {
        if (failed) failed->store(true);
        finish(std::unexpected(Error::message(detail::library_error(act.session()))));
        return true;
      }
      if (n <= 0) return false;
      offset += static_cast<std::size_t>(n);
    }
    finish(std::expected<void, Error>{});
    return true;
  };
}
}  // namespace

rt::Task<std::expected<void, Error>> Channel::write(std::string bytes) {
  const auto id = id_;
  return detail::ask<void>(core_, [id, bytes = std::move(bytes)](Actor::Reply reply) mutable -> Command {
    return [id, bytes = std::move(bytes), reply = std::move(reply)](Actor& actor) mutable {
      auto shared = std::make_shared<Actor::Reply>(std::move(reply));
      actor.channel_step(id,
                         write_step(id, std::move(bytes),
                                    [shared](std::expected<void, Error> result) { shared->send(std::move(result)); }),
                         Actor::Reply(*shared));
    };
  });
}

bool ChannelWriter::write(std::string bytes, Done done) const {
  if (!core_) return false;
  return core_->post(
      [id = id_, failed = failed_, bytes = std::move(bytes), done = std::move(done)](Actor& actor) mutable {
        Actor::Rec* r = actor.find(id);
        if (r == nullptr || !r->open) {
          done(std::unexpected(Error::message("the SSH channel is closed")));
          return;
        }
        r->ops.push_back(write_step(id, std::move(bytes), std::move(done), std::move(failed)));
      });
}

ChannelWriter Channel::writer() const { return core_ ? ChannelWriter(core_, id_) : ChannelWriter(); }

rt::Task<std::expected<void, Error>> Channel::set_tap(std::shared_ptr<ChannelTap> tap) {
  const auto id = id_;
  return detail::ask<void>(core_, [id, tap = std::move(tap)](Actor::Reply reply) mutable -> Command {
    return [id, tap = std::move(tap), reply = std::move(reply)](Actor& a) mutable {
      a.set_tap(id, std::move(tap), std::move(reply));
    };
  });
}

Connection::~Connection() {
  if (core_) {
    core_->shut_stream();
    core_->stop_and_join();
  }
  // via_ goes after this hop has ended: the chain closes innermost first.
}

rt::Task<std::expected<Channel, Error>> Connection::open_session() {
  return detail::ask<Channel>(core_, [](rt::Sender<std::expected<Channel, Error>> reply) -> Command {
    return [reply = std::move(reply)](Actor& a) mutable {
      a.open_channel([](ssh_channel ch) { return ssh_channel_open_session(ch); }, std::move(reply));
    };
  });
}

rt::Task<std::expected<Channel, Error>> Connection::open_direct_tcpip(std::string host, std::uint32_t port,
                                                                      std::string originator_address,
                                                                      std::uint32_t originator_port) {
  return detail::ask<Channel>(core_,
                              [host = std::move(host), port, orig = std::move(originator_address),
                               originator_port](rt::Sender<std::expected<Channel, Error>> reply) mutable -> Command {
                                return [host = std::move(host), port, orig = std::move(orig), originator_port,
                                        reply = std::move(reply)](Actor& a) mutable {
                                  a.open_channel(
                                      [host, port, orig, originator_port](ssh_channel ch) {
                                        return ssh_channel_open_forward(ch, host.c_str(), detail::clamp_int(port),
                                                                        orig.c_str(),
                                                                        detail::clamp_int(originator_port));
                                      },
                                      std::move(reply));
                                };
                              });
}

rt::Task<std::expected<std::uint32_t, Error>> Connection::listen_forward(std::string address, std::uint32_t port) {
  return detail::ask<std::uint32_t>(
      core_,
      [address = std::move(address), port](rt::Sender<std::expected<std::uint32_t, Error>> reply) mutable -> Command {
        return [address = std::move(address), port, reply = std::move(reply)](Actor& a) mutable {
          a.global([address = std::move(address), port, reply = std::move(reply)](Actor& act, Error* abandon) mutable {
            if (abandon) {
              reply.send(std::unexpected(std::move(*abandon)));
              return true;
            }
            int bound = 0;
            const int rc = ssh_channel_listen_forward(act.session(), address.empty() ? nullptr : address.c_str(),
                                                      detail::clamp_int(port), port == 0 ? &bound : nullptr);
            if (rc == SSH_AGAIN) return false;
            if (rc != SSH_OK) {
              reply.send(std::unexpected(Error::message(detail::library_error(act.session()))));
            } else {
              act.enable_forwarding();
              reply.send(port == 0 ? static_cast<std::uint32_t>(bound) : port);
            }
            return true;
          });
        };
      });
}

rt::Task<std::expected<void, Error>> Connection::cancel_forward(std::string address, std::uint32_t port) {
  return detail::ask<void>(core_, [address = std::move(address), port](Actor::Reply reply) mutable -> Command {
    return [address = std::move(address), port, reply = std::move(reply)](Actor& a) mutable {
      a.global([address = std::move(address), port, reply = std::move(reply)](Actor& act, Error* abandon) mutable {
        if (abandon) {
          reply.send(std::unexpected(std::move(*abandon)));
          return true;
        }
        const int rc = ssh_channel_cancel_forward(act.session(), address.empty() ? nullptr : address.c_str(),
                                                  detail::clamp_int(port));
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) {
          reply.send(std::unexpected(Error::message(detail::library_error(act.session()))));
        } else {
          reply.send({});
        }
        return true;
      });
    };
  });
}

void Connection::open_tunnel(TunnelRequest request, std::unique_ptr<TunnelWatcher> watcher) {
  detail::PendingTunnel pending(std::move(request), std::move(watcher));
  if (!core_) {
    pending.fail(detail::ended_error());
    return;
  }
  // A command that is never run (the actor has ended) drops `pending`, which fails it.
  (void)core_->post([pending = std::move(pending)](Actor& a) mutable { a.open_tunnel(std::move(pending)); });
}

BridgeEnd Channel::bridge(int fd) && {
  auto [done, end] = rt::unbounded<std::monostate>();
  auto core = std::move(core_);
  core_.reset();
  auto queued = std::move(events_);
  const auto id = id_;
  // The socket is closed with the command when the actor ends before running it.
  struct OwnedFd {
    int fd;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd& operator=(OwnedFd&&) = delete;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  if (core) {
    (void)core->post([id, owned = OwnedFd(fd), queued = std::move(queued), done = std::move(done)](Actor& a) mutable {
      a.bridge_channel(id, std::exchange(owned.fd, -1), std::move(queued), std::move(done));
    });
  } else {
    ::close(fd);
  }
  return std::move(end);
}

void Connection::set_forward_handler(std::uint32_t port, ForwardHandler handler) {
  core_->set_forward(port, std::move(handler));
}
void Connection::remove_forward_handler(std::uint32_t port) { core_->remove_forward(port); }

rt::Task<std::expected<void, Error>> Connection::disconnect() {
  auto result = co_await detail::ask<void>(core_, [](Actor::Reply reply) -> Command {
    return [reply = std::move(reply)](Actor& a) mutable { a.disconnect(std::move(reply)); };
  });
  if (!result && !core_->alive()) co_return std::expected<void, Error>{};  // already ended: nothing to hand over
  co_return result;
}

bool Connection::alive() const noexcept { return core_ && core_->alive(); }
std::optional<std::string> Connection::end_reason() const { return core_->reason(); }

rt::Task<std::size_t> Connection::channel_count() {
  auto result = co_await detail::ask<std::size_t>(
      core_, [](rt::Sender<std::expected<std::size_t, Error>> reply) -> Command {
        return [reply = std::move(reply)](Actor& a) mutable { reply.send(a.channel_count()); };
      });
  co_return result ? *result : 0;
}

rt::Task<std::size_t> Connection::queued_bytes() {
  auto result = co_await detail::ask<std::size_t>(
      core_, [](rt::Sender<std::expected<std::size_t, Error>> reply) -> Command {
        return [reply = std::move(reply)](Actor& a) mutable { reply.send(a.queued_bytes()); };
      });
  co_return result ? *result : 0;
}

}  // namespace hal::ssh
