// The MCP server's lifecycle and its HTTP/1.1 side: the listener on 127.0.0.1, one task per connection with
// its requests one after another, the bounds on every read and write, the graceful stop, and the closing of
// every connection when the token is replaced.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "app/mcp/mcp.hpp"
#include "core/copilot/state.hpp"
#include "core/log/log.hpp"
#include "core/model/mapping.hpp"

namespace hal::mcp {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// The request head is read whole before it is parsed (so that the Authorization and Origin values are seen as
// sent): at most 8 KiB, its request line and every header included.
constexpr std::size_t kHeaderLimit = 8 * 1024;
// The connection's read buffer: a head, a chunk line (size digits and extensions) or the trailers must fit in
// it whole; the body's own bytes go on to the parser's body, which kMaxBody bounds.
constexpr std::size_t kReadBuffer = 16 * 1024;
// A chunked body on the wire, its sizes and extensions included.
constexpr std::size_t kMaxFramed = 2 * kMaxBody;

void emit_status(const copilot::CopilotApp& app) {
  if (app.emit) app.emit("mcp-status", json::serialize(copilot::mcp_status(app)));
}

bool transient_accept_error(const boost::system::error_code& ec) {
  if (ec == net::error::connection_aborted) return true;
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// The value of the first header line of that name in a raw head, without the blanks after the colon but
// with everything else as sent.
std::optional<std::string> raw_field(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");  // past the request line
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
    pos = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequal(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

// A path for the log: its visible ASCII, at most 80 characters, without the query.
std::string loggable_path(std::string_view target) {
  std::string out;
  for (char c : target.substr(0, target.find('?'))) {
    if (out.size() >= 80) break;
    out += (c > 0x20 && c < 0x7F) ? c : '?';
  }
  return out;
}

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server> server, std::uint64_t id)
      : stream_(std::move(socket)), server_(std::move(server)), id_(id) {}

  void start();
  // True once a request of this connection showed the token.
  [[nodiscard]] bool vouched() const { return vouched_.load(); }
  // The server stops: an idle connection closes now, one with a request in flight after its answer.
  void finish() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->finishing_ = true;
      if (self->idle_) self->close_socket();
    });
  }
  // The token was replaced: the connection closes now and its request in flight is abandoned.
  void drop() {
    dropped_.set(true);
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->finishing_ = true;
      self->close_socket();
    });
  }

 private:
  rt::Task<void> run();
  rt::Task<bool> read_more(Clock::time_point deadline);
  rt::Task<boost::system::error_code> read_body(http::request_parser<http::string_body>& parser,
                                                Clock::time_point deadline);
  rt::Task<McpHttpAnswer> answer_post(McpHttpRequest request);
  rt::Task<void> watch_client();
  rt::Task<bool> write(unsigned status, const McpHttpAnswer& answer, bool keep_alive);
  rt::Task<void> linger();
  void close_socket() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kReadBuffer};
  std::shared_ptr<Server> server_;
  std::uint64_t id_;
  bool idle_ = true;
  bool finishing_ = false;
  std::atomic<bool> vouched_{false};
  rt::Once<bool> dropped_;
};

class Server final : public copilot::McpServerControl, public std::enable_shared_from_this<Server> {
 public:
  Server(const copilot::CopilotApp& app, McpOptions options, tcp::acceptor acceptor, net::any_io_executor pool)
      : app_(app), options_(options), acceptor_(std::move(acceptor)), pool_(std::move(pool)),
        retry_(acceptor_.get_executor()) {
    boost::system::error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
  }

