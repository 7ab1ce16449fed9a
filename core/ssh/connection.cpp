// The handles of a connection (`Connection`, `Channel`, `ChannelWriter`): each call posts one request to the
// connection's actor (actor_requests.hpp) and, where it has an answer, awaits it on a reply queue of its own.

#include <atomic>

#include "core/ssh/actor.hpp"
#include "core/ssh/channel_record.hpp"
#include "core/ssh/connection_core.hpp"

namespace hal::ssh::detail {

// Nothing is awaited and no outcome is reported. A handle without a core (closed, moved from or
// bridged) is left alone.
void set_receive_window(Channel& channel, std::uint32_t bytes) {
  const auto& core = Access::core(channel);
  if (!core) return;
  (void)core->post(SetReceiveWindow{Access::id(channel), bytes});
}

// Not a coroutine itself: the request, and with it the `UniqueFd` that owns `fd`, is built during
// the call, not when the returned task is first awaited.
rt::Task<std::expected<void, Error>> open_bridge(Connection& connection, std::string host, std::uint32_t port, int fd) {
  return ask<void>(Access::core(connection), OpenBridge{std::move(host), port, UniqueFd(fd), {}});
}

}  // namespace hal::ssh::detail

namespace hal::ssh {

using detail::ChannelAsk;

// The channel held so far is closed first: once `core_` is overwritten, nobody could post its
// `CloseChannel`. The moved-from handle is left with a null `core_`, so its destructor posts
// nothing for the channel that now lives here.
Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
    id_ = other.id_;
    events_ = std::move(other.events_);
    // Goes with the id, as it tells what the actor knows about that channel's record; a stale true
    // would keep `give_back` from telling it about the new one.
    gives_back_ = other.gives_back_;
  }
  return *this;
}

Channel::~Channel() { close(); }

// May be called repeatedly: the first call drops `core_`, and later ones return at once. The
// post's result is ignored, since an actor that has ended has no channel left to close.
void Channel::close() {
  if (!core_) return;
  core_->post(detail::CloseChannel{id_});
  core_.reset();
  events_.close();
}

// `kind` must hold a `ChannelAsk` value; it is an int because the public header does not declare
// that enum. What `text`, `a` and `b` carry depends on the kind, and unused ones are empty or 0.
rt::Task<std::expected<void, Error>> Channel::request(int kind, std::string text, std::uint32_t a, std::uint32_t b) {
  return detail::ask<void>(core_,
                           detail::ChannelRequest{id_, static_cast<ChannelAsk>(kind), std::move(text), a, b, {}});
}

// Columns travel in `a` and rows in `b`, as in `window_change`: an 80 by 24 terminal gives a = 80,
// b = 24.
rt::Task<std::expected<void, Error>> Channel::request_pty(std::string term, std::uint32_t cols, std::uint32_t rows) {
  return request(static_cast<int>(ChannelAsk::pty), std::move(term), cols, rows);
}
rt::Task<std::expected<void, Error>> Channel::request_shell() {
  return request(static_cast<int>(ChannelAsk::shell), {}, 0, 0);
}
rt::Task<std::expected<void, Error>> Channel::request_exec(std::string command) {
  return request(static_cast<int>(ChannelAsk::exec), std::move(command), 0, 0);
}
rt::Task<std::expected<void, Error>> Channel::request_subsystem(std::string name) {
  return request(static_cast<int>(ChannelAsk::subsystem), std::move(name), 0, 0);
}
rt::Task<std::expected<void, Error>> Channel::window_change(std::uint32_t cols, std::uint32_t rows) {
  return request(static_cast<int>(ChannelAsk::window_change), {}, cols, rows);
}
rt::Task<std::expected<void, Error>> Channel::send_eof() {
  return request(static_cast<int>(ChannelAsk::eof), {}, 0, 0);
}

rt::Task<std::expected<void, Error>> Channel::write(std::string bytes) {
  return detail::ask<void>(core_, detail::ChannelWrite{id_, std::move(bytes), {}});
}

// Wraps `done` in a `Returned` that ignores the storage, so both overloads share one path; the
// explicit type selects the other overload.
bool ChannelWriter::write(std::string bytes, Done done) const {
  return write(std::move(bytes), Returned([done = std::move(done)](std::expected<void, Error> result,
                                                                   std::string) mutable { done(std::move(result)); }));
}

// `failed_` goes along by shared pointer, so copies of one writer share its failure state.
bool ChannelWriter::write(std::string bytes, Returned done) const {
  if (!core_) return false;
  return core_->post(detail::WriterWrite{id_, std::move(bytes), std::move(done), failed_});
}

// The flag is set from the post's result, so a post that failed is tried again at the next call.
void Channel::give_back(std::string bytes) const {
  if (!core_) return;
  // The actor learns it once, with the channel's record: its messages then keep their storage.
  if (!gives_back_) gives_back_ = core_->post(detail::GivesBack{id_});
  // The size `deliver` wants for a growing batch: a spare with at least that capacity can usually
  // become the next batch without a fresh allocation.
  core_->keep_spare(std::move(bytes), detail::kDeliverBatch + detail::kBatchSlack);
}

