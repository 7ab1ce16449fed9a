/*
 * Opens the transport of each hop and hands the connected descriptor to
 * `detail::start_connection`, which makes the connection of it. The first hop gets a TCP socket; a
 * later one gets one end of a local socket pair, while the connection before it carries the other.
 * `ssh_connect_chain` runs the hops strictly one after another, since each needs the finished
 * connection of its predecessor, and stops at the first failure. Errors are wrapped on the way
 * out, so that the outer one names the hop or target and its source holds the cause.
 */
#include "core/ssh/hop.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ssh/actor.hpp"

namespace hal::ssh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string hop_target_text(std::string_view host, std::uint16_t port) {
  std::string out(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string format_hop_label(const SshHop& hop) { return hop.username + "@" + hop_target_text(hop.host, hop.port); }

std::filesystem::path expand_tilde(const std::filesystem::path& path) {
  const std::string text = path.string();
  const auto sep = text.find_first_of("/\\");
  // Without a separator `sep` is npos and the whole text is the first component. "~bob/key" gives
  // "~bob" and so stays as it is.
  const std::string_view first = std::string_view(text).substr(0, sep);
  if (first != "~") return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return path;
  std::string rest = sep == std::string::npos ? std::string() : text.substr(sep + 1);
  // A backslash is an ordinary file name character on POSIX: unconverted, "~\keys\id" would name
  // one file "keys\id" in the home directory instead of "keys/id".
  for (auto& c : rest) {
    if (c == '\\') c = '/';
  }
  std::filesystem::path out(home);
  // Appending an empty path would leave a trailing slash, so a bare "~" gives the home directory
  // as the variable spells it.
  if (!rest.empty()) out /= rest;
  return out;
}

namespace {

Error connect_error(const std::string& target, Error cause) {
  return UserError("net.connect").with_param("target", target).with_source(std::move(cause));
}

// The first hop's transport: every address in order until one connects; the last failure is kept.
rt::Task<std::expected<int, Error>> tcp_connect(const SshHop& hop, const Resolver& resolver) {
  auto addresses = co_await resolver(hop.host, hop.port);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) co_return std::unexpected(Error::message("could not resolve to any address"));
  auto executor = co_await asio::this_coro::executor;
  std::optional<Error> last;
  for (const auto& address : *addresses) {
    // A new socket for each address; a failed one is closed as the loop moves on.
    tcp::socket socket(executor);
    boost::system::error_code ec;
    co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      last = Error::platform(ec.message());
      continue;
    }
    // Interactive traffic: without it, delayed acknowledgements hold keystroke echo back by ~40 ms.
    socket.set_option(tcp::no_delay(true), ec);
    // The caller owns the descriptor from here; without the release the socket's destructor would
    // close it. A failure to set the option is ignored, as the connection works without it.
    co_return socket.release();
  }
  // `last` is set here: the list was not empty and each pass that did not return stored its error.
  co_return std::unexpected(std::move(*last));
}

}  // namespace

// `context` is a reference held across suspensions, so it must outlive the task, and its `config`
// must not be null.
rt::Task<std::expected<std::shared_ptr<Connection>, Error>> ssh_connect_hop(SshHop hop, const HopContext& context,
                                                                            std::optional<PreviousHop> previous) {
  const std::string target = hop_target_text(hop.host, hop.port);
  detail::StartParams params;
  params.liveness = context.config->liveness;
  params.verify_host_key = context.verify_host_key;
  params.events = context.events;
  if (previous) {
    // The next hop's transport: a direct-tcpip channel (the previous hop's server resolves the name),
    // carried by a socket pair whose other end the previous hop's actor pumps.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      co_return std::unexpected(connect_error(target, Error::os(errno)));
    }
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
      // Saved first, because `close` may overwrite errno.
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      co_return std::unexpected(connect_error(target, Error::os(err)));
    }
    auto opened = co_await detail::open_bridge(*previous->connection, hop.host, hop.port, fds[1]);
    // Only this end is closed: the other was handed to `open_bridge`, and closing it here too
    // could hit a reused descriptor number.
    if (!opened) {
      ::close(fds[0]);
      co_return std::unexpected(
          ssh_error_with_target(std::move(opened.error()), "ssh.jumpForward", previous->label, target));
    }
    params.fd = fds[0];
    params.via = previous->connection;
  } else {
    auto fd = co_await tcp_connect(hop, context.config->resolver);
    if (!fd) co_return std::unexpected(connect_error(target, std::move(fd.error())));
    params.fd = *fd;
  }
  // Moved last, as both branches above still read the host and port.
  params.hop = std::move(hop);
  co_return co_await detail::start_connection(std::move(params));
}

rt::Task<std::expected<std::vector<std::shared_ptr<Connection>>, Error>> ssh_connect_chain(std::vector<SshHop> jumps,
                                                                                           SshHop target,
                                                                                           const HopContext& context) {
  std::vector<std::shared_ptr<Connection>> chain;
  std::optional<PreviousHop> previous;
  for (auto& jump : jumps) {
    // Taken before the hop is moved from; the error, the notice and the next hop's `previous` use
    // it.
    const std::string label = format_hop_label(jump);
    auto connection = co_await ssh_connect_hop(std::move(jump), context, previous);
    if (!connection) {
      co_return std::unexpected(
          UserError("ssh.hopJump").with_param("hop", label).with_source(std::move(connection.error())));
    }
    context.events.send(
        session::SessionEvent{session::Notice{UserError("ssh.jumpConnected").with_param("hop", label).to_part()}});
    chain.push_back(*connection);
    previous = PreviousHop{*connection, label};
  }
  const std::string label = format_hop_label(target);
  auto connection = co_await ssh_connect_hop(std::move(target), context, previous);
  if (!connection) {
    // The loop moved the elements out but left the vector's size, so this still tells whether
    // there were jump hosts.
    if (jumps.empty()) co_return std::unexpected(std::move(connection.error()));
    co_return std::unexpected(
        UserError("ssh.hopTarget").with_param("hop", label).with_source(std::move(connection.error())));
  }
  chain.push_back(*connection);
  co_return chain;
}

}  // namespace hal::ssh
