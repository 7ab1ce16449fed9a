// Many SSH sessions flooding at once, through the application's command path (ssh_open, ssh_write,
// session_close on the dispatcher, the I/O tasks, the pumps and the output bound) into page channels that
// count what they were sent and acknowledge it as the page does (every 2 ms, all of it), against as many
// `ssh -tt` clients of OpenSSH writing to /dev/null through the same sshd in the same run. As root (the private
// sshd makes the test user).
//
//   build/release/bench/bench_flood
//
// HALCYRA_BENCH_SESSIONS sessions (default 20) each print HALCYRA_BENCH_MIB MiB (default 200) of `yes`, then of
// base64 of random bytes, on a raw 80x24 terminal; first one session alone, then all at once; each time ours
// first, then OpenSSH's. For each flood: every session's byte count (exact or not), the time of the whole flood
// and OpenSSH's (its connect time, measured apart, taken off), tree_list's p50 and p99 from a thread that calls
// it every 20 ms during our flood, the RSS peak above the idle figure (with the sessions open) and the RSS once
// every byte arrived (what stays: the mirrors' scrollback, which the first flood fills). At the end,
// the RSS after every session has closed against the figure before the first opened.
//
// HALCYRA_BENCH_SMAPS=1 also prints where the memory is at the RSS peak and once every byte arrived: the output
// held for the sessions (what the pages have not acknowledged, and what the connections hold in their queues and
// in libssh), the heap's arenas (their size and the free bytes in them) and mapped chunks (malloc_info), and
// /proc/self/smaps_rollup; at the end the largest mappings. The sampling slows the flood a little.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "bench/ssh_support.hpp"
#include "core/model/json_string.hpp"
#include "core/session/channel.hpp"
#include "core/ssh_session/handles.hpp"
#include "core/ssh_session/session.hpp"
#include "tests/support/capture.hpp"

namespace {

using namespace hal;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr std::string_view kReady = "##READY##\n";
constexpr std::string_view kDone = "##DONE##";

// The page end of one session: counts the output between the two markers of the current flood, and what it
// was sent and has not acknowledged yet (the page acknowledges on its own thread).
class Page final : public session::Channel {
 public:
  bool send_bytes(std::vector<std::uint8_t> bytes) override {
    if (bytes.empty() || bytes[0] != 0) return true;
    unacked_.fetch_add(bytes.size());
    std::lock_guard lock(mu_);
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()) + 1, bytes.size() - 1);
    if (!ready_) {
      pre_.append(data);
      const auto at = pre_.find(kReady);
      if (at == std::string::npos) {
        if (pre_.size() > 4096) pre_.erase(0, pre_.size() - 64);
        return true;
      }
      ready_ = true;
      const std::string rest = pre_.substr(at + kReady.size());
      pre_.clear();
      count(rest);
      return true;
    }
    count(data);
    return true;
  }
  bool send_json(std::string) override { return true; }
  session::FlowPtr flow() override { return flow_; }
  [[nodiscard]] std::uint64_t unacked() const { return unacked_.load(); }

  void acknowledge() {
    if (unacked_.exchange(0) != 0) flow_->wake();
  }
  // A new flood: counting starts after its ready marker.
  void reset() {
    std::lock_guard lock(mu_);
    ready_ = false;
    done_ = false;
    counted_ = 0;
    pre_.clear();
    tail_.clear();
  }
  [[nodiscard]] bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  [[nodiscard]] std::uint64_t bytes() {
    std::lock_guard lock(mu_);
    return counted_;
  }

 private:
  void count(std::string_view data) {
    if (done_) return;
    tail_.append(data);
    counted_ += data.size();
    if (const auto at = tail_.find(kDone); at != std::string::npos) {
      counted_ -= tail_.size() - at;
      done_ = true;
      return;
    }
    if (tail_.size() > kDone.size()) tail_.erase(0, tail_.size() - kDone.size());
  }

  std::mutex mu_;
  bool ready_ = false, done_ = false;
  std::uint64_t counted_ = 0;
  std::string pre_, tail_;
  std::atomic<std::uint64_t> unacked_{0};
  session::FlowPtr flow_ = std::make_shared<session::Flow>([this] { return unacked_.load(); });
};

