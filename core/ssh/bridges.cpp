// The actor's socket bridges: bytes copied both ways between a channel and a socket (tunnelled connections and
// the transports of jump hops), and the receive window that follows what the socket takes.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <algorithm>
#include <cerrno>

#include "core/ssh/connection_actor.hpp"
#include "core/ssh/read_ahead.hpp"

namespace hal::ssh::detail {

int Actor::on_fd(socket_t, int revents, void* user) {
  auto* b = static_cast<Bridge*>(user);
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) b->fd_readable = true;
  if ((revents & (POLLOUT | POLLHUP | POLLERR)) != 0) b->fd_writable = true;
  return 0;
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
  if (r.dead || !r.open || r.ch == nullptr || r.held || r.remote_eof || !r.bridge || ssh_channel_is_open(r.ch) == 0) {
    return;
  }
  Bridge& b = *r.bridge;
  // The socket has stopped taking: no more window, and the rate is measured afresh once it takes again.
  if (!b.fd_writable && b.to_fd.size() >= kStalledBacklog) {
    b.span_sent = b.sent;
    b.span_restart = true;
    b.to_fd.trim();
    return;
  }
  bool grew = false;  // a larger window goes out at once
  if (b.rwnd == 0) {
    b.rwnd = kBridgeWindowStart;  // at once: the open gave the server only libssh's small first window
    b.span_start = Clock::now();
    b.span_sent = b.sent;
  } else {
    // The clock is read only once the socket has taken something since the span began (the loop turns once
    // per 4 to 32 KiB of the stream, and the socket takes a batch at a time).
    const auto now = b.sent != b.span_sent ? Clock::now() : Clock::time_point{};
    if (b.span_restart && now != Clock::time_point{}) {
      b.span_restart = false;
      b.span_start = now;
      b.span_sent = b.sent;
    }
    const auto span = now - b.span_start;
    if (now != Clock::time_point{} && rtt_ > Clock::duration::zero() &&
        span >= std::max<Clock::duration>(rtt_, kMinRateSpan)) {
      const double rate = static_cast<double>(b.sent - b.span_sent) / std::chrono::duration<double>(span).count();
      const double need = rate * std::max(2.0 * std::chrono::duration<double>(rtt_).count(),
                                          std::chrono::duration<double>(kMinWindowTime).count());
      const std::uint32_t before = b.rwnd;
      if (need > static_cast<double>(b.rwnd)) {
        b.rwnd = static_cast<std::uint32_t>(
            std::min({need, 2.0 * static_cast<double>(b.rwnd), static_cast<double>(kBridgeWindowMax)}));
      }
      b.span_start = now;
      b.span_sent = b.sent;
      grew = b.rwnd > before;
    }
    if (!grew && b.taken - b.granted_at < b.rwnd / 4) return;
  }
  b.granted_at = b.taken;
  // libssh's read grows the window to the count asked before it looks for data; nothing is held (the data
  // callback took everything), and the quiet poll keeps it from reading the stream, which the loop does.
  const QuietPolls quiet;
  const std::string_view got = read_to_window(r, b.rwnd);
  if (!got.empty()) {
    if (b.to_fd.empty()) b.pending_round = round_;
    b.to_fd.append(got.data(), got.size());
    b.taken += got.size();
  }
}

