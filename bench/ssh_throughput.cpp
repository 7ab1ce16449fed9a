// Terminal output throughput of an SSH session: a remote flood (`head -c N /dev/zero | base64`) through the
// shell channel, the I/O task and the screen mirror into the session's event consumer, in MB/s; against
// OpenSSH's client on the same sshd in the same run (`ssh -tt host cmd > /dev/null`, its connect time, measured
// apart, taken off). As root (the private sshd makes the test user).
//
//   build/bench/bench/bench_ssh_throughput [MiB [cols rows]]
//
// It also times the screen mirror alone on the same kind of output at the same size, since every chunk of
// output goes through it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/ssh_support.hpp"
#include "core/ssh_session/session.hpp"

namespace {

using namespace hal;
using namespace hal::ssh;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::max(1L, std::atol(argv[1])) : 512;
  const std::uint32_t cols = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 200;
  const std::uint32_t rows = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 50;
  rt::Runtime runtime(0, 2);
  test::Sshd sshd("127.0.0.60");
  ClientConfig config;
  auto [events, sink] = rt::unbounded<session::SessionEvent>();
  HopContext context = bench::trusting_context(&config, events);
  SshOpenRequest request{
      sshd.address(), test::kUser, {},         {}, KeyFileCredential{test::test_user().key("ed25519"), std::nullopt},
      cols,           rows,        sshd.port()};
  auto opened = test::run(runtime, ssh_session::SshSession::open(std::move(request), std::move(context)));
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
    return 1;
  }
  events = rt::Sender<session::SessionEvent>{};

  // The consumer: counts output bytes until the end marker has gone by.
  const std::string marker = "FLOOD-END";
  auto consume_until = [&sink, &marker](std::size_t* bytes) {
    std::string tail;
    while (auto e = sink.recv_blocking()) {
      if (const auto* o = std::get_if<session::Output>(&e->value)) {
        *bytes += o->bytes.size();
        tail += o->bytes.substr(o->bytes.size() > 64 ? o->bytes.size() - 64 : 0);
        if (tail.find(marker) != std::string::npos) return true;
        if (tail.size() > 128) tail.erase(0, tail.size() - 64);
      }
    }
    return false;
  };
  ssh_send_data(*opened, "stty -echo; echo READY-''MARK\n");
  {
    std::string seen;
    while (auto e = sink.recv_blocking()) {
      if (const auto* o = std::get_if<session::Output>(&e->value)) seen += o->bytes;
      if (seen.find("READY-MARK") != std::string::npos) break;
    }
  }
  const std::string flood = "head -c " + std::to_string(mib) + "M /dev/zero | base64";
  std::size_t ours_bytes = 0;
  const auto start = Clock::now();
  ssh_send_data(*opened, flood + "; echo FLOOD-''END\n");
  if (!consume_until(&ours_bytes)) return 1;
  const double ours_s = seconds_since(start);
  ssh_send_close(*opened);

  test::TempDir dir;
  const auto cfg = bench::openssh_config(dir.path());
  const std::string ssh = "ssh -tt -F " + cfg.string() + " -p " + std::to_string(sshd.port()) + " " + sshd.address();
  auto t = Clock::now();
  (void)test::sh(ssh + " true > /dev/null");
  const double connect_s = seconds_since(t);
  t = Clock::now();
  (void)test::sh(ssh + " '" + flood + "' > /dev/null");
  const double theirs_s = std::max(1e-6, seconds_since(t) - connect_s);

  // The mirror alone: base64 lines as the pty gives them, in 32 KiB chunks.
  std::string chunk;
  while (chunk.size() < 32768)
    chunk += "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n";
  const TerminalSize size = clamp_terminal_size(rows, cols);
  ScreenMirror mirror(size.rows, size.cols);
  std::size_t fed = 0;
  t = Clock::now();
  while (seconds_since(t) < 2.0) {
    for (int i = 0; i < 16; ++i) mirror.feed(chunk);
    fed += 16 * chunk.size();
  }
  const double mirror_rate = static_cast<double>(fed) / 1e6 / seconds_since(t);

  const double mb = static_cast<double>(ours_bytes) / 1e6;
  const double ours_rate = mb / ours_s;
  const double theirs_rate = mb / theirs_s;
  std::printf("flood of %ld MiB of zeros as base64 on a %ux%u terminal: %.0f MB of terminal output\n", mib, cols, rows,
              mb);
  std::printf("halcyra session: %8.1f MB/s (%.2f s)\n", ours_rate, ours_s);
  std::printf("openssh ssh -tt: %8.1f MB/s (%.2f s, connect %.2f s taken off)\n", theirs_rate, theirs_s, connect_s);
  std::printf("ratio halcyra/openssh: %.2f\n", ours_rate / theirs_rate);
  std::printf("screen mirror alone, same lines and size: %.1f MB/s\n", mirror_rate);
  return 0;
}
