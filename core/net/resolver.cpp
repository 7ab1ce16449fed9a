/*
 * Looks up a host name and port through Asio on the awaiting coroutine's executor, and returns a
 * failed lookup as an Error value.
 */
#include "core/net/resolver.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hal::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Resolver system_resolver() {
  return [](std::string host, std::uint16_t port) -> rt::Task<std::expected<std::vector<tcp::endpoint>, Error>> {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    boost::system::error_code ec;
    // redirect_error stores a failed lookup in ec; with use_awaitable alone it would be thrown out
    // of the coroutine as an exception.
    auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Error::platform(ec.message()));
    std::vector<tcp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    co_return out;
  };
}

}  // namespace hal::net
