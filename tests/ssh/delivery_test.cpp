// How the connection actor hands a channel's bytes to its queue: every byte in order on its stream, never past
// what follows them (end of file, exit status, close), never held back for more data; and a channel with a
// large receive window still stops at the queue's bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ssh/actor.hpp"
#include "core/ssh/hop.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace hal::ssh {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace)

struct Delivery : ::testing::Test {
  rt::Runtime runtime{2, 2};
  ClientConfig config;
  std::pair<rt::Sender<session::SessionEvent>, rt::Receiver<session::SessionEvent>> notices =
      rt::unbounded<session::SessionEvent>();

  std::shared_ptr<Connection> connect(const Sshd& sshd) {
    HostKeyVerifier trust = [](std::string_view, std::uint16_t,
                               std::string_view) -> std::expected<HostKeyVerdict, Error> {
      return HostKeyRemembered{};
    };
    SshHop hop{sshd.address(), kUser, PasswordCredential{SecretString(std::string(kPassword))}, sshd.port()};
    auto connection = run(runtime,
                          ssh_connect_hop(hop, HopContext{&config, std::move(trust), notices.first}, std::nullopt));
    EXPECT_TRUE(connection);
    return connection ? std::move(*connection) : nullptr;
  }
};

// Everything a channel's queue gave, by stream, and the other messages in the order they came, each with the
// byte counts of both streams at that moment.
struct Taken {
  std::string out, err;
  std::vector<std::string> marks;  // "eof@<out>/<err>", "exit 3@...", "close@..."
  std::size_t messages = 0;
};

Taken take_all(Channel& channel) {
  Taken t;
  while (auto e = channel.events().recv_blocking()) {
    const std::string at = "@" + std::to_string(t.out.size()) + "/" + std::to_string(t.err.size());
    if (const auto* d = std::get_if<ChannelData>(&*e)) {
      EXPECT_FALSE(d->bytes.empty()) << "an empty data message";
      (d->is_stderr ? t.err : t.out) += d->bytes;
      ++t.messages;
    } else if (const auto* x = std::get_if<ChannelExitStatus>(&*e)) {
      t.marks.push_back("exit " + std::to_string(x->status) + at);
    } else if (std::holds_alternative<ChannelEof>(*e)) {
      t.marks.push_back("eof" + at);
    } else {
      t.marks.push_back("close" + at);
      break;
    }
  }
  return t;
}

std::string seq_text(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

// A command's output, small (one read of the socket holds it, its exit status, end of file and close) or
// many batches long, on either stream or both: every byte in order on its stream, and the end of file and
// close only after all of them.
TEST_F(Delivery, BytesComeWholeAndBeforeTheEnd) {
  Sshd sshd("127.0.0.135");
  auto connection = connect(sshd);
  ASSERT_TRUE(connection);
  struct Case {
    const char* command;
    std::string out, err;
    int status;
  };
  const std::vector<Case> cases = {
      {"echo hi; exit 3", "hi\n", "", 3},
      {"printf x", "x", "", 0},
      {"seq 1 400000", seq_text(400000), "", 0},
      {"seq 1 400000 >&2", "", seq_text(400000), 0},
      {"seq 1 200000; seq 1 150000 >&2; seq 1 1000; exit 7", seq_text(200000) + seq_text(1000), seq_text(150000), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto channel = run(runtime, connection->open_session());
    ASSERT_TRUE(channel);
    ASSERT_TRUE(run(runtime, channel->request_exec(c.command)));
    const Taken t = take_all(*channel);
    EXPECT_EQ(t.out.size(), c.out.size());
    EXPECT_TRUE(t.out == c.out) << "standard output differs";
    EXPECT_TRUE(t.err == c.err) << "standard error differs";
    // (The server may send the exit status before or after the end of file, and before its last bytes.)
    const std::string end = "@" + std::to_string(c.out.size()) + "/" + std::to_string(c.err.size());
    EXPECT_EQ(std::count(t.marks.begin(), t.marks.end(), "eof" + end), 1) << ::testing::PrintToString(t.marks);
    ASSERT_FALSE(t.marks.empty());
    EXPECT_EQ(t.marks.back(), "close" + end);
    EXPECT_EQ(
        std::ranges::count_if(
            t.marks, [&](const std::string& m) { return m.starts_with("exit " + std::to_string(c.status) + "@"); }),
        1)
        << ::testing::PrintToString(t.marks);
  }
}

// One byte at a time into `cat`: each echo arrives on its own while the stream is otherwise quiet (a short
// read of the socket is never held back for more).
TEST_F(Delivery, AQuietStreamsSingleBytesArriveAtOnce) {
  Sshd sshd("127.0.0.136");
  auto connection = connect(sshd);
  ASSERT_TRUE(connection);
  auto channel = run(runtime, connection->open_session());
  ASSERT_TRUE(channel);
  ASSERT_TRUE(run(runtime, channel->request_exec("cat")));
  for (const char c : std::string("abc")) {
    ASSERT_TRUE(run(runtime, channel->write(std::string(1, c))));
    std::string got;
    ASSERT_TRUE(hal::testing::eventually([&] {
      while (auto e = channel->events().try_recv()) {
        if (const auto* d = std::get_if<ChannelData>(&*e)) got += d->bytes;
      }
      return !got.empty();
    }));
    EXPECT_EQ(got, std::string(1, c));
  }
  ASSERT_TRUE(run(runtime, channel->send_eof()));
  const Taken t = take_all(*channel);
  EXPECT_EQ(t.out, "");
  ASSERT_FALSE(t.marks.empty());
  EXPECT_EQ(t.marks.back(), "close@0/0");
}

// A channel that lets the server send 8 MiB ahead (`detail::set_receive_window`): while nobody takes its bytes
// the queue fills to the bound and no further, and the window is not grown past it either, so the server's
// command (40 MB of output) cannot finish; then every byte comes in order, and the end after them. The same channel
// read at once moves the stream whole while its window is grown again and again.
TEST_F(Delivery, ALargeReceiveWindowKeepsTheQueuesBound) {
  Sshd sshd("127.0.0.137");
  auto connection = connect(sshd);
  ASSERT_TRUE(connection);
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  constexpr int kLines = 5'500'000;  // about 42 MB
  const std::string expect = seq_text(kLines);
  for (const bool stalled : {true, false}) {
    SCOPED_TRACE(stalled ? "the consumer stops first" : "the consumer reads at once");
    const auto ended = dir.path() / (stalled ? "stalled-ended" : "read-ended");
    auto channel = run(runtime, connection->open_session());
    ASSERT_TRUE(channel);
    detail::set_receive_window(*channel, std::uint32_t{8} << 20);
    ASSERT_TRUE(run(runtime, channel->request_exec("seq 1 " + std::to_string(kLines) + "; touch " + ended.string())));
    if (stalled) {
      std::size_t most = 0;
      EXPECT_TRUE(hal::testing::eventually([&] {
        const auto n = run(runtime, connection->queued_bytes());
        most = std::max(most, n);
        return n >= kChannelBacklog - 64 * 1024;
      }));
      // Full: for a while the queue stays at the bound and the command stays blocked on its output.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
      while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, run(runtime, connection->queued_bytes()));
        EXPECT_FALSE(std::filesystem::exists(ended)) << "the window grew past the bound";
      }
      EXPECT_LE(most, kChannelBacklog);
    }
    const Taken t = take_all(*channel);
    EXPECT_EQ(t.out.size(), expect.size());
    EXPECT_TRUE(t.out == expect) << "the stream differs";
    const std::string end = "@" + std::to_string(expect.size()) + "/0";
    EXPECT_EQ(std::count(t.marks.begin(), t.marks.end(), "eof" + end), 1) << ::testing::PrintToString(t.marks);
    ASSERT_FALSE(t.marks.empty());
    EXPECT_EQ(t.marks.back(), "close" + end);
    EXPECT_EQ(run(runtime, connection->queued_bytes()), 0u);
  }
}