void Actor::flush_bridge(Rec& r) {
  if (!r.bridge) return;
  Bridge& b = *r.bridge;
  // Towards the socket; bytes that libssh holds back (the buffer was full) follow once it has room. The
  // next hop's actor reads its end whatever its own channels hold, so the buffer always drains. While bytes
  // keep coming, a small amount waits for the batch (the loop then polls without waiting).
  const bool batch = inbound_ && b.to_fd.size() < kSendBatch && !r.held && !r.remote_eof &&
                     round_ - b.pending_round < kMaxDeferRounds;
  for (bool again = true; again;) {
    again = false;
    if (r.held && b.to_fd.size() < backlog_bound(r) / 2) release_held(r);
    if (b.to_fd.empty() || !b.fd_writable) break;
    if (batch) {
      sends_deferred_ = true;
      break;
    }
    while (!b.to_fd.empty() && b.fd_writable) {
      const std::size_t want = b.to_fd.size();
      const auto n = ::send(b.fd, b.to_fd.data(), want, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          b.fd_writable = false;
          break;
        }
        if (errno == EINTR) continue;
        if (b.tunnel) {  // the local end has gone: the tunnelled connection ends
          end_bridge(r);
          return;
        }
        b.to_fd.clear();
        b.fd_eof = true;
        break;
      }
      b.to_fd.consume(static_cast<std::size_t>(n));
      b.sent += static_cast<std::uint64_t>(n);
      if (static_cast<std::size_t>(n) < want) b.fd_writable = false;  // the socket's buffer is full
    }
    again = b.to_fd.empty() && r.held && !b.fd_eof;
  }
  if (r.remote_eof && b.to_fd.empty() && !r.held && !b.shut_wr) {
    ::shutdown(b.fd, SHUT_WR);
    b.shut_wr = true;
  }
  if (r.remote_closed && b.to_fd.empty() && !r.held) {
    r.dead = true;
    sync_bridge_poll(r);
    return;
  }
  // From the socket, as far as the channel takes it: straight into the pending bytes, up to `read_size` at a time.
  constexpr std::size_t kMaxPending = 256 * 1024;
  while (!b.fd_eof && b.fd_readable && b.to_channel.size() < kMaxPending) {
    const std::size_t held = b.to_channel.size();
    const std::size_t room = std::min(kMaxPending - held, b.read_size);
    ssize_t n = 0;
    int read_errno = 0;
    b.to_channel.resize_and_overwrite(held + room, [&](char* data, std::size_t) {
      n = ::recv(b.fd, data + held, room, 0);
      read_errno = errno;
      return held + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    errno = read_errno;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        b.fd_readable = false;
        break;
      }
      if (errno == EINTR) continue;
      if (b.tunnel) {
        end_bridge(r);
        return;
      }
      b.fd_eof = true;
      break;
    }
    if (n == 0) {
      b.fd_eof = true;
      break;
    }
    // A stream socket that gave less than asked had no more: poll tells when there is.
    if (static_cast<std::size_t>(n) < room) {
      b.fd_readable = false;
    } else if (room == b.read_size) {
      b.read_size = std::min(kMaxPending, b.read_size * 2);
    }
  }
  while (!b.to_channel.empty() && ssh_channel_is_open(r.ch) != 0 && stream_has_room()) {
    const std::uint32_t window = ssh_channel_window_size(r.ch);
    if (window == 0) break;
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(b.to_channel.size(), window));
    const int n = ssh_channel_write(r.ch, b.to_channel.data(), len);
    if (n == SSH_ERROR) {
      if (b.tunnel) {
        end_bridge(r);
        return;
      }
      b.to_channel.clear();
      b.fd_eof = true;
      break;
    }
    if (n <= 0) break;
    unsent_ += static_cast<std::size_t>(n);
    b.to_channel.erase(0, static_cast<std::size_t>(n));
  }
  if (b.tunnel) {
    // Half-close: the socket's end of data becomes the channel's end of file, and the channel's data still
    // flows to the socket; the bridge ends once both directions have ended.
    if (b.fd_eof && b.to_channel.empty() && !b.eof_sent) {
      if (ssh_channel_is_open(r.ch) != 0) {
        const QuietPolls quiet;  // as for a close (`kill`)
        ssh_channel_send_eof(r.ch);
      }
      b.eof_sent = true;
    }
    if (b.eof_sent && b.shut_wr) r.dead = true;
  } else if (b.fd_eof && b.to_channel.empty()) {
    // The next hop's transport has ended: nothing more goes either way.
    if (ssh_channel_is_open(r.ch) != 0) ssh_channel_send_eof(r.ch);
    r.dead = true;
  }
  sync_bridge_poll(r);
}

void Actor::end_bridge(Rec& r) {
  Bridge& b = *r.bridge;
  b.to_fd.clear();
  b.to_channel.clear();
  b.fd_eof = true;
  r.dead = true;
  sync_bridge_poll(r);
}

void Actor::sync_bridge_poll(Rec& r) {
  if (ev_ == nullptr || !r.bridge) return;
  Bridge& b = *r.bridge;
  short want = 0;
  if (!r.dead) {
    if (!b.fd_eof && b.to_channel.size() < 256 * 1024) want |= POLLIN;
    if (!b.to_fd.empty() && !b.fd_writable) want |= POLLOUT;
  }
  if (want == b.registered) return;
  if (b.registered != 0) ssh_event_remove_fd(ev_, b.fd);
  b.registered = 0;
  if (want != 0 && ssh_event_add_fd(ev_, b.fd, want, &Actor::on_fd, &b) == SSH_OK) b.registered = want;
}

void Actor::bridge_channel(std::uint64_t id, int fd, rt::Receiver<ChannelEvent> queued,
                           rt::Sender<std::monostate> done) {
  Rec* r = find(id);
  if (r != nullptr && (!r->open || r->bridge)) {
    ::close(fd);
    return;  // `done` goes: the bridge has ended
  }
  const bool drain = r == nullptr;
  if (drain) {
    // The channel has closed before the bridge came (the server's client sent its bytes and left while the
    // serving task was connecting): what its queue holds still goes to the socket, then the end of data.
    // Nothing is read from the socket any more.
    auto rec = std::make_unique<Rec>();
    rec->id = next_id_++;
    rec->actor = this;
    rec->open = true;
    rec->remote_eof = rec->remote_closed = true;
    r = rec.get();
    recs_.emplace(r->id, std::move(rec));
  }
  flush_batch(*r);
  r->events = {};  // nothing more goes to the queue: what it holds now comes first
  r->tap.reset();
  r->backlog.reset();
  Bridge& b = r->bridge.emplace(fd, true);
  if (drain) b.fd_eof = b.eof_sent = true;
  b.done = std::move(done);
  set_nonblocking(fd);
  bool eof = false;
  bool closed = false;
  while (auto event = queued.try_recv()) {
    if (auto* d = std::get_if<ChannelData>(&*event)) {
      b.to_fd.append(d->bytes);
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

}  // namespace hal::ssh::detail
