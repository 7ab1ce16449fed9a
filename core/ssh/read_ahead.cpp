#include "core/ssh/read_ahead.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

// glibc's own poll, under the name it exports beside `poll` (GLIBC_2.2.5).
extern "C" int __poll(struct pollfd* fds, nfds_t nfds, int timeout);  // NOLINT(bugprone-reserved-identifier)

namespace hal::ssh::detail {

namespace {
// Initial-exec: no lazy allocation, so that `poll` and `recv` of any thread may look at it at any time.
constinit thread_local ReadAhead* t_current __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

ReadAhead::ReadAhead(int fd) : fd_(fd), buf_(new char[kReadAheadBytes]), previous_(t_current) { t_current = this; }

ReadAhead::~ReadAhead() { t_current = previous_; }

ReadAhead* ReadAhead::current() noexcept { return t_current; }

ssize_t ReadAhead::recv(void* out, std::size_t len) {
  if (len == 0) return 0;
  if (pos_ == end_) {
    pos_ = end_ = 0;
    if (len >= kReadAheadBytes) {
      const auto n = ::recvfrom(fd_, out, len, 0, nullptr, nullptr);
      if (n > 0) count_read(static_cast<std::size_t>(n));
      return n;
    }
    const auto n = ::recvfrom(fd_, buf_.get(), kReadAheadBytes, 0, nullptr, nullptr);
    if (n <= 0) return n;  // the end of the stream or an error (errno as the kernel set it)
    end_ = static_cast<std::size_t>(n);
    count_read(end_);
  }
  const std::size_t take = std::min(len, end_ - pos_);
  std::memcpy(out, buf_.get() + pos_, take);
  pos_ += take;
  if (pos_ == end_) pos_ = end_ = 0;
  return static_cast<ssize_t>(take);
}

void ReadAhead::count_read(std::size_t n) {
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start_ >= kFloodWindow) {
    window_start_ = now;
    window_bytes_ = 0;
  }
  window_bytes_ += n;
  if (window_bytes_ >= kFloodBytes) flooding_ = true;
}

void ReadAhead::end_flood() {
  flooding_ = false;
  window_bytes_ = 0;
  gathers_ = 0;
}

bool ReadAhead::roomy() {
  if (gathers_++ % kRoomEvery == 0) {
    int bytes = 0;
    socklen_t size = sizeof bytes;
    roomy_ = ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 && bytes >= kGatherRoom;
  }
  return roomy_;
}

int ReadAhead::poll(pollfd* fds, nfds_t nfds, int timeout, pollfd& mine) {
  // (Not while libssh waits to write: the stream's reads would wait on its writes.)
  if (!flooding_ || timeout == 0 || (mine.events & POLLOUT) != 0 || !roomy()) return __poll(fds, nfds, timeout);
  // The rest of the set is watched meanwhile (a request wakes the thread at once).
  const short events = mine.events;
  mine.events = static_cast<short>(events & ~POLLIN);
  const timespec gather{0, kGatherWait.count()};
  const int ready = ::ppoll(fds, nfds, &gather, nullptr);
  mine.events = events;
  if (ready != 0) return ready;
  // Little or nothing came meanwhile: the flood has ended.
  int queued = 0;
  if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued < kGatherLeast) end_flood();
  if (queued > 0) {
    mine.revents = POLLIN;
    return 1;
  }
  // (The gathering counts as a millisecond of the time-out, at most; the loop's waits are never that exact.)
  return timeout == 1 ? 0 : __poll(fds, nfds, timeout < 0 ? -1 : timeout - 1);
}

}  // namespace hal::ssh::detail

// The process's `recv` and `poll` (they take the place of the C library's for every caller, libssh's
// included): the calling thread's read-ahead serves its own descriptor, everything else goes to the C library.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
  auto* ahead = hal::ssh::detail::ReadAhead::current();
  if (ahead != nullptr && fd == ahead->fd() && flags == 0) return ahead->recv(buf, len);
  return ::recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  auto* ahead = hal::ssh::detail::ReadAhead::current();
  if (ahead != nullptr && ahead->quiet() && timeout == 0) {
    for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = 0;
    return 0;
  }
  if (ahead == nullptr) return __poll(fds, nfds, timeout);
  pollfd* mine = nullptr;
  for (nfds_t i = 0; i < nfds; ++i) {
    if (fds[i].fd == ahead->fd() && (fds[i].events & POLLIN) != 0) {
      mine = &fds[i];
      break;
    }
  }
  if (mine == nullptr) return __poll(fds, nfds, timeout);
  if (ahead->buffered() == 0) return ahead->poll(fds, nfds, timeout, *mine);
  // The descriptor is readable now: nothing waits. The others are looked at every few rounds.
  int ready = 0;
  if (ahead->skip_kernel_poll()) {
    for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = 0;
  } else {
    ready = __poll(fds, nfds, 0);
    if (ready < 0) {
      ready = 0;
      for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = 0;
    }
  }
  if (mine->revents == 0) ++ready;
  mine->revents |= POLLIN;
  return ready;
}
