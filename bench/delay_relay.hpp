/*
 * Passes TCP connections on to a target and adds a fixed delay each way. One thread accepts
 * clients and opens a matching connection to the target; each pair then gets a reader and a writer
 * thread per direction, joined by a queue of chunks stamped with their due time. The end of a
 * stream goes through the same queue state, so it is passed on after the bytes before it.
 * Destruction stops the accepting thread first, then wakes, joins and closes the links.
 */
#pragma once
// A link with delay between two loopback ports, for the benchmarks that compare transfers on slow links.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hal::bench {

// A TCP relay on 127.0.0.1 to `target_port` on `target`: each direction reads as fast as the socket gives and
// writes every chunk `delay` after it was read, so the link gains the delay each way and keeps its rate.
class DelayRelay {
 public:
  DelayRelay(const std::string& target, std::uint16_t target_port, std::chrono::milliseconds delay)
      : target_(target), target_port_(target_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "relay: cannot listen\n");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    // Started in the body because the thread uses `mu_` and `links_`, which are declared after
    // `acceptor_` and so constructed later.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  ~DelayRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above wakes the blocked accept. After this join no link can be added while the
    // loops below run.
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    for (auto& link : links_) {
      ::shutdown(link.a, SHUT_RDWR);
      ::shutdown(link.b, SHUT_RDWR);
    }
    // The sockets were shut down first so that blocked reads and sends return. Descriptors are
    // closed only after the joins, so no thread can use a number that has been given out again.
    for (auto& link : links_) {
      for (auto& t : link.threads) t.join();
      ::close(link.a);
      ::close(link.b);
    }
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  struct Direction {
    std::mutex mu;
    std::condition_variable cv;
    // The delay is constant and the clock steady, so due times never decrease and the front is
    // always next.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
    bool ended = false;
  };
  struct Link {
    int a = -1, b = -1;
    // `ab` carries bytes from the client `a` to the target `b`, `ba` the replies. The threads hold
    // their own references.
    std::shared_ptr<Direction> ab = std::make_shared<Direction>(), ba = std::make_shared<Direction>();
    std::vector<std::thread> threads;
  };

  void accept_loop() {
    while (!stopping_) {
      const int a = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) return;
      const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in t{};
      t.sin_family = AF_INET;
      t.sin_port = htons(target_port_);
      ::inet_pton(AF_INET, target_.c_str(), &t.sin_addr);
      // If the target refuses, only this client is dropped and the relay goes on accepting.
      if (::connect(b, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        ::close(a);
        ::close(b);
        continue;
      }
      const int one = 1;
      ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      Link& link = links_.emplace_back();
      link.a = a;
      link.b = b;
      link.threads.emplace_back([this, a, d = link.ab] { read_side(a, *d); });
      link.threads.emplace_back([this, b, d = link.ab] { write_side(b, *d); });
      link.threads.emplace_back([this, b, d = link.ba] { read_side(b, *d); });
      link.threads.emplace_back([this, a, d = link.ba] { write_side(a, *d); });
    }
  }
  void read_side(int fd, Direction& d) {
    std::string buf(256 * 1024, '\0');
    for (;;) {
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      std::lock_guard lock(d.mu);
      if (n <= 0) {
        d.ended = true;
        d.cv.notify_one();
        return;
      }
      // With a delay of 20 ms, chunks read at 100 and 105 ms are due at 120 and 125 ms, so their
      // spacing survives.
      d.chunks.emplace_back(std::chrono::steady_clock::now() + delay_, buf.substr(0, static_cast<std::size_t>(n)));
      d.cv.notify_one();
    }
  }
  void write_side(int fd, Direction& d) {
    for (;;) {
      std::unique_lock lock(d.mu);
      d.cv.wait(lock, [&] { return !d.chunks.empty() || d.ended; });
      // Reached only when the stream has ended and its queue is drained. The shutdown closes this
      // direction alone; replies can still flow.
      if (d.chunks.empty()) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
      auto [due, bytes] = std::move(d.chunks.front());
      d.chunks.pop_front();
      // Holding the lock during the sleep would stop the reader for the whole delay and lower the
      // link's rate.
      lock.unlock();
      std::this_thread::sleep_until(due);
      for (std::size_t off = 0; off < bytes.size();) {
        // A send may take only part of the chunk, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the benchmark.
        const auto n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
  }

  std::string target_;
  std::uint16_t target_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Link> links_;
};

}  // namespace hal::bench
