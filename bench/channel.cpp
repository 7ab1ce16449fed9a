// Channel throughput in the real window: full 1280 x 800 RGBA frames per second and terminal output in MB/s,
// from a C++ producer to the page that consumes them, on both transports in the same run (shared memory
// through the web-process extension, and the Base64 path), with the ratio of the two. Goals on the shared
// memory path: at least 60 frames per second, 500 MB/s and 3 times the Base64 path's rate. Run it on a
// display, e.g. `xvfb-run -a bench_channel`. It prints its figures and ends; it checks nothing.

#include "platform/desktop/app.hpp"
#include "platform/desktop/policy.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace hal::bench {
const desktop::AssetTable& assets();
}

namespace {

using json = nlohmann::ordered_json;
using hal::desktop::Channel;
using hal::desktop::Responder;

constexpr std::size_t kFrameBytes = 9 + std::size_t{1280} * 800 * 4;

// What the producer has sent and what the page has acknowledged, so that only a bounded amount is in flight.
class Flow {
 public:
  void reset() {
    std::lock_guard lock(mutex_);
    acked_ = 0;
  }
  void ack(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      acked_ = std::max(acked_, bytes);
    }
    changed_.notify_all();
  }
  // Waits until no more than `window` bytes beyond `sent` are unacknowledged; false when the channel went away.
  bool wait(std::uint64_t sent, std::uint64_t window, const Channel& channel) {
    std::unique_lock lock(mutex_);
    while (sent > acked_ + window) {
      if (channel.closed()) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t acked_ = 0;
};

Flow flow;

void produce(Channel channel, std::size_t count, std::size_t size, std::uint64_t window,
             const std::function<void(std::vector<std::uint8_t>&, std::size_t)>& fill) {
  std::vector<std::uint8_t> message(size);
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < count; ++i) {
    fill(message, i);
    if (!flow.wait(sent, window, channel) || !channel.send_bytes(message)) return;
    sent += message.size();
  }
  channel.send_json("\"done\"");
}

double print_run(const char* name, const json& run, double unit_bytes, const char* unit) {
  const double seconds = run.value("seconds", 0.0);
  const double messages = run.value("messages", 0.0);
  const double bytes = run.value("bytes", 0.0);
  const double rate = seconds > 0 ? (unit_bytes > 0 ? bytes / unit_bytes : messages) / seconds : 0.0;
  std::printf("%-28s %8.1f %s   %7.1f MB/s   (%.0f messages, %.1f MB in %.2f s)\n", name, rate, unit,
              seconds > 0 ? bytes / 1e6 / seconds : 0.0, messages, bytes / 1e6, seconds);
  return rate;
}

// Runs this program once per transport and prints the ratios of their figures.
int compare() {
  struct Figures {
    double received = 0, drawn = 0, output = 0;
    bool ok = false;
  };
  auto run_one = [](const char* extra) {
    Figures f;
    const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --one-run " +
                                extra + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return f;
    char line[512];
    while (std::fgets(line, sizeof line, child) != nullptr) {
      if (std::sscanf(line, "figures %lf %lf %lf", &f.received, &f.drawn, &f.output) == 3) {
        f.ok = true;
        continue;
      }
      std::fputs(line, stdout);
    }
    f.ok = pclose(child) == 0 && f.ok;
    return f;
  };
  const Figures shared = run_one("");
  std::printf("\n");
  const Figures text = run_one("--base64-channels");
  if (!shared.ok || !text.ok) {
    std::printf("channel benchmark: a run failed\n");
    return 1;
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nshared memory / Base64: frames received %.2fx, frames drawn %.2fx, terminal output %.2fx\n",
              ratio(shared.received, text.received), ratio(shared.drawn, text.drawn),
              ratio(shared.output, text.output));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--one-run") != 0) return compare();
  hal::desktop::AppConfig config;
  config.identifier = "com.halcyradesk.bench";
  config.version = "0.2.2";
  config.window.title = "channel benchmark";
  config.assets = &hal::bench::assets();
  config.content_security_policy = hal::desktop::content_security_policy(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc:",
      config.assets->script_hashes);
  hal::desktop::App app(config);

  app.command("bench_frames", [](json args, Responder r) {
    auto channel = r.channel(args["onEvent"]);
    if (!channel) return r.refuse(channel.error());
    flow.reset();
    std::thread(produce, *channel, args.value("count", std::size_t{100}), kFrameBytes, 8 * kFrameBytes,
                [](std::vector<std::uint8_t>& m, std::size_t i) {
                  const std::uint8_t header[9] = {1, 0, 0, 0, 0, 0x00, 0x05, 0x20, 0x03};  // 1280 x 800 at 0, 0
                  std::copy(std::begin(header), std::end(header), m.begin());
                  for (std::size_t p = 9; p < m.size(); p += 4) {
                    m[p] = static_cast<std::uint8_t>(i * 3);
                    m[p + 1] = static_cast<std::uint8_t>(p >> 12);
                    m[p + 2] = 0x80;
                    m[p + 3] = 0xff;
                  }
                })
        .detach();
    r.resolve("null");
  });
  app.command("bench_output", [](json args, Responder r) {
    auto channel = r.channel(args["onEvent"]);
    if (!channel) return r.refuse(channel.error());
    flow.reset();
    const auto chunk = args.value("chunk", std::size_t{32768});
    const auto total = args.value("total", std::size_t{64} << 20);
    std::thread(produce, *channel, total / chunk, chunk + 1, std::uint64_t{16} << 20,
                [](std::vector<std::uint8_t>& m, std::size_t i) {
                  m[0] = 0;  // output
                  for (std::size_t k = 1; k < m.size(); ++k) m[k] = static_cast<std::uint8_t>(' ' + (k + i) % 90);
                })
        .detach();
    r.resolve("null");
  });
  app.command("bench_ack", [](json args, Responder r) {
    flow.ack(args.value("bytes", std::uint64_t{0}));
    r.resolve("null");
  });
  app.command("bench_report", [](json args, Responder r) {
    r.resolve("null");
    if (args.contains("error")) {
      std::printf("channel benchmark failed: %s\n", args["error"].dump().c_str());
      std::fflush(nullptr);
      _exit(1);
    }
    std::printf("channel benchmark, %s path (1280 x 800 RGBA frames are %zu bytes)\n", r.channel_transport().c_str(),
                kFrameBytes);
    const double received = print_run("frames received", args["received"], 0, "frames/s");
    const double drawn = print_run("frames received and drawn", args["drawn"], 0, "frames/s");
    const double output = print_run("terminal output", args["output"], 1e6, "MB/s  ");
    std::printf("figures %f %f %f\n", received, drawn, output);
    std::fflush(nullptr);
    _exit(0);
  });
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(3));
    std::printf("channel benchmark: no report from the page after 3 minutes\n");
    std::fflush(nullptr);
    _exit(1);
  }).detach();
  app.run(argc, argv);
}
