// RDP sessions against freerdp-shadow-cli on private Xvfb displays, where a small X client repaints the whole
// screen with a changing pattern 60 times a second. In one run:
//   - back end: full-screen frames per second and MB/s into the event consumer at 1280 x 800 and 1920 x 1080,
//     against a bare FreeRDP gdi client with the same settings (it counts its updates and sends them nowhere)
//     on the same server, alternating; goal at least 0.95 x;
//   - the session thread's time per full-screen update, as the thread's own CPU clock between two Frame events
//     (FreeRDP's decode, the merge of the changed region and the frame's copy), p50 and p99; goals p50 under
//     16.7 ms at 1920 x 1080 and under 8 ms at 1280 x 800;
//   - input latency on an idle screen: a pointer move from `rdp_send_input`, and from the bare client's own
//     send, until the X server on the server's display reports it to a recorder there (CLOCK_MONOTONIC);
//     goal p50 within 1 ms of the bare client;
//   - in the window (the halcyra program under WebKitWebDriver, a 1280 x 800 RDP tab): painted frames per
//     second, beside bench_channel's full-frame ceiling measured after it on the same display; and the
//     latency from a real pointer motion over the canvas (XTest on the window's display) to the move at the
//     server's recorder; goals at least 30 frames/s, p50 under 20 ms and p99 under 40 ms.
//
//   build/release/bench/bench_rdp [seconds per measure] [moves] [1280|1920|window]
//   (no display needed: it starts its own; run as root, with the RDP test peers installed)

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#undef Bool
#undef None
#undef Status
#undef Success
#undef Always

#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/input.h>
#include <winpr/synch.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/rdp/command.hpp"
#include "core/rdp/session.hpp"
#include "core/rdp/settings.hpp"
#include "core/runtime/locked.hpp"
#include "core/store/trust_store.hpp"
#include "tests/rdp/peers.hpp"
// The window driver of the tests (one definition, compiled into this program too).
#include "bench/page_script.hpp"
#include "tests/desktop/webdriver.cpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace peers = hal::rdp::test;

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The CPU time a thread of this process has used (Linux's per-thread CPU clock).
std::int64_t thread_cpu_ns(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid)) << 3) | 6;
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The threads of this process with that name.
std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) out.push_back(static_cast<pid_t>(std::stoi(task.path().filename().string())));
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(
      std::min<double>(static_cast<double>(v.size() - 1), p * static_cast<double>(v.size())));
  return v[at];
}

// ---- the X clients on the server's display ----

// Repaints the whole screen 60 times a second: vertical stripes whose colours move on each time.
class Painter {
 public:
  explicit Painter(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (d == nullptr) return;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetSubwindowMode(d, gc, IncludeInferiors);
    auto next = std::chrono::steady_clock::now();
    for (unsigned frame = 0; !stop_; ++frame) {
      for (int x = 0, i = 0; x < w; x += 16, ++i) {
        const unsigned v = (static_cast<unsigned>(i) * 2654435761U) ^ (frame * 40503U);
        XSetForeground(d, gc, (v & 0xFFFFFF) | 0x101010);
        XFillRectangle(d, root, gc, x, 0, 16, static_cast<unsigned>(h));
      }
      XSync(d, 0);
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Records, with CLOCK_MONOTONIC, each pointer motion the X server reports on the root window.
class MotionRecorder {
 public:
  struct Move {
    std::int64_t at;
    int x, y;
  };
  explicit MotionRecorder(const std::string& display) : thread_([this, display] { run(display); }) {
    for (int i = 0; i < 200 && !ready_; ++i) std::this_thread::sleep_for(10ms);
  }
  ~MotionRecorder() {
    stop_ = true;
    thread_.join();
  }
  // The time of the first move to (x, y) at or after `since`.
  std::optional<std::int64_t> wait(int x, int y, std::int64_t since, std::chrono::milliseconds timeout = 2s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        for (const auto& m : moves_) {
          if (m.at >= since && m.x == x && m.y == y) return m.at;
        }
      }
      std::this_thread::sleep_for(100us);
    }
    return std::nullopt;
  }
  // The time of the first move of any kind at or after `since`.
  std::optional<std::int64_t> wait_any(std::int64_t since, std::chrono::milliseconds timeout = 2s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        for (const auto& m : moves_) {
          if (m.at >= since) return m.at;
        }
      }
      std::this_thread::sleep_for(100us);
    }
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(mu_);
    moves_.clear();
  }

 private:
  void run(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (d == nullptr) return;
    XSelectInput(d, DefaultRootWindow(d), PointerMotionMask);
    XSync(d, 0);
    ready_ = true;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    while (!stop_) {
      if (XPending(d) == 0) {
        (void)::poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      const std::int64_t at = now_ns();
      if (e.type == MotionNotify) {
        std::lock_guard lock(mu_);
        moves_.push_back({at, e.xmotion.x_root, e.xmotion.y_root});
      }
    }
    XCloseDisplay(d);
  }
  std::atomic<bool> stop_{false}, ready_{false};
  std::mutex mu_;
  std::vector<Move> moves_;
  std::thread thread_;
};