  void stop() override {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      live = live_locked();
    }
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
    });
    for (auto& c : live) c->finish();
  }
  void drop_connections() override {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(mu_);
      live = live_locked();
    }
    for (auto& c : live) c->drop();
  }
  [[nodiscard]] rt::Once<bool> listener_closed() const override { return closed_; }

  rt::Task<void> serve(std::uint64_t generation);

  const copilot::CopilotApp& app() const { return app_; }
  // The listener's strand, where the accept task runs.
  net::any_io_executor executor() { return acceptor_.get_executor(); }
  const McpOptions& options() const { return options_; }
  std::uint16_t port() const { return port_; }
  void forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    connections_.erase(id);
  }

 private:
  std::vector<std::shared_ptr<Connection>> live_locked() {
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [id, weak] : connections_) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  void serve_failed(std::uint64_t generation, const boost::system::error_code& ec);

  const copilot::CopilotApp& app_;
  McpOptions options_;
  tcp::acceptor acceptor_;
  net::any_io_executor pool_;
  net::steady_timer retry_;
  rt::Once<bool> closed_;
  std::mutex mu_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
  std::uint16_t port_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;  // by id: the oldest first
};

void Connection::start() {
  net::co_spawn(
      stream_.get_executor(), [self = shared_from_this()]() -> rt::Task<void> { co_await self->run(); }, net::detached);
}

rt::Task<void> Server::serve(std::uint64_t generation) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(net::make_strand(pool_), kTuple);
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (ec) {
      if (!transient_accept_error(ec)) {
        serve_failed(generation, ec);
        break;
      }
      retry_.expires_after(options_.retry);
      (void)co_await retry_.async_wait(kTuple);
      continue;
    }
    boost::system::error_code nodelay;
    socket.set_option(tcp::no_delay(true), nodelay);
    std::shared_ptr<Connection> c;
    std::shared_ptr<Connection> evicted;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      if (connections_.size() >= std::max<std::size_t>(options_.max_connections, 1)) {
        // Full: the oldest connection that never showed the token makes room, so that idle or slow
        // strangers cannot keep a client with the token out.
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
          auto live = it->second.lock();
          if (!live || !live->vouched()) {
            evicted = std::move(live);
            connections_.erase(it);
            break;
          }
        }
        if (connections_.size() >= std::max<std::size_t>(options_.max_connections, 1)) {
          boost::system::error_code ignored;
          socket.close(ignored);
          continue;
        }
      }
      const std::uint64_t id = ++next_id_;
      c = std::make_shared<Connection>(std::move(socket), self, id);
      connections_.emplace(id, c);
    }
    if (evicted) evicted->drop();
    c->start();
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  closed_.set(true);
}

void Server::serve_failed(std::uint64_t generation, const boost::system::error_code& ec) {
  std::optional<copilot::McpStop> own;
  const bool current = app_.state->with_mcp([&](copilot::McpState& m) {
    if (m.generation != generation) return false;
    own = std::move(m.stop);
    m.stop.reset();
    m.error = error_parts(
        UserError("mcp.serve").with_source(Error::os(std::error_code(ec.value(), std::system_category()))));
    return true;
  });
  own.reset();
  log::warn("halcyra::mcp", "the MCP server stopped serving: " + ec.message());
  if (current) emit_status(app_);
}

rt::Task<void> Connection::watch_client() {
  // Completes when the client closes its side or the connection fails; bytes of a next request (a pipelining
  // client) leave the question open until the request ends.
  auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, kTuple);
  if (!ec) {
    char byte = 0;
    const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      rt::Once<bool> never;
      (void)co_await never.wait();
    }
  }
}

rt::Task<McpHttpAnswer> Connection::answer_post(McpHttpRequest request) {
  // Abandoned requests end at their current wait rather than with an exception.
  co_await net::this_coro::throw_if_cancelled(false);
  co_return co_await mcp_handle_http(server_->app(), std::move(request), server_->options().waits);
}

rt::Task<bool> Connection::write(unsigned status, const McpHttpAnswer& answer, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
  res.body() = answer.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  stream_.expires_after(server_->options().write);
  auto [ec, n] = co_await http::async_write(stream_, res, kTuple);
  co_return !ec;
}

