#pragma once
// Name resolution for outgoing connections (SSH's first hop, RDP servers): the addresses to try in order, or
// the resolver's failure. Injectable, so that tests never resolve a made-up name.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/model/error.hpp"
#include "core/runtime/runtime.hpp"

namespace hal::net {

using Resolver = std::function<rt::Task<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, Error>>(
    std::string host, std::uint16_t port)>;

// The system resolver (getaddrinfo through Asio).
[[nodiscard]] Resolver system_resolver();

}  // namespace hal::net