// ---- what a run counts ----

struct Counts {
  std::mutex mu;
  double area = 0;       // pixels updated, in full screens
  double bytes = 0;      // pixel bytes
  std::vector<double> update_ms;  // CPU per full-screen update
  double partial_cpu = 0, partial_area = 0;
  std::int64_t last_cpu = -1;

  // One update of `pixels` pixels, the updating thread's CPU clock now at `cpu`.
  void add(double pixels, double screen, std::int64_t cpu) {
    std::lock_guard lock(mu);
    area += pixels / screen;
    bytes += pixels * 4;
    if (last_cpu >= 0 && cpu >= 0) {
      partial_cpu += static_cast<double>(cpu - last_cpu) / 1e6;
      partial_area += pixels / screen;
      if (partial_area >= 0.999) {
        update_ms.push_back(partial_cpu / partial_area);
        partial_cpu = partial_area = 0;
      }
    }
    last_cpu = cpu;
  }
  void reset() {
    std::lock_guard lock(mu);
    area = bytes = 0;
    update_ms.clear();
    partial_cpu = partial_area = 0;
  }
};

struct Figures {
  double fps = 0, mbps = 0, p50 = NAN, p99 = NAN;
};

Figures figures(Counts& c, double seconds) {
  std::lock_guard lock(c.mu);
  return {c.area / seconds, c.bytes / seconds / 1e6, percentile(c.update_ms, 0.5), percentile(c.update_ms, 0.99)};
}

hal::rdp::RdpConnectParams params(std::uint16_t port, int width, int height) {
  hal::rdp::RdpConnectParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.username = peers::kUser;
  p.password = hal::SecretString(peers::kPassword);
  p.width = static_cast<std::uint16_t>(width);
  p.height = static_cast<std::uint16_t>(height);
  return p;
}

// ---- the bare client: FreeRDP's gdi with the same settings, on a thread of its own ----