struct Bench {
  ssh::test::TempDir dir;
  std::unique_ptr<app::DataState> state;
  std::shared_ptr<session::Registry> sessions = std::make_shared<session::Registry>();
  rt::Runtime runtime;
  app::Dispatcher d{runtime};

  std::pair<bool, std::string> call(std::string name, std::string payload, session::ChannelPtr channel = nullptr) {
    auto r = std::make_shared<app::Capture>();
    d.dispatch(app::Request{std::move(name), json::Value::parse(payload), r,
                            [channel](std::uint64_t n) -> session::ChannelPtr { return n == 1 ? channel : nullptr; }});
    return r->get();
  }
};

long rss_kib() { return bench::rss_kib(); }

// The heap's arenas (how many, their memory and the free bytes in it, the largest ones) and its mapped chunks,
// from malloc_info, and the process's RSS and anonymous memory.
std::string heap_summary() {
  char* buf = nullptr;
  std::size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return {};
  (void)malloc_info(0, f);
  (void)std::fclose(f);
  const std::string info(buf, len);
  std::free(buf);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
  const auto number = [](const std::string& text, const std::regex& re, std::size_t group = 1) {
    std::smatch m;
    return std::regex_search(text, m, re) ? std::stol(m[group]) : 0L;
  };
  const std::regex fast(R"x(<total type="fast" count="\d+" size="(\d+)")x");
  const std::regex rest(R"x(<total type="rest" count="\d+" size="(\d+)")x");
  const std::regex current(R"x(<system type="current" size="(\d+)")x");
  const std::regex mapped(R"x(<total type="mmap" count="(\d+)" size="(\d+)")x");
  std::vector<std::pair<long, long>> arenas;  // size, free
  for (std::size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) {
    const std::string heap = info.substr(at, info.find("</heap>", at) - at);
    arenas.emplace_back(number(heap, current), number(heap, fast) + number(heap, rest));
  }
  long size = 0, free = 0;
  for (const auto& [s, fr] : arenas) {
    size += s;
    free += fr;
  }
  const auto last = info.rfind("</heap>");
  const std::string totals = last == std::string::npos ? info : info.substr(last);
  std::ranges::sort(arenas, std::greater<>());
  std::ostringstream out;
  out << arenas.size() << " arenas of " << size / 1024 << " KiB, " << free / 1024 << " KiB free in them (largest";
  for (std::size_t i = 0; i < arenas.size() && i < 4; ++i)
    out << " " << arenas[i].first / 1024 << "/" << arenas[i].second / 1024;
  out << " KiB); " << number(totals, mapped, 1) << " mapped chunks of " << number(totals, mapped, 2) / 1024 << " KiB";
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Rss:") || line.starts_with("Anonymous:"))
      out << "; " << std::regex_replace(line, std::regex(" +"), " ");
  }
  return out.str();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Flood {
  double seconds = 0;
  bool exact = true;
  double p50_ms = 0, p99_ms = 0;
  std::size_t calls = 0;
  long peak_kib = 0;
  long after_kib = 0;  // once every byte arrived: what the sessions keep (the mirrors' scrollback) and the heap
};

}  // namespace