rt::Task<void> Connection::linger() {
  // After a refusal whose body stays unread: our side is done; what the client still sends is read and
  // dropped for a moment, so that closing does not reset the connection before the answer is read.
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(std::min<std::chrono::milliseconds>(server_->options().read, std::chrono::seconds(2)));
  std::array<char, 16 * 1024> sink{};
  std::size_t total = 0;
  while (total < 4 * kMaxBody) {
    auto [rec, n] = co_await stream_.async_read_some(net::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
}

rt::Task<bool> Connection::read_more(Clock::time_point deadline) {
  // Each read brings bytes within its step, and the request ends within its bound; a full buffer reads no more.
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) co_return false;
  stream_.expires_at(std::min(Clock::now() + server_->options().read_step, deadline));
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(room, 4096)), kTuple);
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

rt::Task<boost::system::error_code> Connection::read_body(http::request_parser<http::string_body>& parser,
                                                          Clock::time_point deadline) {
  std::size_t framed = 0;
  for (;;) {
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      framed += used;
      if (parser.is_done()) co_return boost::system::error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    if (framed + buffer_.size() > kMaxFramed) co_return http::error::body_limit;
    if (buffer_.size() == buffer_.max_size()) co_return http::error::buffer_overflow;
    if (!co_await read_more(deadline)) co_return net::error::eof;
  }
}

rt::Task<void> Connection::run() {
  auto self = shared_from_this();
  co_await net::this_coro::throw_if_cancelled(false);
  const McpOptions& opts = server_->options();
  for (;;) {
    idle_ = true;
    if (finishing_) break;
    if (buffer_.size() == 0) {
      stream_.expires_after(opts.idle);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
      if (ec) break;
      buffer_.commit(n);
    }
    idle_ = false;
    const auto started = Clock::now();
    const auto deadline = started + opts.read;

    // The head, whole.
    std::size_t head_end = std::string_view::npos;
    for (;;) {
      const std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      head_end = have.find("\r\n\r\n");
      if (head_end != std::string_view::npos || buffer_.size() >= kHeaderLimit + 4) break;
      if (!co_await read_more(deadline)) break;
    }
    if (head_end == std::string_view::npos || head_end + 4 > kHeaderLimit) break;
    const std::string head(static_cast<const char*>(buffer_.data().data()), head_end + 4);

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // a declared length over the limit is answered below, from the head
    parser.eager(true);
    boost::system::error_code pec;
    const std::size_t used = parser.put(net::buffer(head), pec);
    if (pec || !parser.is_header_done() || used != head.size()) break;
    parser.body_limit(kMaxBody);
    buffer_.consume(used);
    auto& req = parser.get();
    if (req.version() != 11) break;

    const std::string method(req.method_string());
    const std::string path = loggable_path(req.target());
    const std::string_view target = req.target();
    const bool is_mcp = target.substr(0, target.find('?')) == "/mcp";
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    bool keep_alive = req.keep_alive();
    unsigned status = 0;
    McpHttpAnswer answer;
    bool refused_early = false;  // answered from the head: the body stays unread

    if (!is_mcp || req.method() != http::verb::post) {
      // The body of another route is never read: the connection closes after the answer.
      answer = is_mcp ? mcp_method_not_allowed() : McpHttpAnswer{404, {}, {}};
      refused_early = has_body;
    } else {
      McpHttpRequest request;
      if (const auto ct = req.find(http::field::content_type); ct != req.end())
        request.content_type = std::string(ct->value());
      request.origin = raw_field(head, "origin");
      request.authorization = raw_field(head, "authorization");
      if (req.count(http::field::host) == 1) request.host = std::string(req[http::field::host]);
      request.port = server_->port();
      if (parser.content_length()) request.content_length = *parser.content_length();
      // Type, length, host, origin and token are checked from the head: a stranger's body is never read.
      if (auto refused = mcp_check_head(server_->app(), request)) {
        answer = std::move(*refused);
        refused_early = has_body;
      } else {
        vouched_ = true;
        if (auto expect = req.find(http::field::expect);
            expect != req.end() && iequal(expect->value(), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          stream_.expires_at(deadline);
          auto [ec, n] = co_await net::async_write(stream_, net::buffer(kContinue), kTuple);
          if (ec) break;
        }
        if (has_body) {
          const auto ec = co_await read_body(parser, deadline);
          if (ec == http::error::body_limit) request.body_too_long = true;
          else if (ec) request.body_complete = false;
          if (ec) {
            keep_alive = false;
            refused_early = true;
          }
        }
        request.body = std::move(parser.get().body());
        if (!request.body_complete && !stream_.socket().is_open()) break;  // timed out: nobody to answer

        // The request runs until its answer, its client leaves, or its connection is dropped.
        stream_.expires_never();
        auto outcome = co_await (answer_post(std::move(request)) || watch_client() || dropped_.wait());
        if (outcome.index() != 0) {
          log::debug("halcyra::mcp", method + " " + path + " abandoned");
          break;
        }
        answer = std::move(std::get<0>(outcome));
      }
    }
    status = answer.status;
    if (refused_early || finishing_) keep_alive = false;
    const bool written = co_await write(status, answer, keep_alive);
    if (log::enabled(log::Level::debug, "halcyra::mcp")) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      log::debug("halcyra::mcp", method + " " + path + " " + std::to_string(status) + " " + std::to_string(ms) + " ms");
    }
    if (!written) break;
    if (refused_early) {
      co_await linger();
      break;
    }
    if (!keep_alive) break;
  }
  close_socket();
  server_->forget(id_);
}

}  // namespace

