// Port forwarding against OpenSSH's client through one sshd offering one cipher (aes128-gcm@openssh.com):
// one stream each way through a local forward (against `ssh -N -L`) and through the SOCKS5 tunnel (against
// `ssh -N -D`), the SOCKS5 connect latency of 100 concurrent clients (they and their echo server run in
// processes of their own, as OpenSSH's client does), 500 connections at once with 1 MiB each way through the
// local forward against the same through the SOCKS5 tunnel, and the RSS held by 100 forwarded connections whose
// readers have stopped (against `ssh -L`'s). Then the four streams again on links with delay (HALCYRA_BENCH_DELAYS,
// milliseconds each way, default 5,20,50): a relay in the benchmark in front of the same sshd, for both clients.
// HALCYRA_BENCH_MIB sets the stream size (default 1024), HALCYRA_BENCH_ROUNDS how many
// times each stream is measured (default 3): ours and OpenSSH's take turns, who goes first changing each round,
// and the figures are the medians (a single transfer here moves by 20 % from run to run).
//
// Beside each rate: the CPU time the forwarding side spent per MiB (ours: this process less the benchmark's own
// sources, sinks and readers; OpenSSH: its client process), which a machine shared with other work changes
// far less than the rates.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <tuple>
#include <vector>

#include "bench/delay_relay.hpp"
#include "bench/ssh_support.hpp"
#include "core/tunnel/socks5.hpp"
#include "core/tunnel/tunnels.hpp"
#include "tests/tunnel/net.hpp"

