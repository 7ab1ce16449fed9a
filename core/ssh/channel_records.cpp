// The actor's channel records: the callbacks libssh calls for a channel, the channel's queue and its bound,
// what libssh holds back while the bound is reached, the pending operations, and channel opens.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>

#include "core/ssh/connection_actor.hpp"
#include "core/ssh/read_ahead.hpp"

namespace hal::ssh::detail {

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
// bytes were consumed. So a channel with its queue at its bound (`kChannelBacklog`, or less where its open asked)
// consumes nothing more, and the server stops after one window.
int Actor::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  // Callbacks run inside libssh's packet handling: they only record; the loop moves bytes on.
  auto* r = static_cast<Rec*>(user);
  if (r->dead) return static_cast<int>(len);
  const auto* bytes = static_cast<const char*>(data);
  std::size_t queued = 0;
  if (r->bridge) {
    queued = r->bridge->to_fd.size();
  } else if (r->events) {
    queued = r->backlog->bytes.load();
  } else {
    return static_cast<int>(len);  // nobody takes it any more
  }
  const std::size_t bound = backlog_bound(*r);
  const std::size_t take = queued >= bound ? 0 : std::min<std::size_t>(len, bound - queued);
  if (take < len) r->actor->hold(*r);
  r->in_libssh[is_stderr != 0 ? 1 : 0] = len - take;  // `len` is everything libssh holds of that stream
  if (take == 0) return 0;
  if (Bridge* b = r->bridge ? &*r->bridge : nullptr) {
    if (b->to_fd.empty()) b->pending_round = r->actor->round_;
    b->to_fd.append(bytes, take);
    b->taken += take;
  } else {
    r->window_used += take;
    r->actor->deliver(*r, bytes, take, is_stderr != 0);
  }
  return static_cast<int>(take);
}

void Actor::on_eof(ssh_session, ssh_channel, void* user) {
  auto* r = static_cast<Rec*>(user);
  r->remote_eof = true;
  if (!r->bridge) r->actor->pass_on(*r, ChannelEof{});
}

void Actor::on_close(ssh_session, ssh_channel, void* user) {
  auto* r = static_cast<Rec*>(user);
  r->remote_eof = true;
  r->remote_closed = true;
  if (r->bridge) return;  // closed once what it carried is flushed
  r->actor->pass_on(*r, ChannelClose{});
}

void Actor::on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  auto* r = static_cast<Rec*>(user);
  r->actor->pass_on(*r, ChannelExitStatus{status});
}