int main() {
  const std::size_t count = std::getenv("HALCYRA_BENCH_SESSIONS") != nullptr
                                ? std::max(1UL, std::stoul(std::getenv("HALCYRA_BENCH_SESSIONS")))
                                : 20;
  const std::uint64_t mib = std::getenv("HALCYRA_BENCH_MIB") != nullptr ? std::stoul(std::getenv("HALCYRA_BENCH_MIB"))
                                                                        : 200;
  const std::uint64_t total = mib << 20;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ssh::test::Sshd sshd("127.0.0.61");
  sshd.set_extra_config("MaxStartups 100:30:200\n");  // OpenSSH's clients connect all at once
  sshd.restart_with_new_key("ed25519");

  Bench b;
  auto loaded = app::load_data_state(b.dir.path(), vault::KdfParams{64, 1, 1});
  if (!loaded) {
    std::fprintf(stderr, "data state: %s\n", loaded.error().display().c_str());
    return 1;
  }
  b.state = std::move(*loaded);
  app::register_store_commands(b.d, *b.state);
  app::register_ssh_commands(b.d, b.runtime, *b.state, b.sessions);
  const std::string id = "00000000-0000-4000-8000-0000000000f1";
  auto saved = b.call("tree_save_connection", R"({"connection":{"id":")" + id +
                                                  R"(","name":"flood","protocol":"ssh","host":")" + sshd.address() +
                                                  R"(","port":)" + std::to_string(sshd.port()) + R"(,"username":")" +
                                                  ssh::test::kUser + R"("},"forgetSecret":false})");
  if (!saved.first) {
    std::fprintf(stderr, "save: %s\n", saved.second.c_str());
    return 1;
  }

  const long before_open = rss_kib();
  std::vector<std::shared_ptr<Page>> pages;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    auto page = std::make_shared<Page>();
    auto [good, reply] = b.call("ssh_open",
                                R"({"connectionId":")" + id + R"(","secret":")" + ssh::test::kPassword +
                                    R"(","remember":false,"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"})",
                                page);
    if (!good) {
      std::fprintf(stderr, "open %zu: %s\n", i, reply.c_str());
      return 1;
    }
    pages.push_back(page);
    ids.push_back(reply.substr(1, reply.size() - 2));
  }
  std::atomic<bool> running{true};
  std::thread page_thread([&] {
    while (running) {
      for (const auto& p : pages) p->acknowledge();
      std::this_thread::sleep_for(2ms);  // the page's own pace
    }
  });
  const auto write = [&](std::size_t i, const std::string& data) {
    std::string text;
    json::write_string(text, data);
    (void)b.call("ssh_write", R"({"sessionId":")" + ids[i] + R"(","data":)" + text + "}");
  };
  for (std::size_t i = 0; i < count; ++i) write(i, "stty raw -echo\n");
  std::this_thread::sleep_for(1s);  // the shells settle (prompts, stty)
  const long idle = rss_kib();
  const bool breakdown = std::getenv("HALCYRA_BENCH_SMAPS") != nullptr;
  std::vector<std::shared_ptr<ssh::Connection>> connections;
  for (const auto& s : ids) {
    auto found = b.sessions->find<ssh_session::SshSession>(*Uuid::parse(s));
    if (found) connections.push_back(found->connection);
  }
  // The output read for the sessions and not yet delivered: what the pages have not acknowledged, and what the
  // connections hold (their queues and libssh). Not counted: what waits for the pump, and a batch being cut.
  const auto held_output = [&](std::size_t n) {
    std::uint64_t page = 0, connection = 0;
    for (std::size_t i = 0; i < n; ++i) page += pages[i]->unacked();
    for (std::size_t i = 0; i < n && i < connections.size(); ++i)
      connection += ssh::test::run(b.runtime, connections[i]->held_bytes());
    char line[160];
    (void)std::snprintf(line, sizeof line, "held output %.1f MiB (pages %.1f, connections %.1f)",
                        static_cast<double>(page + connection) / 1048576.0, static_cast<double>(page) / 1048576.0,
                        static_cast<double>(connection) / 1048576.0);
    return std::string(line);
  };

  ssh::test::TempDir ssh_dir;
  const auto cfg = bench::openssh_config(ssh_dir.path());
  const std::string ssh = "ssh -tt -F " + cfg.string() + " -p " + std::to_string(sshd.port()) + " " + sshd.address();
  auto t = Clock::now();
  (void)ssh::test::sh(ssh + " true > /dev/null");
  const double connect_s = seconds_since(t);

  const auto ours = [&](std::size_t n, const std::string& command) {
    Flood f;
    for (std::size_t i = 0; i < n; ++i) pages[i]->reset();
    std::atomic<bool> flooding{true};
    std::atomic<long> peak{0};
    std::vector<double> waits;
    std::string at_peak;
    std::thread sampler([&] {
      while (flooding) {
        const long now = rss_kib();
        if (breakdown && now > peak.load() + 512) {
          at_peak = held_output(n) + "; " + heap_summary();
        }
        peak = std::max(peak.load(), now);
        std::this_thread::sleep_for(50ms);
      }
    });
    std::thread caller([&] {
      while (flooding) {
        const auto start = Clock::now();
        (void)b.call("tree_list", "{}");
        waits.push_back(seconds_since(start) * 1000);
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) write(i, "echo '##RE'ADY'##'; " + command + "; echo '##DO'NE'##'\n");
    while (!std::ranges::all_of(pages.begin(), pages.begin() + static_cast<long>(n),
                                [](const auto& p) { return p->done(); })) {
      std::this_thread::sleep_for(5ms);
    }
    f.seconds = seconds_since(start);
    flooding = false;
    sampler.join();
    caller.join();
    for (std::size_t i = 0; i < n; ++i) f.exact = f.exact && pages[i]->bytes() == total;
    f.p50_ms = percentile(waits, 0.5);
    f.p99_ms = percentile(waits, 0.99);
    f.calls = waits.size();
    f.peak_kib = peak.load() - idle;
    f.after_kib = rss_kib() - idle;
    if (breakdown) {
      std::printf("  at the peak: %s\n  once all arrived: %s; %s\n", at_peak.c_str(), held_output(n).c_str(),
                  heap_summary().c_str());
    }
    return f;
  };
  const auto theirs = [&](std::size_t n, const std::string& command) {
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < n; ++i) {
      clients.emplace_back([&] { (void)ssh::test::sh(ssh + " 'stty raw -echo; " + command + "' > /dev/null"); });
    }
    for (auto& c : clients) c.join();
    return std::max(1e-6, seconds_since(start) - connect_s);
  };

  const std::string size = std::to_string(mib) + "M";
  const std::vector<std::pair<std::string, std::string>> floods = {
      {"yes", "yes | head -c " + size},
      {"base64", "head -c " + size + " /dev/urandom | base64 -w 76 | head -c " + size}};
  std::printf("%zu sessions x %llu MiB, 80x24, release build; machine shared with other work\n", count,
              static_cast<unsigned long long>(mib));
  std::printf("RSS before the first open %.1f MiB, idle with %zu sessions open %.1f MiB\n",
              static_cast<double>(before_open) / 1024.0, count, static_cast<double>(idle) / 1024.0);
  for (const std::size_t n : {std::size_t{1}, count}) {
    for (const auto& [name, command] : floods) {
      const Flood f = ours(n, command);
      const double os = theirs(n, command);
      const double mb = static_cast<double>(total * n) / 1e6;
      std::printf(
          "%-6s x%-2zu ours %7.2f s (%7.1f MB/s) ssh -tt %7.2f s (%7.1f MB/s) time ratio %.2f  bytes %s  tree_list "
          "p50 %.1f ms p99 %.1f ms (%zu calls)  RSS peak +%.1f MiB, after it +%.1f MiB\n",
          name.c_str(), n, f.seconds, mb / f.seconds, os, mb / os, f.seconds / os, f.exact ? "exact" : "WRONG",
          f.p50_ms, f.p99_ms, f.calls, static_cast<double>(f.peak_kib) / 1024.0,
          static_cast<double>(f.after_kib) / 1024.0);
      if (!f.exact) {
        for (std::size_t i = 0; i < n; ++i) {
          std::printf("  session %zu: %llu bytes\n", i, static_cast<unsigned long long>(pages[i]->bytes()));
        }
      }
    }
  }

  connections.clear();  // the sessions' ends release their connections
  for (const auto& s : ids) (void)b.call("session_close", R"({"sessionId":")" + s + R"("})");
  for (int i = 0; i < 1000 && b.sessions->size() != 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(2s);  // the connections' threads end
  const long after_close = rss_kib();
  std::printf("RSS after every session closed %.1f MiB: %+.1f MiB against before the first open\n",
              static_cast<double>(after_close) / 1024.0, static_cast<double>(after_close - before_open) / 1024.0);
  // What the allocator could still give back (none when the close already did).
  ::malloc_trim(0);
  std::printf("RSS after a further malloc_trim %.1f MiB\n", static_cast<double>(rss_kib()) / 1024.0);
  if (breakdown) {
    // The largest mappings by RSS, to tell the heap's arenas from thread stacks and the rest.
    std::ifstream in("/proc/self/smaps");
    std::string line, mapping;
    std::vector<std::pair<long, std::string>> sizes;
    while (std::getline(in, line)) {
      if (line.starts_with("Rss:")) sizes.emplace_back(std::stol(line.substr(4)), mapping);
      else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16)
        mapping = line;
    }
    std::ranges::sort(sizes, std::greater<>());
    for (std::size_t i = 0; i < sizes.size() && i < 12; ++i)
      std::printf("%8ld KiB %s\n", sizes[i].first, sizes[i].second.c_str());
    std::printf("%zu mappings\n", sizes.size());
  }
  running = false;
  page_thread.join();
  b.runtime.join();
  return 0;
}
