// The actor's tunnel openings: a direct-tcpip channel that carries a socket from the moment it opens, for a
// jump hop's transport (`open_bridge`) and for a tunnelled connection (`Connection::open_tunnel`).

#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include "core/ssh/connection_actor.hpp"

namespace hal::ssh::detail {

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

void Actor::open_bridge(std::string host, std::uint32_t port, int fd, Reply reply) {
  ssh_channel ch = ssh_channel_new(s_);
  if (ch == nullptr) {
    ::close(fd);
    reply.send(std::unexpected(Error::message(library_error(s_))));
    return;
  }
  auto rec = new_rec(ch);
  rec->bridge.emplace(fd, false);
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
  Bridge& bridge = rec->bridge.emplace(pending.request().fd, true);
  bridge.borrowed = true;
  bridge.to_fd.assign(std::move(pending.request().first));
  bridge.to_channel = std::move(pending.request().early);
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
      r->bridge.reset();  // the socket is the open's, which answers and closes it
      r->dead = true;
      pending.fail(Error::message(library_error(a.s_)));
      return true;
    }
    // (The server's own connect is in it too: the smallest of many answers counts.)
    a.rtt_sample(Clock::now() - sent);
    r->open = true;
    r->bridge->borrowed = false;
    set_nonblocking(r->bridge->fd);
    a.flush_bridge(*r);
    r->bridge->watcher = pending.succeed();
    return true;
  });
}

}  // namespace hal::ssh::detail