rt::Receiver<ChannelEvent> Actor::attach_queue(Rec& r, std::size_t backlog) {
  auto [tx, rx] = rt::unbounded<ChannelEvent>();
  r.backlog = std::make_shared<Backlog>();
  r.backlog->limit = backlog;
  tx.set_on_take([backlog = r.backlog, waker = core_->waker()](const ChannelEvent& event) {
    const auto* d = std::get_if<ChannelData>(&event);
    if (d == nullptr) return;
    const auto left = backlog->bytes.fetch_sub(d->bytes.size()) - d->bytes.size();
    if (left < backlog->limit / 2 && backlog->want_wake.load() && backlog->want_wake.exchange(false)) {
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
    if (need > kBatchSlack && need > r.batch.capacity()) {
      const std::size_t size = std::max(need, kDeliverBatch + kBatchSlack);
      std::string spare = core_->take_spare();
      if (spare.capacity() >= size) {
        spare.assign(r.batch);
        r.batch.swap(spare);
      } else {
        r.batch.reserve(size);
      }
    }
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
  // bound counts bytes, not what holds them. A consumer that gives storage back takes its messages as they are
  // unless they are very small (it never lets its queue fill), and the storage of one that is copied waits for the
  // next batch.
  if (bytes.capacity() > 2 * bytes.size() + 4096) {
    if (!r.recycles) {
      bytes.shrink_to_fit();
    } else if (bytes.size() < kSmallBatch) {
      std::string small(bytes);
      core_->keep_spare(std::move(bytes), kDeliverBatch + kBatchSlack);
      bytes = std::move(small);
    }
  }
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
  if (r.window == 0 || r.window_used < r.window / 2 || r.held || r.dead || !r.open || r.ch == nullptr || r.bridge ||
      r.remote_eof || !r.events || r.backlog->bytes.load() + kPollRoom > r.backlog->limit ||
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
// the window again: each read that finds the window below half gives the server a whole window more, however
// much libssh still holds. So a queue smaller than that window takes, once it has room, all that libssh held
// at the start at once: read in small parts, libssh's share would grow by most of a window each time.
void Actor::release_held(Rec& r) {
  if (!r.held || r.ch == nullptr) return;
  const auto queued = [&r] {
    return r.bridge ? r.bridge->to_fd.size() : r.backlog ? r.backlog->bytes.load() : std::size_t{0};
  };
  const bool drop = !r.bridge && !r.events;  // nobody takes it any more
  const std::size_t bound = backlog_bound(r);
  const bool whole = !drop && !r.bridge && bound < kLibsshWindow;
  char buf[16384];
  // What a whole release reads: not what comes in meanwhile, which may be a window more each time.
  std::size_t left = whole ? std::max(r.in_libssh[0] + r.in_libssh[1], sizeof buf) : 0;
  while (r.held && (drop || (whole ? left > 0 : queued() < bound))) {
    bool any = false;
    for (const int is_stderr : {0, 1}) {
      const std::size_t room = drop    ? sizeof buf
                               : whole ? std::min(sizeof buf, left)
                                       : std::min(sizeof buf, bound - std::min(bound, queued()));
      if (room == 0) break;
      const int n = ssh_channel_read_nonblocking(r.ch, buf, static_cast<std::uint32_t>(room), is_stderr);
      if (n <= 0) continue;
      any = true;
      if (whole) left -= std::min(left, static_cast<std::size_t>(n));
      auto& in_libssh = r.in_libssh[is_stderr];
      in_libssh -= std::min(in_libssh, static_cast<std::size_t>(n));
      if (r.bridge) {
        r.bridge->to_fd.append(buf, static_cast<std::size_t>(n));
        r.bridge->taken += static_cast<std::uint64_t>(n);
      } else if (!drop) {
        r.window_used += static_cast<std::uint64_t>(n);
        deliver(r, buf, static_cast<std::size_t>(n), is_stderr != 0);
      }
    }
    if (!any) {
      if (!whole && queued() >= bound) break;  // the room ran out, not the bytes
      r.held = false;
      r.in_libssh[0] = r.in_libssh[1] = 0;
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
      if (!r->held || r->dead || r->bridge) continue;
      if (r->events && r->backlog->bytes.load() >= r->backlog->limit / 2) continue;
      release_held(*r);
      // The consumer may have caught up between the look and the flag: look again then.
      if (r->held && r->backlog->bytes.load() < r->backlog->limit / 2) again = true;
    }
  }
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
  if (r.bridge) {
    if (r.bridge->registered != 0 && ev_ != nullptr) ssh_event_remove_fd(ev_, r.bridge->fd);
    r.bridge.reset();  // closes the socket (unless the open still has it), then lets its end be known
  }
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

void Actor::open_channel(std::move_only_function<int(ssh_channel)> open,
                         rt::Sender<std::expected<Channel, Error>> reply, std::size_t backlog) {
  ssh_channel ch = ssh_channel_new(s_);
  if (ch == nullptr) {
    reply.send(std::unexpected(Error::message(library_error(s_))));
    return;
  }
  // The callbacks are in place before the open completes: data that follows the confirmation at once
  // (a tunnelled server's greeting) is not missed.
  auto rec = new_rec(ch);
  auto rx = attach_queue(*rec, backlog);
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

void Actor::channel_close(std::uint64_t id) {
  if (Rec* r = find(id); r != nullptr && !r->bridge) {
    r->events = {};
    r->tap.reset();
    r->dead = true;
  }
}

}  // namespace hal::ssh::detail
