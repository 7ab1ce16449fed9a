// Start-up of the application in the real window, on a fresh data folder each run: from the process's start to
// the first paint of the page, to the tree being rendered (under the splash) and to the splash's fade (the page
// usable); the executable's size; and the resident memory of all its processes (the application, WebKit's web
// and network processes) once idle. Each run starts the program under WebKitWebDriver on a private Xvfb
// display. In the same run it starts bench/bare_webview (a window with a web view on a one-line page and
// nothing else) the same way, and prints the application's first paint and idle memory as ratios to it. Goals:
// first paint at most 1.15 times the bare web view's, idle PSS at most the bare web view's + 40 MiB. Build it in
// a release build and run `build/release/bench/bench_startup [runs]`. It prints its figures and ends; it checks
// nothing.

#include "tests/desktop/webdriver.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using hal::testing::Desktop;
using nlohmann::json;

double clock_ms(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The fields of /proc/PID/stat after the command name: element 0 is field 3 (the state).
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> out;
  for (std::string field; rest >> field;) out.push_back(field);
  return out;
}

double ticks_ms(const std::string& ticks) { return std::stod(ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// When the process started, in milliseconds of the wall clock (to the kernel's tick, 10 ms).
double process_start_ms(pid_t pid) {
  const double since_boot = ticks_ms(stat_fields(pid).at(22 - 3));
  const double boot_now = clock_ms(CLOCK_BOOTTIME);
  const double wall_now = clock_ms(CLOCK_REALTIME);
  return wall_now - (boot_now - since_boot);
}

// "VmRSS" or "Pss" of a process in KiB, from the named /proc file.
long kib(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// User and system CPU time of a process so far, in milliseconds.
double cpu_ms(pid_t pid) {
  const auto fields = stat_fields(pid);
  return ticks_ms(fields.at(14 - 3)) + ticks_ms(fields.at(15 - 3));
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The process and all its descendants.
std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (pid_t child : hal::testing::children_named(out[i], "")) out.push_back(child);
  }
  return out;
}

struct Run {
  double first_paint = 0;  // ms from the process's start
  double tree = 0;
  double ready = 0;
  double navigation = 0;  // the page's load begins
  double bundle = 0;      // the page's script module begins to run (its first module's first line)
  double script = 0;      // the page's own start (its views are built from here)
  long rss_kib = 0;
  long pss_kib = 0;
  double cpu = 0;  // CPU time of all the processes until idle, ms: less dependent on the machine's load
  std::map<std::string, long> rss_by_process;
};

// One start of `binary`; the bare web view has no marks of its own, only its first paint.
std::expected<Run, std::string> one_run(const std::string& binary, bool bare) {
  auto started = Desktop::start();
  if (!started) return std::unexpected(started.error());
  auto& desktop = **started;
  if (auto session = desktop.open({"--automation"}, 60000, binary); !session) return std::unexpected(session.error());
  const pid_t app = desktop.app_pid();
  if (app <= 0) return std::unexpected(std::string("the application's process was not found"));
  const double start = process_start_ms(app);
  auto page = desktop.run(std::string(R"JS(
    const done = arguments[0];
    (async () => {
      const mark = )JS" + std::string(bare ? "'first-contentful-paint'" : "'halcyra-ready'") +
                                      R"JS(;
      for (let i = 0; i < 400 && !performance.getEntriesByName(mark).length; i++) {
        await new Promise((r) => setTimeout(r, 25));
      }
      const at = (name) => performance.timeOrigin + (performance.getEntriesByName(name)[0]?.startTime ?? NaN);
      const nav = performance.getEntriesByType('navigation')[0];
      return {paint: at('first-contentful-paint'), tree: at('halcyra-tree-shown'), ready: at('halcyra-ready'),
              navigation: performance.timeOrigin, loaded: performance.timeOrigin + (nav?.domContentLoadedEventEnd ?? NaN),
              script: at('halcyra-start'), bundle: at('halcyra-script')};
    })().then(done, (e) => done({error: String(e)}));
  )JS"));
  if (!page) return std::unexpected(page.error());
  if (!(*page)["paint"].is_number()) return std::unexpected("no paint timing: " + page->dump());
  Run r;
  // Marks the bare web view does not make read 0.
  auto at = [&](const char* key) { return (*page)[key].is_number() ? (*page)[key].get<double>() - start : 0.0; };
  r.first_paint = at("paint");
  r.tree = at("tree");
  r.ready = at("ready");
  r.navigation = at("navigation");
  r.script = at("script");
  r.bundle = at("bundle");
  std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
  for (pid_t pid : tree_of(app)) {
    const long rss = kib(pid, "status", "VmRSS");
    r.rss_kib += rss;
    r.pss_kib += kib(pid, "smaps_rollup", "Pss");
    r.cpu += cpu_ms(pid);
    r.rss_by_process[comm(pid)] += rss;
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Medians {
  double paint = 0, tree = 0, ready = 0, rss = 0, pss = 0;
};

std::expected<Medians, std::string> runs_of(const char* label, const std::string& binary, bool bare, int runs) {
  std::vector<double> paint, tree, ready, rss, pss;
  for (int i = 0; i < runs; ++i) {
    auto r = one_run(binary, bare);
    if (!r) return std::unexpected("run " + std::to_string(i + 1) + " failed: " + r.error());
    std::printf(
        "%s run %d: page load begins %.0f ms, script module %.0f ms, page start %.0f ms, first paint %.0f ms, tree %.0f ms, splash gone "
        "%.0f ms; CPU %.0f ms; idle RSS %.1f MiB (PSS %.1f MiB):",
        label, i + 1, r->navigation, r->bundle, r->script, r->first_paint, r->tree, r->ready, r->cpu,
        static_cast<double>(r->rss_kib) / 1024.0, static_cast<double>(r->pss_kib) / 1024.0);
    for (const auto& [name, kb] : r->rss_by_process)
      std::printf(" %s %.1f", name.c_str(), static_cast<double>(kb) / 1024.0);
    std::printf("\n");
    std::fflush(stdout);
    paint.push_back(r->first_paint);
    tree.push_back(r->tree);
    ready.push_back(r->ready);
    rss.push_back(static_cast<double>(r->rss_kib) / 1024.0);
    pss.push_back(static_cast<double>(r->pss_kib) / 1024.0);
  }
  return Medians{median(paint), median(tree), median(ready), median(rss), median(pss)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("executable: %s, %.1f MiB\n", HALCYRA_APP,
              static_cast<double>(std::filesystem::file_size(HALCYRA_APP)) / (1024.0 * 1024.0));
  // Taken in turns, so that both see the same load of the machine.
  auto bare = runs_of("bare web view", HALCYRA_BARE_WEBVIEW, true, 1);
  auto app = runs_of("application", HALCYRA_APP, false, 1);
  std::vector<Medians> bares, apps;
  for (int i = 0; i < runs && bare && app; ++i) {
    bare = runs_of("bare web view", HALCYRA_BARE_WEBVIEW, true, 1);
    if (bare) bares.push_back(*bare);
    app = runs_of("application", HALCYRA_APP, false, 1);
    if (app) apps.push_back(*app);
  }
  if (!bare || !app) {
    std::fprintf(stderr, "%s\n", (!bare ? bare.error() : app.error()).c_str());
    return 1;
  }
  auto med = [](const std::vector<Medians>& v, double Medians::*field) {
    std::vector<double> values;
    for (const auto& m : v) values.push_back(m.*field);
    return median(values);
  };
  const double bare_paint = med(bares, &Medians::paint);
  const double bare_pss = med(bares, &Medians::pss);
  const double app_paint = med(apps, &Medians::paint);
  const double app_pss = med(apps, &Medians::pss);
  std::printf(
      "median of %d (after one warm-up run each): bare web view first paint %.0f ms, idle RSS %.1f MiB, PSS "
      "%.1f MiB\n",
      runs, bare_paint, med(bares, &Medians::rss), bare_pss);
  std::printf(
      "application: first paint %.0f ms (goal < 300), tree rendered %.0f ms, splash gone %.0f ms (900 ms "
      "minimum by design), idle RSS %.1f MiB (goal < 200), PSS %.1f MiB\n",
      app_paint, med(apps, &Medians::tree), med(apps, &Medians::ready), med(apps, &Medians::rss), app_pss);
  std::printf("application / bare web view: first paint %.2fx (goal <= 1.15x), idle PSS %+.1f MiB (goal <= +40 MiB)\n",
              bare_paint > 0 ? app_paint / bare_paint : 0.0, app_pss - bare_pss);
  return 0;
}
