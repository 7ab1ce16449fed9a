#include "core/tunnel/tunnels.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log/log.hpp"
#include "core/runtime/queue.hpp"
#include "core/tunnel/socks5.hpp"

namespace hal::tunnel {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kTunnelsTarget = "halcyra::tunnel";
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string dest_text(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

// The SOCKS5 exchange over an accepted socket. The socket is read in pieces of up to `kPiece` without waiting
// while it has bytes (a client usually sends its greeting and request together), and waited for only when
// it has none: the exchange's small exact reads come from the piece, not one wait each. Bytes of the piece
// past the request are the client's first data: `take_rest` hands them on, for the channel.
class SocketStream final : public SocksStream {
 public:
  explicit SocketStream(tcp::socket& socket) : socket_(socket) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  rt::Task<std::expected<void, Error>> read_exact(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      if (pos_ < end_) {
        const std::size_t take = std::min(out.size() - got, end_ - pos_);
        std::memcpy(out.data() + got, piece_.data() + pos_, take);
        pos_ += take;
        got += take;
        continue;
      }
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(piece_), ec);
      if (ec == asio::error::would_block) {
        auto [waited] = co_await socket_.async_wait(tcp::socket::wait_read, tuple_awaitable);
        if (waited) co_return std::unexpected(Error::os(waited));
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      if (ec) co_return std::unexpected(Error::os(ec));
      pos_ = 0;
      end_ = n;
    }
    co_return std::expected<void, Error>{};
  }
  rt::Task<std::expected<void, Error>> write_all(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      sent += socket_.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
      if (ec == asio::error::interrupted) continue;
      if (ec) break;
    }
    if (ec && ec != asio::error::would_block) co_return std::unexpected(Error::os(ec));
    if (sent < bytes.size()) {
      auto [failed, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data() + sent, bytes.size() - sent),
                                                    tuple_awaitable);
      if (failed) co_return std::unexpected(Error::os(failed));
    }
    co_return std::expected<void, Error>{};
  }
  // The bytes read past the exchange, in order.
  [[nodiscard]] std::string take_rest() {
    std::string rest(reinterpret_cast<const char*>(piece_.data() + pos_), end_ - pos_);
    pos_ = end_ = 0;
    return rest;
  }

 private:
  static constexpr std::size_t kPiece = 1024;
  tcp::socket& socket_;
  std::array<std::uint8_t, kPiece> piece_{};
  std::size_t pos_ = 0, end_ = 0;
};

// The registry's side of one tunnelled connection once its socket is the actor's: the connection counts
// for as long as the watcher lives (the bridge's life), and the open's failure is its error.
class ConnectionWatcher final : public ssh::TunnelWatcher {
 public:
  ConnectionWatcher(std::shared_ptr<TunnelRegistry> registry, TunnelConnectionGuard guard, std::string dest)
      : registry_(std::move(registry)), guard_(std::move(guard)), dest_(std::move(dest)) {}
  void opened(std::expected<void, Error> result) override {
    if (result) {
      registry_->clear_error(guard_);
    } else {
      registry_->record_error(
          guard_, UserError("tunnel.connectFailed").with_param("dest", dest_).with_source(std::move(result.error())));
    }
  }

 private:
  std::shared_ptr<TunnelRegistry> registry_;
  TunnelConnectionGuard guard_;
  std::string dest_;
};

// A local or dynamic tunnel's listener. Its task and its abort both run on the strand, so the abort closes
// the acceptor (and the port stops accepting) at once, whatever the task is waiting for.
struct Listener {
  explicit Listener(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), acceptor(strand), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer timer;
  bool aborted = false;
};

rt::Task<void> run_listener(std::shared_ptr<Listener> listener, model::Tunnel tunnel,
                            std::shared_ptr<TunnelRegistry> registry, std::shared_ptr<ssh::Connection> connection,
                            std::size_t index, asio::any_io_executor workers) {
  if (listener->aborted) co_return;
  auto& acceptor = listener->acceptor;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), tunnel.listenPort);
  boost::system::error_code ec;
  // The runtime's defaults, as Asio's acceptor constructor sets them: address reuse, the system's backlog.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    registry->set_failed(index, UserError("tunnel.bindFailed")
                                    .with_param("port", tunnel.listenPort)
                                    .with_source(Error::os(std::error_code(ec))));
    co_return;
  }
  registry->set_active(index);
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(workers, tuple_awaitable);
    if (listener->aborted) co_return;
    if (error) {
      if (log::enabled(log::Level::debug, kTunnelsTarget)) {
        log::debug(kTunnelsTarget, "tunnel " + std::to_string(index) + ": accept: " + error.message());
      }
      listener->timer.expires_after(kAcceptRetry);
      (void)co_await listener->timer.async_wait(tuple_awaitable);
      if (listener->aborted) co_return;
      continue;
    }
    boost::system::error_code peer_error;
    auto peer = socket.remote_endpoint(peer_error);
    asio::co_spawn(workers, serve_tunnel_connection(std::move(socket), peer, tunnel, registry, connection, index),
                   asio::detached);
  }
}