// Each call makes a writer with a failure flag of its own, so a failed write of one does not stop
// another's.
ChannelWriter Channel::writer() const { return core_ ? ChannelWriter(core_, id_) : ChannelWriter(); }

rt::Task<std::expected<void, Error>> Channel::set_tap(std::shared_ptr<ChannelTap> tap) {
  return detail::ask<void>(core_, detail::SetTap{id_, std::move(tap), {}});
}

// Taking `core_` out keeps this handle's destructor from posting a close for a channel that now
// belongs to the bridge. Without a core the request dies on return, and its `done` sender with it,
// so the returned queue ends at once.
BridgeEnd Channel::bridge(int fd) && {
  auto [done, end] = rt::unbounded<std::monostate>();
  auto core = std::move(core_);
  core_.reset();
  // The socket is closed with the request when the actor ends before serving it.
  detail::BridgeChannel request{id_, UniqueFd(fd), std::move(events_), std::move(done)};
  if (core) (void)core->post(std::move(request));
  return std::move(end);
}

// The actor is stopped here and not left to the release of `core_`: channels and writers may share
// the core, and `via_`, declared after it, is destroyed before it.
Connection::~Connection() {
  if (core_) {
    core_->shut_stream();
    core_->stop_and_join();
  }
  // via_ goes after this hop has ended: the chain closes innermost first.
}

// A larger backlog is cut to the limit: 4 MiB becomes 2 MiB, while 64 KiB stays.
rt::Task<std::expected<Channel, Error>> Connection::open_session(std::size_t backlog) {
  return detail::ask<Channel>(core_, detail::OpenSession{{}, std::min(backlog, kChannelBacklog)});
}

rt::Task<std::expected<Channel, Error>> Connection::open_direct_tcpip(std::string host, std::uint32_t port,
                                                                      std::string originator_address,
                                                                      std::uint32_t originator_port) {
  return detail::ask<Channel>(
      core_, detail::OpenDirectTcpip{std::move(host), port, std::move(originator_address), originator_port, {}});
}

// Registers no handler: a channel accepted before `set_forward_handler` is called for its port is
// closed. With port 0 the port to register is known only from the reply.
rt::Task<std::expected<std::uint32_t, Error>> Connection::listen_forward(std::string address, std::uint32_t port) {
  return detail::ask<std::uint32_t>(core_, detail::ListenForward{std::move(address), port, {}});
}

rt::Task<std::expected<void, Error>> Connection::cancel_forward(std::string address, std::uint32_t port) {
  return detail::ask<void>(core_, detail::CancelForward{std::move(address), port, {}});
}

// `pending` takes over the request and the watcher before `core_` is looked at, so the failure
// paths go through it too.
void Connection::open_tunnel(TunnelRequest request, std::unique_ptr<TunnelWatcher> watcher) {
  detail::PendingTunnel pending(std::move(request), std::move(watcher));
  if (!core_) {
    pending.fail(detail::ended_error());
    return;
  }
  // A request that is never served (the actor has ended) drops `pending`, which fails it.
  (void)core_->post(detail::OpenTunnel{std::move(pending)});
}

// Goes straight to the core, not through the command queue; the actor looks the handler up for
// each channel it accepts.
void Connection::set_forward_handler(std::uint32_t port, ForwardHandler handler) {
  core_->set_forward(port, std::move(handler));
}
void Connection::remove_forward_handler(std::uint32_t port) { core_->remove_forward(port); }

rt::Task<std::expected<void, Error>> Connection::disconnect() {
  auto result = co_await detail::ask<void>(core_, detail::Disconnect{});
  // `alive()` is read after the await, so a connection that ended meanwhile counts as
  // disconnected; an error while it still lives is returned.
  if (!result && !core_->alive()) co_return std::expected<void, Error>{};  // already ended: nothing to hand over
  co_return result;
}

bool Connection::alive() const noexcept { return core_ && core_->alive(); }
std::optional<std::string> Connection::end_reason() const { return core_->reason(); }

// A failed request also gives 0, so 0 does not prove that the connection lives without channels.
// The two byte counts below do the same.
rt::Task<std::size_t> Connection::channel_count() {
  auto result = co_await detail::ask<std::size_t>(core_, detail::CountChannels{});
  co_return result ? *result : 0;
}

rt::Task<std::size_t> Connection::queued_bytes() {
  auto result = co_await detail::ask<std::size_t>(core_, detail::CountQueuedBytes{});
  co_return result ? *result : 0;
}

rt::Task<std::size_t> Connection::held_bytes() {
  auto result = co_await detail::ask<std::size_t>(core_, detail::CountQueuedBytes{{}, true});
  co_return result ? *result : 0;
}

}  // namespace hal::ssh
