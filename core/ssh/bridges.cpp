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
  auto* r = static_cast<Rec*>(user);
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) r->fd_readable = true;
  if ((revents & (POLLOUT | POLLHUP | POLLERR)) != 0) r->fd_writable = true;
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
  if (r.dead || !r.open || r.ch == nullptr || r.held || r.remote_eof || r.fd < 0 || ssh_channel_is_open(r.ch) == 0) {
    return;
  }
  const auto now = Clock::now();
  // The socket has stopped taking: no more window, and the rate is measured afresh once it takes again.
  if (!r.fd_writable && r.to_fd.size() >= kStalledBacklog) {
    r.span_start = now;
    r.span_sent = r.sent;
    return;
  }
  bool grew = false;  // a larger window goes out at once
  if (r.rwnd == 0) {
    r.rwnd = kBridgeWindowStart;  // at once: the open gave the server only libssh's small first window
    r.span_start = now;
    r.span_sent = r.sent;
  } else {
    const auto span = now - r.span_start;
    if (rtt_ > Clock::duration::zero() && span >= std::max<Clock::duration>(2 * rtt_, kMinRateSpan)) {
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

}  // namespace hal::ssh::detail