// A queue smaller than libssh's window, with a consumer that takes a message now and then while the server
// floods: libssh's share stays within one window (each read that finds the window low gives the server a whole
// window more, so partial reads of what libssh holds would let it grow by most of a window each time), the queue
// within half its bound and a window, and every byte comes in order, the end after them.
TEST_F(Delivery, ASmallQueueUnderASlowConsumerKeepsLibsshToOneWindow) {
  Sshd sshd("127.0.0.138");
  auto connection = connect(sshd);
  ASSERT_TRUE(connection);
  constexpr std::size_t kBacklog = 256 * 1024;
  constexpr std::size_t kPacket = 64 * 1024;  // one packet and a partly taken one
  constexpr int kLines = 1'200'000;           // about 8 MB
  const std::string expect = seq_text(kLines);
  auto channel = run(runtime, connection->open_session(kBacklog));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(run(runtime, channel->request_exec("seq 1 " + std::to_string(kLines))));
  std::string out;
  std::size_t most_queued = 0, most_libssh = 0;
  bool ended = false;
  while (!ended) {
    const std::size_t queued = run(runtime, connection->queued_bytes());
    const std::size_t held = run(runtime, connection->held_bytes());
    most_queued = std::max(most_queued, queued);
    most_libssh = std::max(most_libssh, held - std::min(held, queued));
    auto e = channel->events().recv_blocking();
    if (!e || std::holds_alternative<ChannelClose>(*e)) ended = true;
    if (const auto* d = e ? std::get_if<ChannelData>(&*e) : nullptr) out += d->bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(4));  // the consumer's own pace
  }
  // libssh gives a whole window again once what it holds and its window together fall below half a window, so
  // for a moment the new window's bytes may arrive beside up to half a window of the old (read in parts, as
  // before, it held 2.6 MB here).
  constexpr std::size_t kMostInLibssh = kLibsshWindow + kLibsshWindow / 2;
  EXPECT_LE(most_libssh, kMostInLibssh + kPacket);
  EXPECT_LE(most_queued, kBacklog / 2 + kMostInLibssh + kPacket);
  // The consumer was slow enough that libssh had to hold bytes.
  EXPECT_GT(most_libssh, kLibsshWindow / 2);
  EXPECT_EQ(out.size(), expect.size());
  EXPECT_TRUE(out == expect) << "the stream differs";
  EXPECT_EQ(run(runtime, connection->held_bytes()), 0u);
}

}  // namespace
}  // namespace hal::ssh