rt::Task<void> mcp_start(copilot::CopilotApp& app, McpOptions options) {
  if (!app.state || !app.runtime) internal_fault("the copilot state is missing");
  const model::Settings s = app.state->settings();
  std::optional<copilot::McpStop> old;
  app.state->with_mcp([&](copilot::McpState& m) {
    old = std::move(m.stop);
    m.stop.reset();
    m.error.reset();
    ++m.generation;
  });
  std::optional<rt::Once<bool>> old_closed;
  if (old && old->control()) old_closed = old->control()->listener_closed();
  old.reset();  // sends the stop
  // The old listener is closed before the new state is said (a stopped server no longer takes connections)
  // and before a new one binds its port.
  if (old_closed) {
    net::steady_timer timer(co_await net::this_coro::executor, options.old_listener);
    (void)co_await (old_closed->wait() || timer.async_wait(kTuple));
  }
  if (!s.mcpEnabled) {
    emit_status(app);
    co_return;
  }

  auto failed = [&](Error cause) {
    auto parts = error_parts(UserError("mcp.bind").with_param("port", s.mcpPort).with_source(std::move(cause)));
    app.state->with_mcp([&](copilot::McpState& m) { m.error = std::move(parts); });
    log::warn("halcyra::mcp", "the MCP server could not listen on port " + std::to_string(s.mcpPort));
    emit_status(app);
  };
  if (s.mcpPort == 0) {
    failed(Error::message("port 0 names no fixed port"));
    co_return;
  }
  net::any_io_executor pool = app.runtime->executor();
  tcp::acceptor acceptor(net::make_strand(pool));
  boost::system::error_code ec;
  const tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), s.mcpPort);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    failed(Error::os(std::error_code(ec.value(), std::system_category())));
    co_return;
  }

  auto server = std::make_shared<Server>(app, options, std::move(acceptor), pool);
  std::optional<copilot::McpStop> previous;
  const std::uint64_t generation = app.state->with_mcp([&](copilot::McpState& m) {
    previous = std::move(m.stop);
    m.stop.reset();
    m.stop.emplace(server);
    return m.generation;
  });
  previous.reset();
  emit_status(app);
  net::co_spawn(server->executor(), server->serve(generation), net::detached);
}

rt::Task<void> mcp_start(copilot::CopilotApp& app) { co_await mcp_start(app, McpOptions{}); }

rt::Task<void> mcp_autostart(copilot::CopilotApp& app) { co_await mcp_start(app); }

void mcp_drop_connections(copilot::CopilotApp& app) {
  std::shared_ptr<copilot::McpServerControl> control;
  app.state->with_mcp([&](copilot::McpState& m) {
    if (m.stop) control = m.stop->control();
  });
  if (control) control->drop_connections();
}

}  // namespace hal::mcp
