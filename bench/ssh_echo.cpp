// Keystroke-to-echo latency of an SSH session: single bytes typed into `cat` on a raw remote pty, timed until
// their echo reaches the session's event consumer (p50, p99); against OpenSSH's client running under a local
// pty on the same sshd in the same run, both connected throughout and typing in alternating rounds. Then the
// memory that 20 open sessions cost. As root.
//
//   build/bench/bench/bench_ssh_echo [keystrokes]

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ssh_support.hpp"
#include "core/ssh_session/session.hpp"

namespace {

using namespace hal;
using namespace hal::ssh;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

SshOpenRequest request_for(const test::Sshd& sshd) {
  return SshOpenRequest{
      sshd.address(), test::kUser, {}, {}, KeyFileCredential{test::test_user().key("ed25519"), std::nullopt}, 80, 24,
      sshd.port()};
}

// Output until `text` has been seen.
bool wait_for(rt::Receiver<session::SessionEvent>& sink, const std::string& text) {
  std::string seen;
  while (auto e = sink.recv_blocking()) {
    if (const auto* o = std::get_if<session::Output>(&e->value)) seen += o->bytes;
    if (seen.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int keystrokes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  rt::Runtime runtime(0, 2);
  test::Sshd sshd("127.0.0.61");
  ClientConfig config;

  // Both clients stay connected through the whole measure and type in turns, a round each, so that both see the
  // same server: our session's host monitor (its processes run on this machine here, on the remote host in real
  // use) and the machine's other load fall on both sides alike.
  std::vector<double> ours;
  std::vector<double> theirs;
  {
    auto [events, sink] = rt::unbounded<session::SessionEvent>();
    auto opened = test::run(runtime,
                            ssh_session::SshSession::open(request_for(sshd), bench::trusting_context(&config, events)));
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
      return 1;
    }
    events = rt::Sender<session::SessionEvent>{};
    ssh_send_data(*opened, "stty raw -echo; echo READY-''MARK; cat\n");
    if (!wait_for(sink, "READY-MARK")) return 1;

    // OpenSSH's client on a local pty.
    test::TempDir dir;
    const auto cfg = bench::openssh_config(dir.path());
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
      const std::string port = std::to_string(sshd.port());
      ::execlp("ssh", "ssh", "-tt", "-F", cfg.c_str(), "-p", port.c_str(), sshd.address().c_str(),
               "stty raw -echo; echo READY-''MARK; cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    {
      std::string seen;
      char buf[4096];
      while (seen.find("READY-MARK") == std::string::npos) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return 1;
        seen.append(buf, static_cast<std::size_t>(n));
      }
    }

    // Each side: the time from handing the byte over to seeing its echo, the receiving side blocked meanwhile
    // (ours in the event queue's blocking receive, OpenSSH's in a read of the pty's master).
    const auto type_ours = [&](int count) {
      for (int i = 0; i < count; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        const auto start = Clock::now();
        ssh_send_data(*opened, std::string(1, c));
        bool got = false;
        while (!got) {
          auto e = sink.recv_blocking();
          if (!e) return false;
          if (const auto* o = std::get_if<session::Output>(&e->value)) got = o->bytes.find(c) != std::string::npos;
        }
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      return true;
    };
    const auto type_theirs = [&](int count) {
      char buf[4096];
      for (int i = 0; i < count; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        const auto start = Clock::now();
        if (::write(master, &c, 1) != 1) return false;
        bool got = false;
        while (!got) {
          const ssize_t n = ::read(master, buf, sizeof buf);
          if (n <= 0) return false;
          got = std::string_view(buf, static_cast<std::size_t>(n)).find(c) != std::string_view::npos;
        }
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      return true;
    };
    constexpr int kRounds = 4;
    const int per_round = std::max(1, keystrokes / kRounds);
    std::printf("keystroke to echo, %d single bytes per client in %d alternating rounds (load average %s):\n",
                per_round * kRounds, kRounds, loadavg().c_str());
    for (int round = 0; round < kRounds; ++round) {
      const std::size_t ours_from = ours.size();
      const std::size_t theirs_from = theirs.size();
      if (!type_ours(per_round) || !type_theirs(per_round)) return 1;
      std::printf("  round %d: halcyra p50 %.3f ms, openssh p50 %.3f ms\n", round + 1,
                  percentile({ours.begin() + static_cast<std::ptrdiff_t>(ours_from), ours.end()}, 0.5),
                  percentile({theirs.begin() + static_cast<std::ptrdiff_t>(theirs_from), theirs.end()}, 0.5));
    }
    ssh_send_close(*opened);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ::close(master);
  }

  std::printf("halcyra session: p50 %.3f ms  p99 %.3f ms\n", percentile(ours, 0.5), percentile(ours, 0.99));
  std::printf("openssh on pty : p50 %.3f ms  p99 %.3f ms\n", percentile(theirs, 0.5), percentile(theirs, 0.99));

  // Memory: 20 sessions open at once, each at its prompt.
  constexpr int kHeld = 20;
  const long before = bench::rss_kib();
  std::vector<ssh_session::SshSession> held;
  std::vector<rt::Receiver<session::SessionEvent>> sinks;
  for (int i = 0; i < kHeld; ++i) {
    auto [events, sink] = rt::unbounded<session::SessionEvent>();
    auto opened = test::run(runtime,
                            ssh_session::SshSession::open(request_for(sshd), bench::trusting_context(&config, events)));
    if (!opened) continue;
    ssh_send_data(*opened, "echo UP-''MARK\n");
    if (!wait_for(sink, "UP-MARK")) continue;
    held.push_back(std::move(*opened));
    sinks.push_back(std::move(sink));
  }
  const long after = bench::rss_kib();
  std::printf("RSS growth for %zu open sessions: %ld KiB (%.1f KiB each)\n", held.size(), after - before,
              held.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(held.size()));
  for (const auto& s : held) ssh_send_close(s);
  return 0;
}
