// The read-ahead under libssh: a thread's large reads of its stream, handed out in pieces, in order, the end of
// the stream after the buffered bytes, a poll that does not wait while bytes are buffered, the other
// descriptors of the set still served, a flood gathered before it is read, and nothing changed for any other
// thread or descriptor.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "core/ssh/read_ahead.hpp"

namespace hal::ssh::detail {
namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void close_b() {
    ::close(b);
    b = -1;
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

void send_all(int fd, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    const auto n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<std::size_t>(n);
  }
}

// What a non-waiting kernel read of the descriptor finds (the read-ahead not consulted).
bool kernel_has_bytes(int fd) {
  char c;
  return ::recvfrom(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr) > 0;
}

TEST(ReadAhead, HandsOutOneLargeReadInPiecesInOrderThenTheEnd) {
  Pair p;
  const std::string sent = pattern(10000);
  send_all(p.b, sent);
  p.close_b();
  ReadAhead ahead(p.a);
  std::string got;
  char buf[4096];
  const auto n = ::recv(p.a, buf, sizeof buf, 0);
  ASSERT_EQ(n, 4096);
  got.append(buf, 4096);
  // One read took everything the kernel had; the rest is here.
  EXPECT_EQ(ahead.buffered(), sent.size() - 4096);
  EXPECT_FALSE(kernel_has_bytes(p.a));
  for (;;) {
    const auto m = ::recv(p.a, buf, sizeof buf, 0);
    ASSERT_GE(m, 0);
    if (m == 0) break;  // the end of the stream comes after every buffered byte
    got.append(buf, static_cast<std::size_t>(m));
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(ahead.buffered(), 0U);
}

TEST(ReadAhead, AShortKernelReadIsHandedOutAsItIsAndAnEmptySocketStillWouldBlock) {
  Pair p;
  send_all(p.b, pattern(100));
  ReadAhead ahead(p.a);
  char buf[4096];
  EXPECT_EQ(::recv(p.a, buf, sizeof buf, 0), 100);
  ::fcntl(p.a, F_SETFL, O_NONBLOCK);
  errno = 0;
  EXPECT_EQ(::recv(p.a, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(ReadAhead, PollDoesNotWaitWhileBytesAreBufferedAndStillServesTheOthers) {
  Pair stream, other;
  send_all(stream.b, pattern(kReadAheadBytes / 2));
  send_all(other.b, "x");
  ReadAhead ahead(stream.a);
  char buf[16];
  ASSERT_EQ(::recv(stream.a, buf, sizeof buf, 0), 16);
  ASSERT_GT(ahead.buffered(), 0U);
  ASSERT_FALSE(kernel_has_bytes(stream.a));
  bool other_seen = false;
  for (unsigned i = 0; i < kPollEvery; ++i) {
    pollfd fds[2] = {{other.a, POLLIN, 0}, {stream.a, POLLIN, 0}};
    // An infinite time-out: only the buffered bytes can make this return.
    const int ready = ::poll(fds, 2, -1);
    ASSERT_GE(ready, 1);
    EXPECT_NE(fds[1].revents & POLLIN, 0);
    EXPECT_EQ(ready, (fds[0].revents != 0 ? 1 : 0) + 1);
    if ((fds[0].revents & POLLIN) != 0) other_seen = true;
  }
  EXPECT_TRUE(other_seen) << "a readable descriptor beside the stream was never reported";
}

TEST(ReadAhead, QuietPollsFindNothingWithoutWaitingButAWaitingPollStillSeesTheStream) {
  Pair stream;
  send_all(stream.b, "ready");
  ReadAhead ahead(stream.a);
  pollfd fd{stream.a, POLLIN, 0};
  {
    const QuietPolls quiet;
    EXPECT_EQ(::poll(&fd, 1, 0), 0);
    EXPECT_EQ(fd.revents, 0);
    // A poll that may wait is not answered for the kernel.
    EXPECT_EQ(::poll(&fd, 1, 20'000), 1);
    EXPECT_NE(fd.revents & POLLIN, 0);
    // A guard inside another leaves the polls quiet when it ends.
    { const QuietPolls inner; }
    EXPECT_TRUE(ahead.quiet());
    EXPECT_EQ(::poll(&fd, 1, 0), 0);
  }
  EXPECT_FALSE(ahead.quiet());
  EXPECT_EQ(::poll(&fd, 1, 0), 1);
}

TEST(ReadAhead, OtherThreadsAndDescriptorsAndUninstalledThreadsSeeTheKernel) {
  Pair stream, other;
  send_all(stream.b, pattern(5000));
  send_all(other.b, pattern(5000));
  {
    ReadAhead ahead(stream.a);
    char buf[1000];
    ASSERT_EQ(::recv(stream.a, buf, sizeof buf, 0), 1000);
    ASSERT_EQ(ahead.buffered(), 4000U);
    // Another descriptor on this thread: read as asked, nothing ahead.
    ASSERT_EQ(::recv(other.a, buf, sizeof buf, 0), 1000);
    EXPECT_TRUE(kernel_has_bytes(other.a));
    // Another thread polling the stream sees what the kernel holds: nothing.
    int ready = -1;
    std::thread([&] {
      pollfd fd{stream.a, POLLIN, 0};
      ready = ::poll(&fd, 1, 0);
    }).join();
    EXPECT_EQ(ready, 0);
  }
  // Uninstalled: the kernel again (the buffered bytes went with it).
  EXPECT_EQ(ReadAhead::current(), nullptr);
  pollfd fd{stream.a, POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 0), 0);
}

// Another thread's calls on the installed thread's own stream behave as the C library's: its reads take the
// kernel's next bytes (never the buffered ones), flags and errno are the kernel's, and its poll waits for the
// kernel until bytes come.
TEST(ReadAhead, AnotherThreadsCallsOnTheStreamAreTheKernelsOwn) {
  Pair stream;
  ReadAhead ahead(stream.a);
  send_all(stream.b, pattern(3000));
  char buf[100];
  ASSERT_EQ(::recv(stream.a, buf, sizeof buf, 0), 100);
  ASSERT_EQ(ahead.buffered(), 2900U);
  const std::string later = "after the buffered bytes";
  send_all(stream.b, later);
  std::thread([&] {
    EXPECT_EQ(ReadAhead::current(), nullptr);
    char peek[64] = {};
    EXPECT_EQ(::recv(stream.a, peek, sizeof peek, MSG_PEEK), static_cast<ssize_t>(later.size()));
    char got[64] = {};
    EXPECT_EQ(::recv(stream.a, got, sizeof got, 0), static_cast<ssize_t>(later.size()));
    EXPECT_EQ(std::string(got, later.size()), later);
    errno = 0;
    EXPECT_EQ(::recv(stream.a, got, sizeof got, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    pollfd fd{stream.a, POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 0), 0);  // the buffered bytes are not this thread's
    std::thread writer([&] { send_all(stream.b, "x"); });
    EXPECT_EQ(::poll(&fd, 1, 20'000), 1);  // waits for the kernel, which wakes it
    EXPECT_NE(fd.revents & POLLIN, 0);
    writer.join();
  }).join();
  EXPECT_EQ(ahead.buffered(), 2900U);  // untouched by the other thread
}

// A stream that floods: kFloodBytes and more in the socket, read in one go, and the read-ahead emptied again.
// Its receive buffer is `room`, by default as large as a streaming TCP connection's grows (the forced size needs
// root, which the tests have; the plain one may be capped below it).
void start_flood(Pair& stream, ReadAhead& ahead, int room = 1 << 20) {
  const int send_room = 1 << 20;
  ASSERT_EQ(::setsockopt(stream.b, SOL_SOCKET, SO_SNDBUF, &send_room, sizeof send_room), 0);
  if (::setsockopt(stream.a, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ASSERT_EQ(::setsockopt(stream.a, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  int got_room = 0;
  socklen_t size = sizeof got_room;
  ASSERT_EQ(::getsockopt(stream.a, SOL_SOCKET, SO_RCVBUF, &got_room, &size), 0);
  ASSERT_EQ(got_room >= kGatherRoom, room >= kGatherRoom);
  send_all(stream.b, pattern(kFloodBytes + 1000));
  std::string got(kFloodBytes + 1000, '\0');
  std::size_t n = 0;
  while (n < got.size()) {
    const auto r = ::recv(stream.a, got.data() + n, std::min<std::size_t>(4096, got.size() - n), 0);
    ASSERT_GT(r, 0);
    n += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(got, pattern(kFloodBytes + 1000));
  ASSERT_EQ(ahead.buffered(), 0U);
}

void drain(int fd) {
  char buf[4096];
  while (::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) > 0) {
  }
}

// While the stream floods, a poll for it lets the stream gather before it answers, and still answers at once for
// the rest of the set; what came is then reported, and a gather that finds little ends the flood (after which
// the poll waits for the kernel as before). A socket pair reports its bytes as soon as they come; the kernel's
// queue shows that a gathering poll did not take them.
TEST(ReadAhead, AFloodIsGatheredTheOthersAreServedAtOnceAndLittleDataEndsIt) {
  Pair stream, other;
  ReadAhead ahead(stream.a);
  EXPECT_FALSE(ahead.flooding());
  start_flood(stream, ahead);
  ASSERT_TRUE(ahead.flooding());

  // Another descriptor ready: answered, the stream's bytes left in the kernel for the next poll.
  send_all(stream.b, pattern(4 * kGatherLeast));
  send_all(other.b, "x");
  pollfd both[2] = {{stream.a, POLLIN, 0}, {other.a, POLLIN, 0}};
  ASSERT_GE(::poll(both, 2, -1), 1);
  EXPECT_NE(both[1].revents & POLLIN, 0);
  EXPECT_EQ(both[0].revents & POLLIN, 0);
  EXPECT_EQ(both[0].events, POLLIN);  // the set is given back as it came
  drain(other.a);
  int queued = 0;
  ASSERT_EQ(::ioctl(stream.a, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, static_cast<int>(4 * kGatherLeast));

  // The stream alone: what gathered is reported, and enough of it keeps the flood going.
  pollfd fd{stream.a, POLLIN, 0};
  ASSERT_EQ(::poll(&fd, 1, -1), 1);
  EXPECT_NE(fd.revents & POLLIN, 0);
  EXPECT_TRUE(ahead.flooding());
  drain(stream.a);

  // A few bytes: reported, and the flood is over.
  send_all(stream.b, "abc");
  fd.revents = 0;
  ASSERT_EQ(::poll(&fd, 1, -1), 1);
  EXPECT_NE(fd.revents & POLLIN, 0);
  EXPECT_FALSE(ahead.flooding());
  drain(stream.a);

  // From here the poll waits for the kernel, which wakes it.
  std::thread writer([&] { send_all(stream.b, "y"); });
  fd.revents = 0;
  EXPECT_EQ(::poll(&fd, 1, 20'000), 1);
  EXPECT_NE(fd.revents & POLLIN, 0);
  writer.join();
}

// A flood on a socket whose receive buffer is still small (a young TCP connection's) is not gathered.
TEST(ReadAhead, AFloodIntoASmallReceiveBufferIsNotGathered) {
  Pair stream, other;
  ReadAhead ahead(stream.a);
  start_flood(stream, ahead, 64 * 1024);
  ASSERT_TRUE(ahead.flooding());
  send_all(stream.b, pattern(4 * kGatherLeast));
  send_all(other.b, "x");
  pollfd both[2] = {{stream.a, POLLIN, 0}, {other.a, POLLIN, 0}};
  ASSERT_EQ(::poll(both, 2, -1), 2);
  EXPECT_NE(both[0].revents & POLLIN, 0);
  EXPECT_NE(both[1].revents & POLLIN, 0);
}

// While the stream floods: a poll that must not wait, or one that waits to write too, is the kernel's own; a
// gather that finds nothing ends the flood and waits on; the end of the stream is still seen.
TEST(ReadAhead, AFloodNeverHidesTheStreamsEndOrItsWrites) {
  Pair stream;
  ReadAhead ahead(stream.a);
  start_flood(stream, ahead);
  ASSERT_TRUE(ahead.flooding());
  send_all(stream.b, "z");
  pollfd fd{stream.a, POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 0), 1);
  EXPECT_NE(fd.revents & POLLIN, 0);
  fd = {stream.a, POLLIN | POLLOUT, 0};
  EXPECT_EQ(::poll(&fd, 1, -1), 1);
  EXPECT_EQ(fd.revents & (POLLIN | POLLOUT), POLLIN | POLLOUT);
  EXPECT_TRUE(ahead.flooding());
  drain(stream.a);

  // Nothing comes within the gather: the flood ends, and the poll waits out its time for the kernel.
  fd = {stream.a, POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 20), 0);
  EXPECT_FALSE(ahead.flooding());

  // The end of a flooding stream.
  start_flood(stream, ahead);
  ASSERT_TRUE(ahead.flooding());
  std::thread closer([&] { stream.close_b(); });
  fd = {stream.a, POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 20'000), 1);
  EXPECT_NE(fd.revents & (POLLIN | POLLHUP), 0);
  closer.join();
  char c;
  EXPECT_EQ(::recv(stream.a, &c, 1, 0), 0);
}

}  // namespace
}  // namespace hal::ssh::detail