rt::Task<void> run_remote(model::Tunnel tunnel, std::shared_ptr<TunnelRegistry> registry,
                          std::shared_ptr<ssh::Connection> connection, std::shared_ptr<RemoteForwards> forwards,
                          std::size_t index, asio::any_io_executor workers, Resolver resolver) {
  const std::uint32_t port = tunnel.listenPort;
  // The entry is in place before the request goes: a client that connects the moment the server has granted
  // the forward finds it.
  forwards->insert(port, RemoteForward{tunnel.destHost, tunnel.destPort, registry, index});
  connection->set_forward_handler(port, [forwards, workers, resolver](ssh::ForwardedTcpip forwarded) {
    on_forwarded_tcpip(std::move(forwarded), *forwards, workers, resolver);
  });
  // (Arguments of a call that is awaited are named first throughout: g++ 12 can copy a temporary string of
  // such a call bytewise into the coroutine frame.)
  std::string address = "localhost";
  auto granted = co_await connection->listen_forward(std::move(address), port);
  if (!granted) {
    connection->remove_forward_handler(port);
    forwards->erase(port);
    registry->set_failed(
        index,
        UserError("tunnel.remoteDenied").with_param("port", tunnel.listenPort).with_source(std::move(granted.error())));
    co_return;
  }
  // The port of the server's answer is not used: the forward is known by listenPort.
  registry->set_active(index);
}

// A TCP connection to host:port from this machine: an IP literal stands for itself, any other name goes
// through the resolver; the addresses are tried in turn and the last failure is the one reported.
rt::Task<std::expected<tcp::socket, Error>> connect_to(const std::string& host, std::uint16_t port,
                                                       const Resolver& resolver) {
  auto executor = co_await asio::this_coro::executor;
  Endpoints endpoints;
  boost::system::error_code parse_error;
  const auto literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) {
    endpoints.emplace_back(literal, port);
  } else {
    std::string name = host;
    auto resolved = co_await resolver(std::move(name), port);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    endpoints = std::move(*resolved);
  }
  if (endpoints.empty()) co_return std::unexpected(Error::message("could not resolve to any address"));
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, tuple_awaitable);
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  co_return std::unexpected(Error::os(std::error_code(last)));
}

}  // namespace

Resolver system_resolver() {
  return [](std::string host, std::uint16_t port) -> rt::Task<std::expected<Endpoints, Error>> {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(host, service, tuple_awaitable);
    if (ec) co_return std::unexpected(Error::os(std::error_code(ec)));
    Endpoints out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    co_return out;
  };
}

void RemoteForwards::insert(std::uint32_t port, RemoteForward entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(port, std::move(entry));
}

void RemoteForwards::erase(std::uint32_t port) {
  std::lock_guard lock(mu_);
  entries_.erase(port);
}

std::optional<RemoteForward> RemoteForwards::lookup(std::uint32_t port) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(port);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<TunnelTask> start_tunnels(std::vector<model::Tunnel> tunnels, std::shared_ptr<ssh::Connection> connection,
                                      std::shared_ptr<RemoteForwards> forwards,
                                      rt::Sender<session::SessionEvent> events, asio::any_io_executor executor,
                                      Resolver resolver) {
  std::vector<TunnelTask> tasks;
  if (tunnels.empty()) return tasks;
  if (!resolver) resolver = system_resolver();
  auto registry = TunnelRegistry::create(tunnels, std::move(events));
  registry->publish();
  for (std::size_t index = 0; index < tunnels.size(); ++index) {
    const auto& tunnel = tunnels[index];
    if (tunnel.kind == model::TunnelKind::Remote) {
      asio::co_spawn(executor, run_remote(tunnel, registry, connection, forwards, index, executor, resolver),
                     asio::detached);
      // The task ends once registered; the forward lasts with the connection.
      tasks.emplace_back([](std::move_only_function<void()> stopped) { stopped(); });
      continue;
    }
    auto listener = std::make_shared<Listener>(executor);
    asio::co_spawn(listener->strand, run_listener(listener, tunnel, registry, connection, index, executor),
                   asio::detached);
    tasks.emplace_back([listener](std::move_only_function<void()> stopped) {
      asio::post(listener->strand, [listener, stopped = std::move(stopped)]() mutable {
        listener->aborted = true;
        boost::system::error_code ignored;
        listener->acceptor.close(ignored);
        listener->timer.cancel();
        stopped();
      });
    });
  }
  return tasks;
}