class BareClient {
 public:
  BareClient(std::uint16_t port, int width, int height, const std::filesystem::path& config, Counts& counts)
      : counts_(counts), wake_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, port, width, height, config] { run(port, width, height, config); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return state_ != 0; });
  }
  ~BareClient() {
    stop_ = true;
    SetEvent(wake_);
    thread_.join();
    CloseHandle(wake_);
  }
  [[nodiscard]] bool connected() const { return state_ == 1; }
  // Queues a pointer move, sent by the client's thread at its next wake-up.
  void move(std::uint16_t x, std::uint16_t y) {
    {
      std::lock_guard lock(mu_);
      moves_.emplace_back(x, y);
    }
    SetEvent(wake_);
  }

 private:
  struct Context {
    rdpContext base;
    BareClient* self;
  };
  static BareClient* of(rdpContext* c) { return reinterpret_cast<Context*>(c)->self; }

  void run(std::uint16_t port, int width, int height, const std::filesystem::path& config) {
    pthread_setname_np(pthread_self(), "rdp-bare");
    freerdp* instance = freerdp_new();
    instance->ContextSize = sizeof(Context);
    instance->PostConnect = [](freerdp* i) -> BOOL {
      if (!gdi_init(i, PIXEL_FORMAT_RGBA32)) return FALSE;
      i->update->EndPaint = &BareClient::end_paint;
      return TRUE;
    };
    instance->PostDisconnect = [](freerdp* i) { gdi_free(i); };
    instance->Authenticate = [](freerdp*, char**, char**, char**) -> BOOL { return FALSE; };
    instance->VerifyX509Certificate = [](freerdp*, const BYTE*, size_t, const char*, UINT16, DWORD) -> int {
      return 2;
    };
    freerdp_context_new(instance);
    reinterpret_cast<Context*>(instance->context)->self = this;
    std::filesystem::create_directories(config);
    bool ok = hal::rdp::rdp_connector_config(instance->settings, params(port, width, height));
    ok = freerdp_settings_set_string(instance->settings, FreeRDP_ConfigPath, config.c_str()) && ok;
    ok = ok && freerdp_connect(instance);
    {
      std::lock_guard lock(mu_);
      state_ = ok ? 1 : 2;
    }
    cv_.notify_all();
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    while (ok && !stop_) {
      HANDLE handles[MAXIMUM_WAIT_OBJECTS];
      const DWORD n = freerdp_get_event_handles(instance->context, handles, MAXIMUM_WAIT_OBJECTS - 1);
      if (n == 0) break;
      handles[n] = wake_;
      WaitForMultipleObjects(n + 1, handles, FALSE, 1000);
      ResetEvent(wake_);
      if (!freerdp_check_event_handles(instance->context)) break;
      if (pending_ > 0) {
        counts_.add(pending_, screen_, thread_cpu_ns(tid_));
        pending_ = 0;
      }
      std::deque<std::pair<std::uint16_t, std::uint16_t>> moves;
      {
        std::lock_guard lock(mu_);
        moves.swap(moves_);
      }
      for (auto [x, y] : moves) freerdp_input_send_mouse_event(instance->input, PTR_FLAGS_MOVE, x, y);
    }
    freerdp_disconnect(instance);
    freerdp_context_free(instance);
    freerdp_free(instance);
  }

  // The bounding box of the batch's changes, as the session merges them.
  static BOOL end_paint(rdpContext* context) {
    BareClient* self = of(context);
    HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
    self->screen_ = static_cast<double>(context->gdi->width) * context->gdi->height;
    if (!hwnd->invalid->null && hwnd->ninvalid > 0) {
      INT32 l = INT32_MAX, t = INT32_MAX, r = 0, b = 0;
      for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
        const GDI_RGN& g = hwnd->cinvalid[i];
        if (g.w <= 0 || g.h <= 0) continue;
        l = std::min(l, g.x);
        t = std::min(t, g.y);
        r = std::max(r, g.x + g.w);
        b = std::max(b, g.y + g.h);
      }
      if (r > l && b > t) {
        // Merged into the batch's box: grow the box by what lies outside it.
        self->box_l_ = self->pending_ > 0 ? std::min(self->box_l_, l) : l;
        self->box_t_ = self->pending_ > 0 ? std::min(self->box_t_, t) : t;
        self->box_r_ = self->pending_ > 0 ? std::max(self->box_r_, r) : r;
        self->box_b_ = self->pending_ > 0 ? std::max(self->box_b_, b) : b;
        self->pending_ = static_cast<double>(self->box_r_ - self->box_l_) * (self->box_b_ - self->box_t_);
      }
    }
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
  }

  Counts& counts_;
  HANDLE wake_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;
  std::atomic<bool> stop_{false};
  std::deque<std::pair<std::uint16_t, std::uint16_t>> moves_;
  pid_t tid_ = -1;
  double pending_ = 0, screen_ = 1;
  INT32 box_l_ = 0, box_t_ = 0, box_r_ = 0, box_b_ = 0;
};

// ---- our session, its events read by a consumer thread ----

class OurClient {
 public:
  OurClient(hal::rt::Runtime& runtime, std::uint16_t port, int width, int height, const std::filesystem::path& dir,
            Counts& counts)
      : trust_(dir / "rdp_trust.json", hal::store::TrustMap{}), counts_(counts) {
    auto [tx, rx] = hal::rt::unbounded<hal::session::SessionEvent>();
    events_ = std::move(rx);
    hal::rdp::RdpEnvironment env{&trust_, hal::net::system_resolver(), dir / "freerdp", nullptr};
    auto opened = boost::asio::co_spawn(
                      runtime.executor(),
                      hal::rdp::rdp_connect(params(port, width, height), std::move(env), std::move(tx)),
                      boost::asio::use_future)
                      .get();
    if (!opened) {
      std::fprintf(stderr, "bench_rdp: the session did not open: %s\n", opened.error().display().c_str());
      return;
    }
    session_ = std::move(*opened);
    consumer_ = std::thread([this] { consume(); });
  }
  ~OurClient() {
    if (session_) hal::rdp::rdp_send_close(*session_);
    session_.reset();
    if (consumer_.joinable()) consumer_.join();
  }
  [[nodiscard]] bool connected() const { return session_.has_value(); }
  void move(std::uint16_t x, std::uint16_t y) {
    hal::rdp::rdp_send_input(*session_, {hal::model::RdpInput(hal::model::RdpMouseMove{x, y})});
  }

