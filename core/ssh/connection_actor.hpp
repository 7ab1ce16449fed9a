#pragma once
// Inside the SSH module: the actor, the one thread of a connection that owns the libssh session and every
// channel of it. Its loop is in actor_loop.cpp, the requests it serves in actor_requests.cpp, the channels'
// records in channel_records.cpp, the bridges of sockets in bridges.cpp, the tunnel openings in tunnels.cpp.

#include <sys/stat.h>

#include <libssh/libssh.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ssh/actor.hpp"
#include "core/ssh/channel_record.hpp"
#include "core/ssh/connection_core.hpp"

namespace hal::ssh::detail {

class Actor {
 public:
  using Reply = rt::Sender<std::expected<void, Error>>;
  using Step = detail::Step;
  // One step of a global request; given an error (not null), it answers with it and gives up (libssh's request stays
  // pending inside libssh).
  using GlobalStep = std::move_only_function<bool(Actor&, Error* abandon)>;
  struct Global;  // (complete after the class: its step names the class)

  using Rec = ChannelRecord;

  Actor(std::shared_ptr<Core> core, StartParams params) : core_(std::move(core)), params_(std::move(params)) {}

  void run(rt::Sender<std::expected<void, Error>> connected);

  // Serves one request of a handle (actor_requests.cpp).
  void serve(ActorRequest& request);

  // ---- what the requests do (on the actor thread) ----
  void open_channel(std::move_only_function<int(ssh_channel)> open, rt::Sender<std::expected<Channel, Error>> reply,
                    std::size_t backlog = kChannelBacklog);
  // A direct-tcpip channel that carries `fd` from the moment it opens (the next hop's greeting follows the
  // open confirmation at once).
  void open_bridge(std::string host, std::uint32_t port, int fd, Reply reply);
  // A tunnelled connection: a direct-tcpip channel bridged to its socket once open (`Connection::open_tunnel`).
  void open_tunnel(PendingTunnel pending);
  // An open channel (its queued messages taken from `queued`) bridged to `fd`, which the actor owns.
  void bridge_channel(std::uint64_t id, int fd, rt::Receiver<ChannelEvent> queued, rt::Sender<std::monostate> done);
  void channel_close(std::uint64_t id);
  void set_tap(std::uint64_t id, std::shared_ptr<ChannelTap> tap, Reply reply) {
    Rec* r = find(id);
    if (r == nullptr || r->bridge || !r->events) {
      reply.send(std::unexpected(Error::message("the SSH channel is closed")));
      return;
    }
    r->tap = std::move(tap);
    reply.send({});
  }
  void set_window(std::uint64_t id, std::uint32_t bytes) {
    if (Rec* r = find(id); r != nullptr && !r->bridge) {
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
  [[nodiscard]] std::size_t queued_bytes(bool with_libssh = false) const {
    std::size_t total = 0;
    for (const auto& [id, r] : recs_) {
      total += r->backlog ? r->backlog->bytes.load() : r->bridge ? r->bridge->to_fd.size() : 0;
      if (with_libssh) total += r->in_libssh[0] + r->in_libssh[1];
    }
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
  // Whether a bridge may hand libssh more now (`kUnsentBound`).
  bool stream_has_room() {
    if ((ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) == 0) unsent_ = 0;
    return unsent_ < kUnsentBound;
  }
  void accept_forwards();
  void keepalive_tick(Clock::time_point now);
  void send_probe();
  void run_globals();
  void take_early(Rec& r);
  rt::Receiver<ChannelEvent> attach_queue(Rec& r, std::size_t backlog = kChannelBacklog);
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
    if (!r.bridge) return r.backlog ? r.backlog->limit : kChannelBacklog;
    if (!r.bridge->tunnel) return kChannelBacklog;
    return r.bridge->fd_writable ? kTunnelBacklog : kStalledBacklog;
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
  std::size_t unsent_ = 0;        // handed to libssh by the bridges since its output was last empty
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

inline void Actor::global(GlobalStep step) { globals_.push_back(Global{std::move(step)}); }

}  // namespace hal::ssh::detail