void abort_tunnel_tasks(std::vector<TunnelTask>& tasks) {
  for (auto& abort : tasks) {
    if (abort) abort([] {});
  }
}

rt::Task<void> stop_tunnel_tasks(std::vector<TunnelTask>& tasks) {
  struct Countdown {
    std::atomic<std::size_t> left;
    rt::Doorbell bell;
  };
  auto countdown = std::make_shared<Countdown>();
  countdown->left = tasks.size() + 1;  // one for this task, so the bell rings once all have answered
  auto answer = [countdown] {
    if (countdown->left.fetch_sub(1) == 1) countdown->bell.ring();
  };
  for (auto& abort : tasks) {
    if (abort) {
      abort(answer);
    } else {
      answer();
    }
  }
  answer();
  co_await countdown->bell.wait();
}

void on_forwarded_tcpip(ssh::ForwardedTcpip forwarded, const RemoteForwards& forwards,
                        const asio::any_io_executor& executor, const Resolver& resolver) {
  auto entry = forwards.lookup(forwarded.connected_port);
  if (!entry) return;  // the channel goes unused
  asio::co_spawn(executor, serve_remote_forward_connection(std::move(forwarded.channel), std::move(*entry), resolver),
                 asio::detached);
}

rt::Task<void> serve_tunnel_connection(tcp::socket socket, tcp::endpoint peer, model::Tunnel tunnel,
                                       std::shared_ptr<TunnelRegistry> registry,
                                       std::shared_ptr<ssh::Connection> connection, std::size_t index) {
  auto guard = registry->connection_opened(index);
  const bool dynamic = tunnel.kind == model::TunnelKind::Dynamic;
  SocksTarget dest{tunnel.destHost, tunnel.destPort};
  std::string early;  // the client's data read together with its request
  if (dynamic) {
    SocketStream stream(socket);
    auto target = co_await socks5_handshake(stream);
    if (!target) {
      registry->record_error(guard,
                             UserError("tunnel.socksProtocol").with_source(Error::message(target.error().display())));
      co_return;  // the guard ends after the error is recorded
    }
    dest = std::move(*target);
    early = stream.take_rest();
  }
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (ec) co_return;  // the socket could not be taken over: it closes with the task
  ssh::TunnelRequest request{dest.host,
                             dest.port,
                             peer.address().to_string(),
                             peer.port(),
                             fd,
                             dynamic ? socks5_reply(SocksReply::Succeeded) : std::string(),
                             std::move(early),
                             dynamic ? socks5_reply(SocksReply::HostUnreachable) : std::string()};
  // The actor copies both ways from here on; the watcher keeps the connection counted until the bridge ends.
  connection->open_tunnel(std::move(request), std::make_unique<ConnectionWatcher>(registry, std::move(guard),
                                                                                  dest_text(dest.host, dest.port)));
}

rt::Task<void> serve_remote_forward_connection(ssh::Channel channel, RemoteForward entry, Resolver resolver) {
  auto guard = entry.registry->connection_opened(entry.index);
  if (!resolver) resolver = system_resolver();
  auto socket = co_await connect_to(entry.destHost, entry.destPort, resolver);
  if (!socket) {
    entry.registry->record_error(guard, UserError("tunnel.connectFailed")
                                            .with_param("dest", dest_text(entry.destHost, entry.destPort))
                                            .with_source(std::move(socket.error())));
    channel.close();
    co_return;
  }
  entry.registry->clear_error(guard);
  boost::system::error_code ec;
  const int fd = socket->release(ec);
  if (ec) co_return;
  auto end = std::move(channel).bridge(fd);
  (void)co_await end.recv();
}

}  // namespace hal::tunnel
