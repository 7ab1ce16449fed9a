#pragma once
// Plain loopback sockets for the tunnel tests: clients, an echo server, a source and a sink, each on a port
// chosen by the system (127.0.0.1 or ::1).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace hal::tunnel::test {

using namespace std::chrono_literals;

// A socket address of the loopback kind: "127.0.0.1" or "::1".
inline bool fill(const std::string& address, std::uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  if (address.find(':') != std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return ::inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr) == 1;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  len = sizeof(sockaddr_in);
  return ::inet_pton(AF_INET, address.c_str(), &sa->sin_addr) == 1;
}

// A connected client socket, or -1.
inline int connect_tcp(const std::string& address, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!fill(address, port, ss, len)) return -1;
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on the address at a port the system picks (or `port`), or -1.
inline int listen_tcp(const std::string& address, std::uint16_t& port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!fill(address, port, ss, len)) return -1;
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ss.ss_family == AF_INET6) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // The system's largest backlog: a hundred clients connecting at once find room, none waits a second for
  // its SYN to be sent again.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `count` bytes, the end of data or the timeout; what arrived.
inline std::string recv_some(int fd, std::size_t count, std::chrono::milliseconds timeout = 10s) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const auto n = ::recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Whether the peer ends the stream (end of data or a reset) within the timeout, with no data before it.
inline bool sees_end(int fd, std::chrono::milliseconds timeout = 10s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c = 0;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// A server that runs `serve(fd)` for each accepted connection on a thread of its own, then closes it.
class Server {
 public:
  Server(std::string address, std::function<void(int)> serve, std::uint16_t port = 0) : serve_(std::move(serve)) {
    port_ = port;
    fd_ = listen_tcp(address, port_);
    if (fd_ >= 0) accept_ = std::thread([this] { loop(); });
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  void stop() {
    if (fd_ < 0) return;
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  void loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        std::this_thread::sleep_for(5ms);
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, c] {
        serve_(c);
        ::close(c);
      });
    }
  }
  std::function<void(int)> serve_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_;
  std::mutex mu_;
  std::list<std::thread> threads_;
};

// Echoes until the end of data, then ends its own writing side (half-close).
inline void echo(int fd) {
  char buf[65536];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
  ::shutdown(fd, SHUT_WR);
}

// The byte at `offset` of the test stream.
inline char pattern(std::uint64_t offset) {
  std::uint64_t x = offset / 8 * 0x9E3779B97F4A7C15ULL + 0x1234567;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 32;
  return static_cast<char>(x >> ((offset % 8) * 8));
}
inline std::string pattern_bytes(std::uint64_t from, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = pattern(from + i);
  return out;
}

}  // namespace hal::tunnel::test
