// The handles of a connection (`Connection`, `Channel`, `ChannelWriter`): each call posts one command to the
// connection's actor and, where it has an answer, awaits it on a reply queue of its own.

#include <atomic>

#include <libssh/libssh.h>

#include "core/ssh/actor.hpp"
#include "core/ssh/connection_actor.hpp"

namespace hal::ssh::detail {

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