namespace {

using namespace hal;                // NOLINT(google-build-using-namespace)
using namespace hal::tunnel::test;  // NOLINT(google-build-using-namespace)
using Clock = std::chrono::steady_clock;

std::size_t g_total = std::size_t{1024} << 20;

// The bytes every source and upload sends, made once before anything is measured: a buffer of the
// benchmark's own per connection would count towards the RSS of the stalled connections.
const std::string& pattern() {
  static const std::string bytes = pattern_bytes(0, 1 << 20);
  return bytes;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// CPU seconds of the benchmark's own servers' threads, added as each connection ends.
std::atomic<long long> g_helper_cpu_us{0};
void count_helper(double since) {
  g_helper_cpu_us += static_cast<long long>((cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - since) * 1e6);
}
// This process's CPU seconds less those of the benchmark's servers and of the calling (reading) thread: what
// the connection's actor and the tunnels' tasks used.
double our_forwarding_cpu() {
  return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - static_cast<double>(g_helper_cpu_us.load()) / 1e6 -
         cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
}
// User and system CPU seconds of another process.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Stream {
  double mbps = 0;
  double cpu_ms_per_mib = 0;
};

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_tcp("127.0.0.1", port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A SOCKS5 CONNECT to 127.0.0.1:dest through the proxy; the socket once the success reply is read, or -1.
int socks_connect(std::uint16_t proxy, std::uint16_t dest) {
  const int fd = connect_tcp("127.0.0.1", proxy);
  if (fd < 0) return -1;
  std::string req{'\x05', '\x01', '\x00', '\x05', '\x01', '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01'};
  req += static_cast<char>(dest >> 8);
  req += static_cast<char>(dest & 0xFF);
  if (!send_all(fd, req) || recv_some(fd, 12).size() != 12) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MB/s of `g_total` bytes from the source through `open()` and of as many into the sink, with the CPU time
// that `cpu()` counts per MiB.
// HALCYRA_BENCH_TRACE: each stream's start and end on the monotonic clock (`perf record -k CLOCK_MONOTONIC`
// then cuts a profile of the whole run into the streams with `perf report --time`).
void trace_stream(const char* what) {
  if (std::getenv("HALCYRA_BENCH_TRACE") == nullptr) return;
  std::fprintf(stderr, "%.6f %s\n", cpu_seconds(CLOCK_MONOTONIC), what);
}

std::pair<Stream, Stream> streams(const std::function<int(std::uint16_t)>& open, std::uint16_t source,
                                  std::uint16_t sink, const std::function<double()>& cpu) {
  Stream down, up;
  const auto per_mib = [](double seconds) { return seconds * 1000.0 / static_cast<double>(g_total >> 20); };
  {
    const int fd = open(source);
    const double c = cpu();
    const auto t = Clock::now();
    trace_stream("download starts");
    std::size_t got = 0;
    char buf[1 << 16];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    down.mbps = got == g_total ? static_cast<double>(got) / 1e6 / seconds_since(t) : 0;
    trace_stream("download ends");
    down.cpu_ms_per_mib = per_mib(cpu() - c);
    ::close(fd);
  }
  {
    const int fd = open(sink);
    const std::string& chunk = pattern();
    const double c = cpu();
    const auto t = Clock::now();
    trace_stream("upload starts");
    for (std::size_t sent = 0; sent < g_total; sent += chunk.size()) send_all(fd, chunk);
    ::shutdown(fd, SHUT_WR);
    (void)sees_end(fd, std::chrono::milliseconds(600'000));
    up.mbps = static_cast<double>(g_total) / 1e6 / seconds_since(t);
    trace_stream("upload ends");
    up.cpu_ms_per_mib = per_mib(cpu() - c);
    ::close(fd);
  }
  return {down, up};
}

// 100 SOCKS5 CONNECTs at once, each from a thread of its own, each one's time from its connect to the
// success reply: p50 and p99.
std::pair<double, double> thread_latency(std::uint16_t proxy, std::uint16_t echo_port) {
  std::vector<std::future<double>> runs;
  for (int i = 0; i < 100; ++i) {
    runs.push_back(std::async(std::launch::async, [&] {
      const auto t = Clock::now();
      const int fd = socks_connect(proxy, echo_port);
      const double ms = seconds_since(t) * 1000;
      if (fd >= 0) ::close(fd);
      return fd >= 0 ? ms : 1e9;
    }));
  }
  std::vector<double> ms;
  for (auto& r : runs) ms.push_back(r.get());
  std::ranges::sort(ms);
  return {ms[49], ms[98]};
}

std::atomic<std::size_t> g_many_received{0};

// How one of the many connections ended short, for the trace: what it had sent and read, and when.
struct ShortEcho {
  const char* why;
  int error;
  std::size_t sent, got, first_wrong;
  double at;
};

// The figures of one run of the many connections: the seconds until the last whole echo, the median of
// each one's time (a short echo counts as never), and how many echoes came back short or wrong.
struct Many {
  double last = 0, median = 0, shorts = 0;
};

// 500 connections at once to the echo server, each through `port` (a local forward when `socks` is false,
// else the SOCKS5 proxy), each sending 1 MiB and reading its echo at the same time. They connect at most 64 at
// a time and all start sending once every one has connected: `ssh -L` listens with a backlog of 128, and 500
// connects in one burst overflowed it (the kernel's SYN cookies and listen overflows counted only in its run),
// so some of its connections were reset or ended empty, whatever the forwarding did.
Many many_connections(std::uint16_t port, std::uint16_t echo_port, bool socks) {
  constexpr int kConnections = 500;
  constexpr std::size_t kEach = 1 << 20;
  std::string data(kEach, '\0');
  for (std::size_t i = 0; i < kEach; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const auto start = Clock::now();
  const bool tracing = std::getenv("HALCYRA_BENCH_TRACE") != nullptr;
  std::atomic<bool> running{true};
  std::thread trace;
  if (tracing) {
    trace = std::thread([&] {
      while (running) {
        std::this_thread::sleep_for(500ms);
        std::fprintf(stderr, "%.1f s: %zu MiB echoed\n", seconds_since(start), g_many_received.load() >> 20);
      }
    });
  }
  std::mutex shorts_mu;
  std::vector<ShortEcho> shorts;
  std::counting_semaphore<64> connecting(64);
  std::latch connected(kConnections);
  std::vector<std::future<double>> runs;
  for (int c = 0; c < kConnections; ++c) {
    runs.push_back(std::async(std::launch::async, [&] {
      connecting.acquire();
      const int fd = socks ? socks_connect(port, echo_port) : connect_tcp("127.0.0.1", port);
      connecting.release();
      connected.arrive_and_wait();
      const auto failed = [&](const char* why, int error, std::size_t sent, const std::string& got) {
        const auto wrong = std::ranges::mismatch(got, data).in1 - got.begin();
        std::lock_guard lock(shorts_mu);
        shorts.push_back({why, error, sent, got.size(), static_cast<std::size_t>(wrong), seconds_since(start)});
        return 1e9;
      };
      if (fd < 0) return failed("connect", errno, 0, {});
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      std::string got;
      got.reserve(kEach);
      std::size_t sent = 0;
      char buf[1 << 16];
      const char* why = nullptr;
      int error = 0;
      while (got.size() < kEach) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < kEach ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 120'000) <= 0) {
          why = "no answer for 120 s";
          break;
        }
        if ((p.revents & POLLOUT) != 0 && sent < kEach) {
          const auto n = ::send(fd, data.data() + sent, kEach - sent, MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<std::size_t>(n);
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN)) {
            why = n == 0 ? "end of data" : "error";
            error = n == 0 ? 0 : errno;
            break;
          }
          if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            g_many_received.fetch_add(static_cast<std::size_t>(n));
          }
        }
      }
      ::close(fd);
      if (got == data) return seconds_since(start);
      return failed(why != nullptr ? why : "wrong bytes", error, sent, got);
    }));
  }
  std::vector<double> each;
  for (auto& r : runs) each.push_back(r.get());
  running = false;
  if (trace.joinable()) trace.join();
  g_many_received = 0;
  if (tracing && !shorts.empty()) {
    std::ranges::sort(shorts, {}, &ShortEcho::at);
    std::fprintf(stderr, "%zu short echoes:\n", shorts.size());
    for (std::size_t i = 0; i < shorts.size(); ++i) {
      if (i >= 10 && i + 3 < shorts.size()) continue;
      const auto& s = shorts[i];
      std::fprintf(stderr, "  %.2f s: %s (%s), sent %zu, read %zu, equal up to %zu\n", s.at, s.why,
                   s.error != 0 ? std::strerror(s.error) : "-", s.sent, s.got, s.first_wrong);
    }
  }
  double last = 0;
  for (const double t : each) last = t < 1e9 ? std::max(last, t) : last;
  return {last, bench::median(each), static_cast<double>(shorts.size())};
}

// The clients run in a process of their own, as a real SOCKS client (a browser) does: threads of the
// forwarding side's process would otherwise pay for the clients' threads (their stacks are mapped and
// unmapped, and every unmapping interrupts each processor that runs a thread of the process). The process
// is forked before anything else starts, so that the forwarding side shares no pages with it (a later fork
// would make each page it writes a copy-on-write fault while the clients live). It takes requests (proxy
// and destination ports) on one pipe and answers p50 and p99 on another; it ends with the request pipe.
struct LatencyClients {
  pid_t pid = -1;
  int requests = -1;
  int answers = -1;
};

LatencyClients spawn_latency_clients() {
  int req[2], ans[2];
  if (::pipe(req) != 0 || ::pipe(ans) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(req[1]);
    ::close(ans[0]);
    std::uint16_t ports[3];
    while (::read(req[0], ports, sizeof ports) == static_cast<ssize_t>(sizeof ports)) {
      Many result;
      if (ports[2] == 0) {
        std::tie(result.last, result.median) = thread_latency(ports[0], ports[1]);
      } else {
        result = many_connections(ports[0], ports[1], ports[2] == 2);
      }
      const double out[3] = {result.last, result.median, result.shorts};
      if (::write(ans[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) break;
    }
    ::_exit(0);
  }
  ::close(req[0]);
  ::close(ans[1]);
  return {pid, req[1], ans[0]};
}

LatencyClients g_clients;

// The test user's connection to host:port by password, trusting the host key.
std::expected<std::shared_ptr<ssh::Connection>, Error> connect_password(rt::Runtime& runtime,
                                                                        const ssh::ClientConfig& config,
                                                                        const std::string& host, std::uint16_t port) {
  ssh::SshHop hop{host, ssh::test::kUser, ssh::PasswordCredential{SecretString(ssh::test::kPassword)}, port};
  return boost::asio::co_spawn(runtime.executor(),
                               ssh::ssh_connect_hop(std::move(hop), bench::trusting_context(&config, {}), std::nullopt),
                               boost::asio::use_future)
      .get();
}

// mode 0: the latency of 100 SOCKS5 connects; 1: 500 connections through a local forward; 2: through SOCKS5.
Many in_clients(std::uint16_t proxy, std::uint16_t echo_port, std::uint16_t mode) {
  const std::uint16_t ports[3] = {proxy, echo_port, mode};
  double in[3] = {1e9, 1e9, 500};
  if (::write(g_clients.requests, ports, sizeof ports) == static_cast<ssize_t>(sizeof ports)) {
    [[maybe_unused]] const auto n = ::read(g_clients.answers, in, sizeof in);
  }
  return {in[0], in[1], in[2]};
}

// The echo server of the latency test, in a process of its own for the same reasons (a thread per
// connection; forked first); it ends with SIGTERM.
std::pair<pid_t, std::uint16_t> spawn_echo_server() {
  int p[2];
  if (::pipe(p) != 0) return {-1, 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // also when the benchmark ends early
    ::close(p[0]);
    ::close(g_clients.requests);  // the clients' process ends once the benchmark closes its end
    ::close(g_clients.answers);
    Server server("127.0.0.1", echo);
    const std::uint16_t port = server.port();
    [[maybe_unused]] const auto n = ::write(p[1], &port, sizeof port);
    ::close(p[1]);
    for (;;) ::pause();
  }
  ::close(p[1]);
  std::uint16_t port = 0;
  [[maybe_unused]] const auto n = ::read(p[0], &port, sizeof port);
  ::close(p[0]);
  return {pid, port};
}

pid_t spawn_ssh(const std::filesystem::path& config, const ssh::test::Sshd& sshd, const std::string& forward,
                std::uint16_t server_port = 0) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string port = std::to_string(server_port != 0 ? server_port : sshd.port());
    ::execlp("ssh", "ssh", "-F", config.c_str(), "-N", "-c", "aes128-gcm@openssh.com", "-p", port.c_str(),
             forward.substr(0, 2).c_str(), forward.substr(3).c_str(), sshd.address().c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Bytes the source has written, all connections together.
std::atomic<std::uint64_t> g_source_sent{0};

// The RSS growth (KiB) of a process, read by `rss`, while 100 connections through `port` whose readers have
// stopped are open; read once the source has written nothing for a second (every buffer on the way, the
// kernel's included, is full), at most after a minute.
long stalled_growth(std::uint16_t port, const std::function<long()>& rss, const std::function<void()>& at_peak = {}) {
  const long before = rss();
  std::vector<int> stalled;
  for (int i = 0; i < 100; ++i) stalled.push_back(connect_tcp("127.0.0.1", port));
  std::uint64_t sent = g_source_sent.load();
  for (int quiet = 0, i = 0; quiet < 4 && i < 240; ++i) {
    std::this_thread::sleep_for(250ms);
    const std::uint64_t now = g_source_sent.load();
    quiet = now == sent ? quiet + 1 : 0;
    sent = now;
  }
  const long after = rss();
  if (at_peak) at_peak();
  if (std::getenv("HALCYRA_BENCH_TRACE") != nullptr) {
    long waiting = 0;
    for (const int fd : stalled) {
      int n = 0;
      ::ioctl(fd, FIONREAD, &n);
      waiting += n;
    }
    std::fprintf(stderr, "stalled: %.2f MiB per connection in the readers' receive buffers\n",
                 static_cast<double>(waiting) / 1048576.0 / static_cast<double>(stalled.size()));
    // What the allocator hands out against what it holds (of this process; meaningless for another's).
    const auto m = ::mallinfo2();
    std::fprintf(stderr, "stalled: allocator in use %.1f MiB (mapped %.1f MiB), free in its heap %.1f MiB\n",
                 static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0, static_cast<double>(m.hblkhd) / 1048576.0,
                 static_cast<double>(m.fordblks) / 1048576.0);
  }
  for (const int fd : stalled) ::close(fd);
  return after - before;
}

struct Runs {
  std::vector<Stream> down, up;
  void add(const std::pair<Stream, Stream>& r) {
    down.push_back(r.first);
    up.push_back(r.second);
  }
};
// The four streams of one round (local and dynamic, each way), ours and OpenSSH's in turns, who goes first
// changing each round. The opens take the destination's port.
struct Contenders {
  std::function<int(std::uint16_t)> local_ours, dyn_ours, local_os, dyn_os;
  std::function<double()> cpu_ours, cpu_local_os, cpu_dyn_os;
};
struct RoundFigures {
  Runs local_ours, local_os, dyn_ours, dyn_os;
};
void measure_round(int round, const Contenders& c, std::uint16_t source, std::uint16_t sink, RoundFigures& f) {
  const auto ours_local = [&] { f.local_ours.add(streams(c.local_ours, source, sink, c.cpu_ours)); };
  const auto os_local = [&] { f.local_os.add(streams(c.local_os, source, sink, c.cpu_local_os)); };
  const auto ours_dyn = [&] { f.dyn_ours.add(streams(c.dyn_ours, source, sink, c.cpu_ours)); };
  const auto os_dyn = [&] { f.dyn_os.add(streams(c.dyn_os, source, sink, c.cpu_dyn_os)); };
  if (round % 2 == 0) {
    ours_local(), os_local(), ours_dyn(), os_dyn();
  } else {
    os_local(), ours_local(), os_dyn(), ours_dyn();
  }
  std::printf("round %d: local %.1f / %.1f MB/s (ssh -L %.1f / %.1f), dynamic %.1f / %.1f MB/s (ssh -D %.1f / %.1f)\n",
              round + 1, f.local_ours.down.back().mbps, f.local_ours.up.back().mbps, f.local_os.down.back().mbps,
              f.local_os.up.back().mbps, f.dyn_ours.down.back().mbps, f.dyn_ours.up.back().mbps,
              f.dyn_os.down.back().mbps, f.dyn_os.up.back().mbps);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// The median of each figure over the rounds, and the ratio of each round.
void print_line(const char* what, const char* client, const std::vector<Stream>& ours_runs,
                const std::vector<Stream>& their_runs) {
  const auto summary = [&](const std::vector<Stream>& runs) {
    std::vector<double> mbps, cpu;
    for (const auto& r : runs) mbps.push_back(r.mbps), cpu.push_back(r.cpu_ms_per_mib);
    return Stream{bench::median(mbps), bench::median(cpu)};
  };
  const Stream ours = summary(ours_runs), theirs = summary(their_runs);
  std::string per_round;
  for (std::size_t i = 0; i < ours_runs.size() && i < their_runs.size(); ++i) {
    char one[16];
    std::snprintf(one, sizeof one, " %.2f", ratio(ours_runs[i].mbps, their_runs[i].mbps));
    per_round += one;
  }
  std::printf("%s %8.1f MB/s  %s %8.1f MB/s  ratio %.2f   CPU %.2f ms/MiB against %.2f ms/MiB   rounds%s\n", what,
              ours.mbps, client, theirs.mbps, ratio(ours.mbps, theirs.mbps), ours.cpu_ms_per_mib, theirs.cpu_ms_per_mib,
              per_round.c_str());
}
void print_figures(const RoundFigures& f) {
  print_line("local   download", "ssh -L", f.local_ours.down, f.local_os.down);
  print_line("local   upload  ", "ssh -L", f.local_ours.up, f.local_os.up);
  print_line("dynamic download", "ssh -D", f.dyn_ours.down, f.dyn_os.down);
  print_line("dynamic upload  ", "ssh -D", f.dyn_ours.up, f.dyn_os.up);
}

}  // namespace

int main() {
  if (const char* mib = std::getenv("HALCYRA_BENCH_MIB")) g_total = std::size_t(std::stoul(mib)) << 20;
  const int rounds = bench::rounds();
  const std::size_t loopback_total = g_total;
  (void)pattern();
  g_clients = spawn_latency_clients();
  const auto [echo_pid, echo_port] = spawn_echo_server();
  if (g_clients.pid < 0 || echo_pid < 0 || echo_port == 0) return 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
  ssh::test::TempDir dir;
  const auto config_file = bench::openssh_config(dir.path());
  ssh::test::Sshd sshd;
  sshd.set_extra_config("Ciphers aes128-gcm@openssh.com\n");
  sshd.restart_with_new_key("ed25519");
  Server source("127.0.0.1", [](int fd) {
    const double since = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const std::string& chunk = pattern();
    for (std::size_t sent = 0; sent < g_total; sent += chunk.size()) {
      if (!send_all(fd, chunk)) break;
      g_source_sent += chunk.size();
    }
    count_helper(since);
  });
  Server sink("127.0.0.1", [](int fd) {
    const double since = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    char buf[1 << 16];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    count_helper(since);
  });

  rt::Runtime runtime;
  ssh::ClientConfig config;
  auto connection = connect_password(runtime, config, sshd.address(), sshd.port());
  if (!connection) {
    std::fprintf(stderr, "connect failed: %s\n", connection.error().display().c_str());
    return 1;
  }
  const std::uint16_t lport_s = ssh::test::free_port("127.0.0.1"), lport_k = ssh::test::free_port("127.0.0.1");
  const std::uint16_t dport = ssh::test::free_port("127.0.0.1"), lport_e = ssh::test::free_port("127.0.0.1");
  auto [tx, rx] = rt::unbounded<session::SessionEvent>();
  auto tasks = tunnel::start_tunnels({model::Tunnel{model::TunnelKind::Local, lport_s, "127.0.0.1", source.port()},
                                      model::Tunnel{model::TunnelKind::Local, lport_k, "127.0.0.1", sink.port()},
                                      model::Tunnel{model::TunnelKind::Dynamic, dport, "", 0},
                                      model::Tunnel{model::TunnelKind::Local, lport_e, "127.0.0.1", echo_port}},
                                     *connection, std::make_shared<tunnel::RemoteForwards>(), tx, runtime.executor());
  if (!wait_listening(lport_s) || !wait_listening(lport_k) || !wait_listening(dport) || !wait_listening(lport_e)) {
    return 1;
  }

  const auto local_ours = [&](std::uint16_t dest) {
    return connect_tcp("127.0.0.1", dest == source.port() ? lport_s : lport_k);
  };
  const auto dyn_ours = [&](std::uint16_t dest) { return socks_connect(dport, dest); };

  // OpenSSH's client, the same server and cipher.
  const std::uint16_t os_s = ssh::test::free_port("127.0.0.1"), os_k = ssh::test::free_port("127.0.0.1");
  const std::uint16_t os_d = ssh::test::free_port("127.0.0.1");
  const pid_t l1 = spawn_ssh(config_file, sshd,
                             "-L " + std::to_string(os_s) + ":127.0.0.1:" + std::to_string(source.port()));
  const pid_t l2 = spawn_ssh(config_file, sshd,
                             "-L " + std::to_string(os_k) + ":127.0.0.1:" + std::to_string(sink.port()));
  const pid_t d1 = spawn_ssh(config_file, sshd, "-D " + std::to_string(os_d));
  if (!wait_listening(os_s) || !wait_listening(os_k) || !wait_listening(os_d)) {
    std::fprintf(stderr, "OpenSSH's client did not listen\n");
    return 1;
  }
  const auto local_os = [&](std::uint16_t dest) {
    return connect_tcp("127.0.0.1", dest == source.port() ? os_s : os_k);
  };
  const auto dyn_os = [&](std::uint16_t dest) { return socks_connect(os_d, dest); };

  // The streams, ours and OpenSSH's in turns. (Two clients serve OpenSSH's local forwards, one each way; the
  // idle one adds next to nothing.)
  RoundFigures loopback;
  const Contenders contenders{local_ours,
                              dyn_ours,
                              local_os,
                              dyn_os,
                              our_forwarding_cpu,
                              [&] { return process_cpu(l1) + process_cpu(l2); },
                              [&] { return process_cpu(d1); }};
  // HALCYRA_BENCH_MANY_ONLY: only the 500 connections (the other figures print as zeros).
  const bool many_only = std::getenv("HALCYRA_BENCH_MANY_ONLY") != nullptr;
  for (int round = 0; round < (many_only ? 0 : rounds); ++round) {
    measure_round(round, contenders, source.port(), sink.port(), loopback);
  }

  const double connect_cpu_before = our_forwarding_cpu();
  const auto [p50, p99, unused_ours] = in_clients(dport, echo_port, 0);
  const double connect_cpu = our_forwarding_cpu() - connect_cpu_before;
  const double os_connect_cpu_before = process_cpu(d1);
  const auto [op50, op99, unused_os] = in_clients(os_d, echo_port, 0);
  const double os_connect_cpu = process_cpu(d1) - os_connect_cpu_before;
  stop(l1);
  stop(l2);
  stop(d1);
  // 100 forwarded connections from the source whose readers have stopped, through ours and through `ssh -L`.
  // What the earlier transfers freed goes back to the system first, so that the growth is what the stalled
  // connections hold.
  ::malloc_trim(0);
  std::size_t stalled_queued = 0;
  const long stalled_ours = stalled_growth(
      lport_s, [] { return bench::rss_kib(); },
      [&] {
        stalled_queued =
            boost::asio::co_spawn(runtime.executor(), (*connection)->queued_bytes(), boost::asio::use_future).get();
      });
  const std::uint16_t os_st = ssh::test::free_port("127.0.0.1");
  const pid_t l4 = spawn_ssh(config_file, sshd,
                             "-L " + std::to_string(os_st) + ":127.0.0.1:" + std::to_string(source.port()));
  const long stalled_os = wait_listening(os_st)
                              ? stalled_growth(os_st, [l4] { return bench::rss_kib(std::to_string(l4)); })
                              : 0;
  stop(l4);

  // 500 connections at once, 1 MiB each way, in rounds: through the local forward and through SOCKS5 (who goes
  // first changing each round), then through OpenSSH's `ssh -L` to the same server.
  // (HALCYRA_BENCH_NO_MANY leaves them out: they print as zeros.)
  const bool no_many = std::getenv("HALCYRA_BENCH_NO_MANY") != nullptr;
  std::vector<Many> many_local, many_socks, many_os;
  if (!no_many) {
    const std::uint16_t os_e = ssh::test::free_port("127.0.0.1");
    const pid_t l3 = spawn_ssh(config_file, sshd,
                               "-L " + std::to_string(os_e) + ":127.0.0.1:" + std::to_string(echo_port));
    const bool os_listening = wait_listening(os_e);
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) many_local.push_back(in_clients(lport_e, echo_port, 1));
      many_socks.push_back(in_clients(dport, echo_port, 2));
      if (round % 2 == 1) many_local.push_back(in_clients(lport_e, echo_port, 1));
      if (os_listening) many_os.push_back(in_clients(os_e, echo_port, 1));
      std::printf(
          "500 connections, round %d: local forward %.2f s, SOCKS5 %.2f s, ssh -L %.2f s (short echoes %.0f / %.0f / %.0f)\n",
          round + 1, many_local.back().last, many_socks.back().last, many_os.empty() ? 0.0 : many_os.back().last,
          many_local.back().shorts, many_socks.back().shorts, many_os.empty() ? 0.0 : many_os.back().shorts);
    }
    stop(l3);
  }
  // A new connection through the same local forward after them: every byte comes back.
  std::size_t after_many = 0;
  if (!no_many) {
    const int fd = connect_tcp("127.0.0.1", lport_e);
    const std::string probe = pattern_bytes(0, 1 << 16);
    if (fd >= 0 && send_all(fd, probe)) after_many = recv_some(fd, probe.size(), 30s) == probe ? probe.size() : 0;
    if (fd >= 0) ::close(fd);
  }

  // The same streams on links with delay: a relay in front of the same sshd that delivers every chunk the delay
  // later, each way, for our connection and OpenSSH's clients alike (HALCYRA_BENCH_DELAY_MIB sets the stream
  // size; by default 256 MiB at 5 ms, 128 at 20 ms and 64 beyond).
  struct Delayed {
    int ms;
    std::size_t total;
    RoundFigures figures;
  };
  std::vector<Delayed> delayed;
  for (const int ms : many_only ? std::vector<int>{} : bench::delays()) {
    std::size_t total = std::size_t(ms <= 5 ? 256 : ms <= 20 ? 128 : 64) << 20;
    if (const char* mib = std::getenv("HALCYRA_BENCH_DELAY_MIB")) total = std::size_t(std::stoul(mib)) << 20;
    g_total = total;
    bench::DelayRelay relay(sshd.address(), sshd.port(), std::chrono::milliseconds(ms));
    auto slow = connect_password(runtime, config, "127.0.0.1", relay.port());
    if (!slow) {
      std::fprintf(stderr, "connect through the relay failed: %s\n", slow.error().display().c_str());
      return 1;
    }
    const std::uint16_t sl_s = ssh::test::free_port("127.0.0.1"), sl_k = ssh::test::free_port("127.0.0.1");
    const std::uint16_t sl_d = ssh::test::free_port("127.0.0.1");
    auto slow_tasks = tunnel::start_tunnels({model::Tunnel{model::TunnelKind::Local, sl_s, "127.0.0.1", source.port()},
                                             model::Tunnel{model::TunnelKind::Local, sl_k, "127.0.0.1", sink.port()},
                                             model::Tunnel{model::TunnelKind::Dynamic, sl_d, "", 0}},
                                            *slow, std::make_shared<tunnel::RemoteForwards>(), tx, runtime.executor());
    const std::uint16_t so_s = ssh::test::free_port("127.0.0.1"), so_k = ssh::test::free_port("127.0.0.1");
    const std::uint16_t so_d = ssh::test::free_port("127.0.0.1");
    const pid_t s1 = spawn_ssh(
        config_file, sshd, "-L " + std::to_string(so_s) + ":127.0.0.1:" + std::to_string(source.port()), relay.port());
    const pid_t s2 = spawn_ssh(
        config_file, sshd, "-L " + std::to_string(so_k) + ":127.0.0.1:" + std::to_string(sink.port()), relay.port());
    const pid_t s3 = spawn_ssh(config_file, sshd, "-D " + std::to_string(so_d), relay.port());
    if (!wait_listening(sl_s) || !wait_listening(sl_k) || !wait_listening(sl_d) || !wait_listening(so_s) ||
        !wait_listening(so_k) || !wait_listening(so_d)) {
      std::fprintf(stderr, "a forward through the relay did not listen\n");
      return 1;
    }
    const Contenders slow_contenders{
        [&](std::uint16_t dest) { return connect_tcp("127.0.0.1", dest == source.port() ? sl_s : sl_k); },
        [&](std::uint16_t dest) { return socks_connect(sl_d, dest); },
        [&](std::uint16_t dest) { return connect_tcp("127.0.0.1", dest == source.port() ? so_s : so_k); },
        [&](std::uint16_t dest) { return socks_connect(so_d, dest); },
        our_forwarding_cpu,
        [&] { return process_cpu(s1) + process_cpu(s2); },
        [&] { return process_cpu(s3); }};
    std::printf("%d ms each way:\n", ms);
    Delayed& d = delayed.emplace_back(Delayed{ms, total, {}});
    for (int round = 0; round < rounds; ++round)
      measure_round(round, slow_contenders, source.port(), sink.port(), d.figures);
    stop(s1);
    stop(s2);
    stop(s3);
    tunnel::abort_tunnel_tasks(slow_tasks);
    (void)boost::asio::co_spawn(runtime.executor(), (*slow)->disconnect(), boost::asio::use_future).get();
  }

  std::printf("stream %zu MiB, cipher aes128-gcm@openssh.com, medians of %d rounds\n", loopback_total >> 20, rounds);
  print_figures(loopback);
  for (const auto& d : delayed) {
    std::printf("%d ms each way, stream %zu MiB, medians of %d rounds\n", d.ms, d.total >> 20, rounds);
    print_figures(d.figures);
  }
  std::printf("SOCKS5 connect, 100 at once: p50 %.2f ms p99 %.2f ms; ssh -D p50 %.2f ms p99 %.2f ms\n", p50, p99, op50,
              op99);
  // (Another process's CPU time is read in clock ticks: 10 ms each.)
  std::printf("SOCKS5 connect CPU of the forwarding side: %.0f us per connect; ssh -D %.0f us\n", connect_cpu * 1e4,
              os_connect_cpu * 1e4);
  // Medians over the rounds; the ratio's median is that of each round's ratio. A round with short echoes
  // counts the whole ones only, and says so.
  const auto med = [](const std::vector<Many>& runs, double Many::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return v.empty() ? 0.0 : bench::median(v);
  };
  std::vector<double> many_ratios;
  for (std::size_t i = 0; i < many_local.size() && i < many_socks.size(); ++i) {
    many_ratios.push_back(ratio(many_local[i].last, many_socks[i].last));
  }
  double shorts = 0;
  for (const auto* runs : {&many_local, &many_socks, &many_os}) {
    for (const auto& r : *runs) shorts += r.shorts;
  }
  std::printf(
      "500 connections at once, 1 MiB each way, medians of %zu rounds: local forward %.2f s (median %.2f s), "
      "SOCKS5 %.2f s (median %.2f s), ratio %.2f; ssh -L %.2f s (median %.2f s)%s\n",
      many_local.size(), med(many_local, &Many::last), med(many_local, &Many::median), med(many_socks, &Many::last),
      med(many_socks, &Many::median), many_ratios.empty() ? 0.0 : bench::median(many_ratios), med(many_os, &Many::last),
      med(many_os, &Many::median), shorts > 0 ? " (with short echoes: see the rounds)" : "");
  std::printf("after them a new connection through the local forward: %s\n", no_many          ? "-"
                                                                             : after_many > 0 ? "echoed"
                                                                                              : "NOT echoed");
  std::printf(
      "RSS growth with 100 stalled forwarded connections: %.2f MiB per connection (%.2f MiB queued for the "
      "sockets); ssh -L %.2f MiB, ratio %.2f\n",
      static_cast<double>(stalled_ours) / 1024.0 / 100.0, static_cast<double>(stalled_queued) / 1048576.0 / 100.0,
      static_cast<double>(stalled_os) / 1024.0 / 100.0,
      ratio(static_cast<double>(stalled_ours), static_cast<double>(stalled_os)));
  stop(echo_pid);
  ::close(g_clients.requests);
  ::waitpid(g_clients.pid, nullptr, 0);
  tunnel::abort_tunnel_tasks(tasks);
  (void)boost::asio::co_spawn(runtime.executor(), (*connection)->disconnect(), boost::asio::use_future).get();
  return 0;
}
