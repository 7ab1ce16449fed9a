// The connection actor's loop: one thread per connection owns the libssh session and all its channels.
//
// The thread first runs the handshake, the host-key check and the authentication in blocking mode (nothing
// else can use the session yet), answers the connect, then switches libssh to non-blocking mode and loops:
// serve the queued requests, advance every pending operation (libssh's non-blocking calls are repeated until
// they stop saying SSH_AGAIN), move the bytes of bridged channels, accept forwarded channels, tick the
// keepalive, then wait in ssh_event_dopoll for the socket, an eventfd written by every request post, or the
// next keepalive tick.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/log/log.hpp"
#include "core/ssh/auth.hpp"
#include "core/ssh/connection_actor.hpp"
#include "core/ssh/read_ahead.hpp"

namespace hal::ssh::detail {

namespace {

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

int Actor::on_wake(socket_t, int, void* user) {
  static_cast<Actor*>(user)->core_->drain_wake();
  return 0;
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

void Actor::loop() {
  ssh_set_blocking(s_, 0);
  // The stream comes blocking (Asio hands a connected socket back so, and a jump hop's socket pair is made
  // so); libssh's non-blocking flush would then wait in send() until the server took everything, and the
  // whole connection (every channel, every request) would stand still while the server is slow to read.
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
    if (core_->has_requests()) {
      for (auto& request : core_->take_requests()) serve(request);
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
    // turns once per 4 to 32 KiB of the stream, and reading the clock is not free here: it is read every 64th round.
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
    // been drained there: requests queued meanwhile are served now, not after the wait.
    if (core_->has_requests() || sends_deferred_) wait = 0;
    if (draining) {
      wait = 0;
    } else {
      flush_batches();
    }
    int rc = ssh_event_dopoll(ev_, static_cast<int>(wait));
    // Each poll hands libssh at most 4 KiB of the stream, and a round costs the same whatever it carried: while
    // the read-ahead drains, libssh gets a few more pieces before the next round, unless a request came.
    for (unsigned more = 0;
         draining && rc != SSH_ERROR && more < kDrainPolls && ahead.buffered() > 0 && !core_->has_requests(); ++more) {
      rc = ssh_event_dopoll(ev_, 0);
    }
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
    if (r->bridge && r->open && !r->dead) {
      flush_bridge(*r);
      tune_window(*r);
    }
  }
  run_globals();
  accept_forwards();
  release_all_held();
  for (auto& [id, r] : recs_) keep_window(*r);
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

}  // namespace hal::ssh::detail
