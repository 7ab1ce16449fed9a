// The actor's side of every request a handle posts: each is served on the actor's thread, in the order the
// requests came. Channel requests, writes and end of file join their channel's operations (one at a time, in
// order); tcpip-forward and its cancel join the global requests.

#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>

#include "core/ssh/connection_actor.hpp"

namespace hal::ssh::detail {

namespace {

Error channel_closed_error() { return Error::message("the SSH channel is closed"); }

// The step of one write: it finishes once libssh has taken every byte (as far as the peer's window lets it,
// a round at a time), and tells `finish` how it went, with the string's storage. With `failed` (a writer's), it
// sends nothing once that is set and sets it when it fails.
template <class Finish>
Step write_step(std::uint64_t id, std::string bytes, Finish finish,
                std::shared_ptr<std::atomic<bool>> failed = nullptr) {
  return [id, bytes = std::move(bytes), offset = std::size_t{0}, finish = std::move(finish),
          failed = std::move(failed)](Actor& act) mutable {
    Actor::Rec* r = act.find_any(id);
    if (r == nullptr) return true;
    if (failed && failed->load()) {
      finish(std::unexpected(Error::message("an earlier write to the SSH channel failed")), std::move(bytes));
      return true;
    }
    while (offset < bytes.size()) {
      const std::uint32_t window = ssh_channel_window_size(r->ch);
      if (window == 0) return false;
      const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - offset, window));
      const int n = ssh_channel_write(r->ch, bytes.data() + offset, len);
      if (n == SSH_ERROR) {
        if (failed) failed->store(true);
        finish(std::unexpected(Error::message(library_error(act.session()))), std::move(bytes));
        return true;
      }
      if (n <= 0) return false;
      offset += static_cast<std::size_t>(n);
    }
    finish(std::expected<void, Error>{}, std::move(bytes));
    return true;
  };
}

// The step of one channel request: it finishes once libssh has sent it and, for those the server answers,
// the answer has come.
Step request_step(ChannelRequest request) {
  return [q = std::move(request)](Actor& act) mutable {
    Actor::Rec* r = act.find_any(q.id);
    if (r == nullptr) return true;
    int rc = SSH_ERROR;
    switch (q.ask) {
      case ChannelAsk::pty:
        rc = ssh_channel_request_pty_size(r->ch, q.text.c_str(), clamp_int(q.cols), clamp_int(q.rows));
        break;
      case ChannelAsk::shell: rc = ssh_channel_request_shell(r->ch); break;
      case ChannelAsk::exec: rc = ssh_channel_request_exec(r->ch, q.text.c_str()); break;
      case ChannelAsk::subsystem: rc = ssh_channel_request_subsystem(r->ch, q.text.c_str()); break;
      case ChannelAsk::window_change:
        rc = ssh_channel_change_pty_size(r->ch, clamp_int(q.cols), clamp_int(q.rows));
        break;
      case ChannelAsk::eof: rc = ssh_channel_send_eof(r->ch); break;
    }
    if (rc == SSH_AGAIN) return false;
    if (rc == SSH_OK) {
      q.reply.send({});
    } else {
      q.reply.send(std::unexpected(Error::message(library_error(act.session()))));
    }
    return true;
  };
}

// One global request's step; given an error (`abandon`), it answers with it and gives up.
Actor::GlobalStep listen_step(ListenForward request) {
  return [q = std::move(request)](Actor& act, Error* abandon) mutable {
    if (abandon) {
      q.reply.send(std::unexpected(std::move(*abandon)));
      return true;
    }
    int bound = 0;
    const int rc = ssh_channel_listen_forward(act.session(), q.address.empty() ? nullptr : q.address.c_str(),
                                              clamp_int(q.port), q.port == 0 ? &bound : nullptr);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      q.reply.send(std::unexpected(Error::message(library_error(act.session()))));
    } else {
      act.enable_forwarding();
      q.reply.send(q.port == 0 ? static_cast<std::uint32_t>(bound) : q.port);
    }
    return true;
  };
}