 private:
  // The CPU time of the session's thread and of FreeRDP's threads, which it starts and which inherit its name
  // (the channels' threads; idle here). Thread ids may wrap around on a busy machine, so all are summed.
  std::int64_t session_cpu() {
    if (tids_.empty()) tids_ = threads_named("rdp-session");
    std::int64_t sum = 0;
    for (const pid_t tid : tids_) {
      const std::int64_t t = thread_cpu_ns(tid);
      if (t < 0) {
        tids_.clear();
        return -1;
      }
      sum += t;
    }
    return tids_.empty() ? -1 : sum;
  }

  void consume() {
    double screen = 1;
    while (auto event = events_.recv_blocking()) {
      const std::int64_t cpu = session_cpu();
      if (auto* size = std::get_if<hal::session::DesktopSize>(&event->value)) {
        screen = static_cast<double>(size->width) * size->height;
      } else if (auto* frame = std::get_if<hal::session::Frame>(&event->value)) {
        const auto& f = frame->framed;
        const double w = f.size() >= 9 ? (f[5] | f[6] << 8) : frame->width;
        const double h = f.size() >= 9 ? (f[7] | f[8] << 8) : frame->height;
        counts_.add(w * h, screen, cpu);
      } else if (event->is_closed()) {
        break;
      }
    }
  }

  hal::Locked<hal::store::TrustStore> trust_;
  Counts& counts_;
  hal::rt::Receiver<hal::session::SessionEvent> events_;
  std::optional<hal::rdp::RdpSession> session_;
  std::vector<pid_t> tids_;
  std::thread consumer_;
};

// Latency of `count` pointer moves on an idle screen, in ms; `move` sends one.
template <class Move>
std::vector<double> move_latency(MotionRecorder& recorder, int count, Move&& move) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const int x = 100 + (i % 40) * 13, y = 100 + (i / 40 % 20) * 11;
    const std::int64_t start = now_ns();
    move(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
    if (auto at = recorder.wait(x, y, start)) out.push_back(static_cast<double>(*at - start) / 1e6);
    std::this_thread::sleep_for(15ms);
  }
  return out;
}