Actor::GlobalStep cancel_step(CancelForward request) {
  return [q = std::move(request)](Actor& act, Error* abandon) mutable {
    if (abandon) {
      q.reply.send(std::unexpected(std::move(*abandon)));
      return true;
    }
    const int rc = ssh_channel_cancel_forward(act.session(), q.address.empty() ? nullptr : q.address.c_str(),
                                              clamp_int(q.port));
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      q.reply.send(std::unexpected(Error::message(library_error(act.session()))));
    } else {
      q.reply.send({});
    }
    return true;
  };
}

struct Serve {
  Actor& a;

  // The channel a request is for, once its open has completed and while it has not closed.
  [[nodiscard]] Actor::Rec* open_channel(std::uint64_t id) const {
    Actor::Rec* r = a.find(id);
    return r != nullptr && r->open ? r : nullptr;
  }

  void operator()(OpenSession& q) const {
    a.open_channel([](ssh_channel ch) { return ssh_channel_open_session(ch); }, std::move(q.reply), q.backlog);
  }
  void operator()(OpenDirectTcpip& q) const {
    a.open_channel(
        [host = std::move(q.host), port = q.port, orig = std::move(q.originator_address),
         orig_port = q.originator_port](ssh_channel ch) {
          return ssh_channel_open_forward(ch, host.c_str(), clamp_int(port), orig.c_str(), clamp_int(orig_port));
        },
        std::move(q.reply));
  }
  void operator()(OpenBridge& q) const { a.open_bridge(std::move(q.host), q.port, q.fd.release(), std::move(q.reply)); }
  void operator()(OpenTunnel& q) const { a.open_tunnel(std::move(q.pending)); }
  void operator()(ListenForward& q) const { a.global(listen_step(std::move(q))); }
  void operator()(CancelForward& q) const { a.global(cancel_step(std::move(q))); }
  void operator()(Disconnect& q) const { a.disconnect(std::move(q.reply)); }
  void operator()(CountChannels& q) const { q.reply.send(a.channel_count()); }
  void operator()(CountQueuedBytes& q) const { q.reply.send(a.queued_bytes(q.with_libssh)); }

  void operator()(ChannelRequest& q) const {
    Actor::Rec* r = open_channel(q.id);
    if (r == nullptr) {
      q.reply.send(std::unexpected(channel_closed_error()));
      return;
    }
    r->ops.push_back(request_step(std::move(q)));
  }
  void operator()(ChannelWrite& q) const {
    Actor::Rec* r = open_channel(q.id);
    if (r == nullptr) {
      q.reply.send(std::unexpected(channel_closed_error()));
      return;
    }
    r->ops.push_back(write_step(q.id, std::move(q.bytes),
                                [reply = std::move(q.reply)](std::expected<void, Error> result, std::string) mutable {
                                  reply.send(std::move(result));
                                }));
  }
  void operator()(WriterWrite& q) const {
    Actor::Rec* r = open_channel(q.id);
    if (r == nullptr) {
      q.done(std::unexpected(channel_closed_error()), std::move(q.bytes));
      return;
    }
    r->ops.push_back(write_step(q.id, std::move(q.bytes), std::move(q.done), std::move(q.failed)));
  }
  void operator()(CloseChannel& q) const { a.channel_close(q.id); }
  void operator()(SetTap& q) const { a.set_tap(q.id, std::move(q.tap), std::move(q.reply)); }
  void operator()(SetReceiveWindow& q) const { a.set_window(q.id, q.bytes); }
  void operator()(GivesBack& q) const {
    if (Actor::Rec* r = a.find(q.id); r != nullptr) r->recycles = true;
  }
  void operator()(BridgeChannel& q) const {
    a.bridge_channel(q.id, q.fd.release(), std::move(q.queued), std::move(q.done));
  }
};

}  // namespace

void Actor::serve(ActorRequest& request) { std::visit(Serve{*this}, request); }

}  // namespace hal::ssh::detail