void print_latency(const char* name, const std::vector<double>& ms, int sent) {
  std::printf("%-44s p50 %6.2f ms   p99 %6.2f ms   (%zu of %d moves seen)\n", name, percentile(ms, 0.5),
              percentile(ms, 0.99), ms.size(), sent);
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// ---- the back end ----

void back_end(hal::rt::Runtime& runtime, int width, int height, double seconds, int moves) {
  hal::testing::TempDir dir("halcyra-bench-rdp");
  peers::Display display(dir.path(), width, height);
  peers::Shadow shadow(dir.path() / "shadow", display);
  std::printf("\n%d x %d (load average %s)\n", width, height, loadavg().c_str());
  Figures bare_sum, ours_sum;
  std::vector<double> bare_updates, ours_updates;
  {
    Painter painter(display.name());
    std::this_thread::sleep_for(1s);
    for (int round = 0; round < 2; ++round) {
      for (int which = 0; which < 2; ++which) {
        Counts counts;
        std::unique_ptr<BareClient> bare;
        std::unique_ptr<OurClient> ours;
        if (which == 0) bare = std::make_unique<BareClient>(shadow.port(), width, height, dir.path() / "bare", counts);
        else ours = std::make_unique<OurClient>(runtime, shadow.port(), width, height, dir.path(), counts);
        if ((bare && !bare->connected()) || (ours && !ours->connected())) {
          std::printf("  %s client did not connect; the server's log:\n%s\n", which == 0 ? "bare" : "our",
                      peers::run("tail -n 20 " + (dir.path() / "shadow/shadow.log").string()).c_str());
          continue;
        }
        std::this_thread::sleep_for(1500ms);
        counts.reset();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const Figures f = figures(counts, seconds);
        std::printf("  %-10s round %d: %6.1f full frames/s  %7.1f MB/s  update p50 %5.2f ms  p99 %5.2f ms\n",
                    which == 0 ? "bare gdi" : "halcyra", round + 1, f.fps, f.mbps, f.p50, f.p99);
        Figures& sum = which == 0 ? bare_sum : ours_sum;
        sum.fps += f.fps / 2;
        sum.mbps += f.mbps / 2;
        {
          std::lock_guard lock(counts.mu);
          auto& all = which == 0 ? bare_updates : ours_updates;
          all.insert(all.end(), counts.update_ms.begin(), counts.update_ms.end());
        }
      }
    }
  }
  std::printf("  mean: halcyra %.1f frames/s %.1f MB/s, bare %.1f frames/s %.1f MB/s: ratio %.2fx (goal >= 0.95x)\n",
              ours_sum.fps, ours_sum.mbps, bare_sum.fps, bare_sum.mbps, ours_sum.fps / bare_sum.fps);
  std::printf(
      "  session thread per full-screen update: halcyra p50 %.2f ms p99 %.2f ms; bare p50 %.2f ms p99 %.2f ms "
      "(goal p50 < %s ms)\n",
      percentile(ours_updates, 0.5), percentile(ours_updates, 0.99), percentile(bare_updates, 0.5),
      percentile(bare_updates, 0.99), width >= 1920 ? "16.7" : "8");

  if (moves <= 0) return;
  // Input latency on the idle screen.
  MotionRecorder recorder(display.name());
  for (int round = 0; round < 2; ++round) {
    {
      Counts counts;
      BareClient bare(shadow.port(), width, height, dir.path() / "bare", counts);
      std::this_thread::sleep_for(1s);
      print_latency("  move latency, bare client send",
                    move_latency(recorder, moves, [&](auto x, auto y) { bare.move(x, y); }), moves);
    }
    recorder.clear();
    {
      Counts counts;
      OurClient ours(runtime, shadow.port(), width, height, dir.path(), counts);
      std::this_thread::sleep_for(1s);
      print_latency("  move latency, rdp_send_input",
                    move_latency(recorder, moves, [&](auto x, auto y) { ours.move(x, y); }), moves);
    }
    recorder.clear();
  }
}

// ---- the window ----

using hal::bench::script;

int window(double seconds, int moves) {
  hal::testing::TempDir dir("halcyra-bench-rdp-window");
  peers::Display display(dir.path(), 1280, 800);
  peers::Shadow shadow(dir.path() / "shadow", display);
  auto started = hal::testing::Desktop::start();
  if (!started) {
    std::fprintf(stderr, "bench_rdp: %s\n", started.error().c_str());
    return 1;
  }
  auto& desktop = **started;
  if (auto s = desktop.open({"--automation"}, 30000, HALCYRA_APP); !s) {
    std::fprintf(stderr, "bench_rdp: %s\n", s.error().c_str());
    return 1;
  }
  auto run = [&](const std::string& body) -> json {
    auto r = desktop.run(script(body));
    if (!r || (r->is_object() && r->contains("scriptError"))) {
      std::fprintf(stderr, "bench_rdp: script failed: %s\n", r ? r->dump().c_str() : r.error().c_str());
      std::exit(1);
    }
    return *r;
  };
  // A window large enough for the desktop unscaled.
  json rect = {{"x", 0}, {"y", 0}, {"width", 1700}, {"height", 1000}};
  (void)desktop.command("POST", "/window/rect", &rect);
  json connection = {{"id", "00000000-0000-4000-8000-0000000000e1"},
                     {"folderId", nullptr},
                     {"name", "bench"},
                     {"protocol", "rdp"},
                     {"host", "127.0.0.1"},
                     {"port", shadow.port()},
                     {"username", peers::kUser},
                     {"rdp", {{"width", 1280}, {"height", 800}, {"domain", nullptr}}}};
  run("for (let i = 0; i < 200 && !window.__HALCYRA_TEST__; i++) await sleep(25);\n"
      "await ipc.invoke('vault_create', {password: 'vault password 1', remember: false});\n"
      "const snap = await ipc.invoke('tree_save_connection', {connection: " +
      connection.dump() + ", secret: " + json(peers::kPassword).dump() +
      ", forgetSecret: false});\n"
      "for (let i = 0; i < 800 && document.getElementById('splash'); i++) await sleep(25);\n"
      "const c = snap.connections.find((x) => x.id === " +
      json(connection["id"]).dump() +
      ");\n"
      "window.__HALCYRA_TEST__.tabs.open(c, {secret: null, remember: false, onConnected() {}, onStateChange() {}});\n"
      "for (let i = 0; i < 800; i++) {\n"
      "  const s = document.querySelector('.view:not([hidden]) .rdp-status');\n"
      "  if (s && s.textContent === 'Connected') return true;\n"
      "  await sleep(25);\n"
      "}\nreturn false;");

  std::printf("\nwindow, 1280 x 800 tab (load average %s)\n", loadavg().c_str());
  {
    Painter painter(display.name());
    std::this_thread::sleep_for(2s);
    // The view's own figures: frames painted and bytes drawn in each second.
    json painted = run(
        "const stats = document.querySelector('.view:not([hidden]) .rdp-stats');\n"
        "const c = document.querySelector('.view:not([hidden]) .rdp-stage canvas');\n"
        "const ctx = c.getContext('2d');\n"
        "let frames = 0, pixels = 0;\n"
        "const put = ctx.putImageData;\n"
        "ctx.putImageData = function (image, x, y) { frames += 1; pixels += image.width * image.height; return put.call(this, image, x, y); };\n"
        "await sleep(" +
        std::to_string(static_cast<int>(seconds * 1000)) +
        ");\n"
        "ctx.putImageData = put;\n"
        "return {frames, pixels, figures: stats.textContent, shown: c.getBoundingClientRect().width};");
    const double frames = painted["frames"].get<double>() / seconds;
    const double full = painted["pixels"].get<double>() / (1280.0 * 800.0) / seconds;
    std::printf(
        "  painted: %.1f frames/s, %.1f full-screen frames/s (%.1f MB/s drawn); view's figures \"%s\" "
        "(goal >= 30 fps)\n",
        frames, full, painted["pixels"].get<double>() * 4 / 1e6 / seconds,
        painted["figures"].get<std::string>().c_str());
  }

  if (moves > 0) {
    // Real pointer motion over the canvas on the window's display.
    MotionRecorder recorder(display.name());
    Display* d = XOpenDisplay(desktop.display().c_str());
    if (d == nullptr) return 1;
    json box = run(
        "const c = document.querySelector('.view:not([hidden]) .rdp-stage canvas');\n"
        "const r = c.getBoundingClientRect();\n"
        "window.__moves = [];\n"
        "c.addEventListener('pointermove', (e) => window.__moves.push([e.clientX, e.clientY]));\n"
        "return {left: r.left, top: r.top, width: r.width, height: r.height};");
    // Where the page's viewport sits on the screen: a move to a known point, read back in the page.
    XTestFakeMotionEvent(d, -1, 300, 300, 0);
    XFlush(d);
    std::this_thread::sleep_for(300ms);
    XTestFakeMotionEvent(d, -1, 310, 305, 0);
    XFlush(d);
    json seen = run("await sleep(300); return window.__moves[window.__moves.length - 1] || null;");
    int ox = 0, oy = 0;
    if (seen.is_array()) {
      ox = 310 - seen[0].get<int>();
      oy = 305 - seen[1].get<int>();
    }
    const int left = ox + static_cast<int>(box["left"].get<double>()) + 20;
    const int top = oy + static_cast<int>(box["top"].get<double>()) + 20;
    std::vector<double> latency;
    recorder.clear();
    for (int i = 0; i < moves; ++i) {
      const int x = left + (i % 40) * 13, y = top + (i / 40 % 20) * 11;
      const std::int64_t start = now_ns();
      XTestFakeMotionEvent(d, -1, x, y, 0);
      XFlush(d);
      if (auto at = recorder.wait_any(start)) latency.push_back(static_cast<double>(*at - start) / 1e6);
      std::this_thread::sleep_for(60ms);
    }
    XCloseDisplay(d);
    print_latency("  move latency, canvas event (X motion)", latency, moves);
  }
  (void)desktop.close();

  // The channel's ceiling on the same kind of display, after the window is gone.
  const std::string out = peers::run("DISPLAY=" + desktop.display() + " " + HALCYRA_BENCH_CHANNEL + " 2>&1");
  std::printf("  bench_channel on the same display:\n");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("frames") != std::string::npos || line.find("path") != std::string::npos) {
      std::printf("    %s\n", line.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8;
  const int moves = argc > 2 ? std::atoi(argv[2]) : 200;
  XInitThreads();
  hal::rt::Runtime runtime;
  std::printf("bench_rdp: %.0f s per measure, %d moves per latency figure\n", seconds, moves);
  const std::string only = argc > 3 ? argv[3] : "";
  if (only.empty() || only == "1280" || only == "back") back_end(runtime, 1280, 800, seconds, moves);
  if (only.empty() || only == "1920" || only == "back") back_end(runtime, 1920, 1080, seconds, 0);
  return only.empty() || only == "window" ? window(seconds, moves) : 0;
}
