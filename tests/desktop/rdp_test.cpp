// End to end: RDP tabs in the real window against freerdp-shadow-cli (NLA, sharing a private Xvfb display) and
// xrdp (over Xvnc, with xrdp-chansrv for the clipboard). xev on the server's root window records the pointer
// and key events the X server receives; the page is driven through WebDriver (real clicks and keys
// on the canvas) and read back from the view's toolbar and canvas. With HALCYRA_SCREENSHOTS naming a folder,
// pictures of the view are written there.

#include "fixture.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/rdp/peers.hpp"
#include "tests/support/eventually.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace peers = hal::rdp::test;

constexpr const char* kRdpId = "00000000-0000-4000-8000-0000000000d1";
constexpr const char* kRdpId2 = "00000000-0000-4000-8000-0000000000d2";

// WebDriver's key values.
constexpr const char* kControl = "\xee\x80\x89";
constexpr const char* kArrowUp = "\xee\x80\x93";
using hal::testing::kElement;

// What xev printed, one short line per event: "press 3 500,200", "release 1 12,40", "key+ a", "key- Up".
std::vector<std::string> xev_events(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> out;
  std::string line, kind, root;
  while (std::getline(in, line)) {
    if (line.starts_with("ButtonPress")) kind = "press";
    else if (line.starts_with("ButtonRelease")) kind = "release";
    else if (line.starts_with("KeyPress")) kind = "key+";
    else if (line.starts_with("KeyRelease")) kind = "key-";
    else if (line.empty() || line[0] != ' ') kind.clear();
    if (kind.empty()) continue;
    if (const auto at = line.find("root:("); at != std::string::npos)
      root = line.substr(at + 6, line.find(')', at) - at - 6);
    if (kind == "press" || kind == "release") {
      if (const auto at = line.find("button "); at != std::string::npos) {
        out.push_back(kind + " " + line.substr(at + 7, line.find(',', at) - at - 7) + " " + root);
      }
    } else if (const auto at = line.find("(keysym "); at != std::string::npos) {
      const auto name = line.find(", ", at) + 2;
      out.push_back(kind + " " + line.substr(name, line.find(')', name) - name));
    }
  }
  return out;
}

// xev on the root window of a server's screen (no window manager and no other window: the pointer's and the
// keyboard's events all go to the root window, which keeps showing its colour).
class Recorder {
 public:
  Recorder(const std::string& display, const std::filesystem::path& log)
      : log_(log), xev_({"xev", "-root", "-event", "mouse", "-event", "keyboard"}, {"DISPLAY=" + display}, log) {
    // xev prints nothing until the first event: it has selected its events once a pointer move (there and
    // back) shows in its log.
    const std::string move = "DISPLAY=" + display + " xdotool mousemove_relative -- ";
    hal::testing::eventually([&] {
      (void)peers::run(move + "1 0");
      (void)peers::run(move + "-1 0");
      return !events().empty();
    });
  }
  [[nodiscard]] std::vector<std::string> events() const { return xev_events(log_); }
  // The events recorded since `mark` (a count of events) that start with one of the prefixes.
  [[nodiscard]] std::vector<std::string> since(std::size_t mark, std::initializer_list<std::string_view> kinds) const {
    const auto all = events();
    std::vector<std::string> out;
    for (std::size_t i = mark; i < all.size(); ++i) {
      for (auto k : kinds) {
        if (all[i].starts_with(k)) {
          out.push_back(all[i]);
          break;
        }
      }
    }
    return out;
  }
  // Waits until `count` matching events arrived after `mark`; those events.
  std::vector<std::string> wait(std::size_t mark, std::initializer_list<std::string_view> kinds, std::size_t count,
                                std::chrono::milliseconds timeout = 15s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto got = since(mark, kinds);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      got = since(mark, kinds);
    }
    return got;
  }
  [[nodiscard]] std::size_t mark() const { return events().size(); }

 private:
  std::filesystem::path log_;
  peers::Process xev_;
};

class RdpWindow : public hal::testing::WindowTest {
 protected:
  RdpWindow() : WindowTest(HALCYRA_APP) {}

  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    open_with_vault();
    if (HasFatalFailure()) return;
    // A window smaller than shadow's desktop, so that the canvas is shown scaled.
    json rect = {{"width", 1100}, {"height", 760}};
    ASSERT_TRUE(desktop->command("POST", "/window/rect", &rect).has_value());
  }

  // Saves an RDP connection with the test user's password in the vault; `width` 0 asks for the tab's size.
  json save_connection(const std::string& id, std::uint16_t port, const std::string& name, int width = 1280,
                       int height = 800) {
    json connection = {{"id", id},
                       {"folderId", nullptr},
                       {"name", name},
                       {"protocol", "rdp"},
                       {"host", "127.0.0.1"},
                       {"port", port},
                       {"username", peers::kUser},
                       {"rdp", {{"width", width}, {"height", height}, {"domain", nullptr}}}};
    return save_with_secret(connection, peers::kPassword);
  }

  // Waits (at most 20 s) until the visible view's status text holds `needle`; the status and its error state.
  json wait_status(const std::string& needle, int tab = -1) {
    const std::string view = tab < 0 ? "document.querySelector('.view:not([hidden])')"
                                     : "window.__HALCYRA_TEST__.tabs.tabs[" + std::to_string(tab) + "].view";
    return run("const view = " + view + ";\nconst needle = " + json(needle).dump() + R"(;
      const read = () => {
        const s = view && view.querySelector('.rdp-status');
        const a = view && view.querySelector('.rdp-accept');
        return s && {text: s.textContent, error: s.classList.contains('error'), color: getComputedStyle(s).color,
                     accept: a ? !a.hidden : null};
      };
      for (let i = 0; i < 800; i++) {
        const r = read();
        if (r && r.text.includes(needle)) return r;
        await sleep(25);
      }
      return read();)");
  }

  // The visible canvas: its desktop size, its box in the viewport, the figures, and the pixel at (x, y).
  json canvas(int x = 10, int y = 10) {
    return run("const x = " + std::to_string(x) + ", y = " + std::to_string(y) + R"(;
      const view = document.querySelector('.view:not([hidden])');
      const c = view.querySelector('.rdp-stage canvas');
      const r = c.getBoundingClientRect();
      const p = c.getContext('2d').getImageData(x, y, 1, 1).data;
      return {width: c.width, height: c.height, left: r.left, top: r.top, shownWidth: r.width, shownHeight: r.height,
              figures: view.querySelector('.rdp-stats').textContent, pixel: [p[0], p[1], p[2], p[3]],
              focused: document.activeElement === c};)");
  }

  // Waits until the canvas's pixel at (x, y) is near the colour (shadow's codec is lossy).
  bool wait_pixel(int r, int g, int b, int x = 10, int y = 10) {
    json got = run("const want = [" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) +
                   "];\nconst x = " + std::to_string(x) + ", y = " + std::to_string(y) + R"(;
      const c = document.querySelector('.view:not([hidden]) .rdp-stage canvas');
      for (let i = 0; i < 600; i++) {
        const p = c.getContext('2d').getImageData(x, y, 1, 1).data;
        if (want.every((v, k) => Math.abs(p[k] - v) <= 8) && p[3] === 255) return true;
        await sleep(25);
      }
      return false;)");
    return got == true;
  }

  std::string canvas_element() {
    auto element = desktop->find(".view:not([hidden]) .rdp-stage canvas");
    EXPECT_TRUE(element.has_value()) << element.error();
    return element ? *element : std::string();
  }

  void actions(const json& sources) {
    json body = {{"actions", sources}};
    auto performed = desktop->command("POST", "/actions", &body);
    ASSERT_TRUE(performed.has_value()) << performed.error();
  }
  static json pointer(const json& steps) {
    return {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}};
  }
  static json keyboard(const json& steps) { return {{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}; }

  // A real click (press and release of `button`, 0 left, 2 right) at a point of the viewport.
  void click_at(int x, int y, int button) {
    actions(json::array({pointer({{{"type", "pointerMove"}, {"x", x}, {"y", y}},
                                  {{"type", "pointerDown"}, {"button", button}},
                                  {{"type", "pointerUp"}, {"button", button}}})}));
  }

  // A click on the canvas (which gives it the focus), then Ctrl pressed and kept down until DELETE /actions.
  void hold_control(const std::string& canvas) {
    actions(json::array({pointer({{{"type", "pointerMove"}, {"origin", {{kElement, canvas}}}, {"x", 0}, {"y", 0}},
                                  {{"type", "pointerDown"}, {"button", 0}},
                                  {{"type", "pointerUp"}, {"button", 0}}}),
                         keyboard({{{"type", "pause"}, {"duration", 0}},
                                   {{"type", "pause"}, {"duration", 0}},
                                   {{"type", "keyDown"}, {"value", kControl}}})}));
  }

  // The desktop pixel a viewport point of the shown canvas stands for (the view's mapping, worked out here).
  static std::pair<int, int> mapped(const json& c, int x, int y) {
    const double fx = (x - c["left"].get<double>()) / c["shownWidth"].get<double>() * c["width"].get<double>();
    const double fy = (y - c["top"].get<double>()) / c["shownHeight"].get<double>() * c["height"].get<double>();
    return {static_cast<int>(std::lround(fx)), static_cast<int>(std::lround(fy))};
  }

  void shoot(const std::string& name) {
    auto png = desktop->screenshot();
    ASSERT_TRUE(png.has_value()) << png.error();
    if (const char* dir = std::getenv("HALCYRA_SCREENSHOTS"); dir != nullptr && *dir != '\0') {
      std::ofstream(std::filesystem::path(dir) / (name + ".png"), std::ios::binary) << *png;
    }
  }

  // The threads of the program named after the RDP session thread (FreeRDP's own threads inherit the name).
  int session_threads() {
    const pid_t pid = desktop->app_pid();
    if (pid <= 0) return -1;
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "rdp-session") ++n;
    }
    return n;
  }
  // Established TCP connections to a local port.
  static int connections_to(std::uint16_t port) {
    const std::string out = peers::run("ss -Htn state established '( dport = :" + std::to_string(port) + " )'");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }

  template <class F>
  static bool eventually(F&& f, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }
};

// One shadow server on a 1280x800 display for the suite, with xev on its root window.
class RdpShadowWindow : public RdpWindow {
 protected:
  static void SetUpTestSuite() {
    dir_ = new hal::testing::TempDir("halcyra-rdp-window");
    display_ = new peers::Display(dir_->path(), 1280, 800);
    shadow_ = new peers::Shadow(dir_->path() / "shadow", *display_);
    xev_ = new Recorder(display_->name(), dir_->path() / "xev.log");
  }
  static void TearDownTestSuite() {
    delete xev_;
    delete shadow_;
    delete display_;
    delete dir_;
  }

  // Opens the saved connection from the tree (a double-click on its row) and waits for "Connected"; the
  // status texts seen on the way.
  std::vector<std::string> open_from_tree(const std::string& name) {
    save_connection(kRdpId, shadow_->port(), name);
    // The page reads the tree again at its start; the back end's vault stays open.
    EXPECT_TRUE(desktop->refresh().has_value());
    json seen = run("const name = " + json(name).dump() + R"(;
      for (let i = 0; i < 400 && !(window.__HALCYRA_TEST__ && document.querySelector('#tree .node')); i++) await sleep(25);
      const row = [...document.querySelectorAll('#tree .node')].find((r) => r.textContent.includes(name));
      if (!row) return null;
      row.dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));
      const seen = [];
      for (let i = 0; i < 4000; i++) {
        const s = document.querySelector('.view:not([hidden]) .rdp-status');
        const text = s ? s.textContent : '';
        if (text && seen[seen.length - 1] !== text) seen.push(text);
        if (text === 'Connected' || text.startsWith('Connection failed')) break;
        await sleep(5);
      }
      return seen;)");
    std::vector<std::string> out;
    if (seen.is_array()) {
      for (const auto& s : seen) out.push_back(s.get<std::string>());
    }
    return out;
  }

  static std::string shadow_log() { return peers::run("tail -n 40 " + (dir_->path() / "shadow/shadow.log").string()); }

  static inline hal::testing::TempDir* dir_ = nullptr;
  static inline peers::Display* display_ = nullptr;
  static inline peers::Shadow* shadow_ = nullptr;
  static inline Recorder* xev_ = nullptr;
};

// The user's way in and the input paths: the saved connection opened from the tree connects with the vault's
// password, the canvas shows the server's desktop, and clicks, the wheel and keys on the canvas reach the X
// server as themselves.
TEST_F(RdpShadowWindow, OpensFromTheTreePaintsTheDesktopAndCarriesInput) {
  (void)display_->x("xsetroot -solid '#336699'");
  const auto seen = open_from_tree("shadow desk");
  const std::string target = "127.0.0.1:" + std::to_string(shadow_->port());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "Connecting to " + target + "…");
  EXPECT_EQ(seen.back(), "Connected") << json(seen).dump() << shadow_log();

  ASSERT_TRUE(wait_pixel(0x33, 0x66, 0x99)) << canvas().dump();
  // The figures end with the desktop's size; the canvas is shown smaller than the desktop.
  json c = run(R"(
    const stats = document.querySelector('.view:not([hidden]) .rdp-stats');
    for (let i = 0; i < 800 && !stats.textContent.endsWith('· 1280×800'); i++) await sleep(25);
    return null;)");
  c = canvas();
  EXPECT_TRUE(c["figures"].get<std::string>().ends_with("· 1280×800")) << c.dump();
  EXPECT_EQ(c["width"], 1280);
  EXPECT_EQ(c["height"], 800);
  EXPECT_LT(c["shownWidth"].get<double>(), 1280.0) << c.dump();
  EXPECT_NEAR(c["shownWidth"].get<double>() / c["shownHeight"].get<double>(), 1.6, 0.01) << c.dump();
  // The root colour changes: the canvas follows, and the figures count the frames painted meanwhile.
  run("window.__figures = []; const s = document.querySelector('.view:not([hidden]) .rdp-stats');"
      "window.__figuresWatch = new MutationObserver(() => window.__figures.push(s.textContent));"
      "window.__figuresWatch.observe(s, {subtree: true, characterData: true, childList: true}); return null;");
  (void)display_->x("xsetroot -solid '#cc4411'");
  EXPECT_TRUE(wait_pixel(0xcc, 0x44, 0x11)) << canvas().dump();
  const json figures = run(R"(
    for (let i = 0; i < 800 && !window.__figures.some((f) => !f.startsWith('0 fps')); i++) await sleep(25);
    window.__figuresWatch.disconnect();
    return window.__figures;)");
  EXPECT_TRUE(std::any_of(figures.begin(), figures.end(), [](const json& f) {
    return !f.get<std::string>().starts_with("0 fps");
  })) << figures.dump();
  shoot("rdp-shadow-connected");

  // A left click at a point of the scaled canvas lands at the pixel it shows.
  const int px = static_cast<int>(c["left"].get<double>() + c["shownWidth"].get<double>() * 0.4);
  const int py = static_cast<int>(c["top"].get<double>() + c["shownHeight"].get<double>() * 0.25);
  const auto [mx, my] = mapped(c, px, py);
  std::size_t mark = xev_->mark();
  click_at(px, py, 0);
  auto clicks = xev_->wait(mark, {"press", "release"}, 2);

  const std::string at = std::to_string(mx) + "," + std::to_string(my);
  EXPECT_EQ(clicks, (std::vector<std::string>{"press 1 " + at, "release 1 " + at}));

  // A right click arrives as button 3, and the page opens no menu of its own nor the web view's.
  run(R"(
    window.__rdpMenus = [];
    window.addEventListener('contextmenu', (e) => setTimeout(() => window.__rdpMenus.push(e.defaultPrevented)), true);
    return null;)");
  mark = xev_->mark();
  click_at(px + 30, py + 20, 2);

  const auto [rx, ry] = mapped(c, px + 30, py + 20);
  const std::string rat = std::to_string(rx) + "," + std::to_string(ry);
  EXPECT_EQ(xev_->wait(mark, {"press", "release"}, 2),
            (std::vector<std::string>{"press 3 " + rat, "release 3 " + rat}));
  json menus = run(R"(
    await sleep(100);
    return {prevented: window.__rdpMenus, menu: !!document.querySelector('.context-menu')};)");
  EXPECT_EQ(menus["menu"], false) << menus.dump();
  for (const auto& prevented : menus["prevented"]) EXPECT_EQ(prevented, true) << menus.dump();

  // The wheel down arrives as button 5.
  mark = xev_->mark();
  json wheel = {{"type", "wheel"},
                {"id", "wheel"},
                {"actions", {{{"type", "scroll"}, {"x", px}, {"y", py}, {"deltaX", 0}, {"deltaY", 120}}}}};
  actions(json::array({wheel}));
  auto wheels = xev_->wait(mark, {"press", "release"}, 2);
  ASSERT_GE(wheels.size(), 2u);
  EXPECT_TRUE(std::all_of(wheels.begin(), wheels.end(), [](const std::string& e) {
    return e.find(" 5 ") != std::string::npos;
  })) << json(wheels).dump();

  // Keys typed on the canvas arrive as themselves.
  const std::string canvas_ref = canvas_element();
  mark = xev_->mark();
  json keys = {{"text", std::string("ab") + kArrowUp}};
  ASSERT_TRUE(desktop->command("POST", "/element/" + canvas_ref + "/value", &keys).has_value());
  EXPECT_EQ(xev_->wait(mark, {"key"}, 6),
            (std::vector<std::string>{"key+ a", "key- a", "key+ b", "key- b", "key+ Up", "key- Up"}));

  // Ctrl+Alt+Del from the toolbar: the three presses, then the releases in reverse.
  mark = xev_->mark();
  auto cad = desktop->find(".view:not([hidden]) .rdp-toolbar .tool");
  ASSERT_TRUE(cad.has_value());
  ASSERT_TRUE(desktop->click(*cad).has_value());
  EXPECT_EQ(xev_->wait(mark, {"key"}, 6), (std::vector<std::string>{"key+ Control_L", "key+ Alt_L", "key+ Delete",
                                                                    "key- Delete", "key- Alt_L", "key- Control_L"}));
  EXPECT_EQ(canvas()["focused"], true);
}

// A key held on the canvas is released at the server when the window goes away (unmapped) and when another tab
// comes to the front: no key stays down on the server.
TEST_F(RdpShadowWindow, AHeldKeyIsReleasedWhenTheWindowIsUnmappedOrTheTabChanges) {
  const auto seen = open_from_tree("held keys");
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back(), "Connected") << json(seen).dump();
  const std::string canvas_ref = canvas_element();
  // The window has the display's focus, as under a window manager.
  const std::string window_ids = peers::run("DISPLAY=" + desktop->display() + " xdotool search --pid " +
                                            std::to_string(desktop->app_pid()) + " 2>/dev/null");
  std::vector<std::string> windows;
  {
    std::istringstream in(window_ids);
    for (std::string w; in >> w;) windows.push_back(w);
  }
  ASSERT_FALSE(windows.empty());
  const auto each_window = [&](const std::string& command) {
    for (const auto& w : windows)
      (void)peers::run("DISPLAY=" + desktop->display() + " xdotool " + command + " " + w + " 2>/dev/null");
  };
  each_window("windowfocus");

  // Ctrl goes down on the canvas and stays down.
  std::size_t mark = xev_->mark();
  hold_control(canvas_ref);
  ASSERT_EQ(xev_->wait(mark, {"key"}, 1), (std::vector<std::string>{"key+ Control_L"}));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(xev_->since(mark, {"key"}).size(), 1u);

  // The window is unmapped: the server sees the release while it stays unmapped.
  each_window("windowunmap");
  EXPECT_EQ(xev_->wait(mark, {"key"}, 2), (std::vector<std::string>{"key+ Control_L", "key- Control_L"}));
  each_window("windowmap");
  ASSERT_TRUE(desktop->command("DELETE", "/actions").has_value());
  each_window("windowfocus");

  // A second tab on the same server; the first comes back to the front and takes a held key.
  const int second = open_tab(save_connection(kRdpId2, shadow_->port(), "second"));
  ASSERT_EQ(second, 1);
  ASSERT_EQ(wait_status("Connected", second)["text"], "Connected");
  run("window.__HALCYRA_TEST__.tabs.tabs[0].button.click(); return null;");
  const std::string first_ref = canvas_element();
  mark = xev_->mark();
  hold_control(first_ref);
  ASSERT_EQ(xev_->wait(mark, {"key"}, 1), (std::vector<std::string>{"key+ Control_L"}));
  // The tab switch, with the key still held on the keyboard.
  run("window.__HALCYRA_TEST__.tabs.tabs[1].button.click(); return null;");
  EXPECT_EQ(xev_->wait(mark, {"key"}, 2), (std::vector<std::string>{"key+ Control_L", "key- Control_L"}));
  ASSERT_TRUE(desktop->command("DELETE", "/actions").has_value());
}

// Closing the tab while the server has not answered yet: the session that opens afterwards is closed at once and
// nothing of it stays (no session thread, no connection to the server).
TEST_F(RdpShadowWindow, ClosingTheTabWhileConnectingLeavesNothingBehind) {
  const json connection = save_connection(kRdpId, shadow_->port(), "closed early");
  ASSERT_EQ(connections_to(shadow_->port()), 0);
  // The server stops answering until the tab is gone.
  const auto shadows = hal::testing::children_named(::getpid(), "freerdp-shadow");
  ASSERT_EQ(shadows.size(), 1u);
  ASSERT_EQ(::kill(shadows[0], SIGSTOP), 0);
  const int tab = open_tab(connection);
  ASSERT_EQ(tab, 0);
  const json status = wait_status("Connecting to");
  EXPECT_NE(status["text"].get<std::string>().find("Connecting to"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return session_threads() >= 1; })) << session_threads();
  run("const t = window.__HALCYRA_TEST__.tabs; t.close(t.tabs[0]); return t.tabs.length;");
  ::kill(shadows[0], SIGCONT);
  // The open completes on the server's side, and the session it gives is closed.
  EXPECT_TRUE(eventually([&] { return session_threads() == 0; }, 30s)) << session_threads();
  EXPECT_TRUE(eventually([&] { return connections_to(shadow_->port()) == 0; })) << connections_to(shadow_->port());
  // The server still serves a new tab.
  const int again = open_tab(connection);
  EXPECT_EQ(wait_status("Connected", again)["text"], "Connected");
}

// A server of its own, restarted with a new certificate, and killed at the end.
class RdpOwnShadowWindow : public RdpWindow {
 protected:
  void SetUp() override {
    RdpWindow::SetUp();
    if (HasFatalFailure()) return;
    display_ = std::make_unique<peers::Display>(dir_.path(), 1280, 800, "#228844");
    shadow_ = std::make_unique<peers::Shadow>(dir_.path() / "shadow", *display_);
  }
  void TearDown() override {
    shadow_.reset();
    display_.reset();
  }
  hal::testing::TempDir dir_{"halcyra-rdp-own"};
  std::unique_ptr<peers::Display> display_;
  std::unique_ptr<peers::Shadow> shadow_;
};

// A changed certificate stops the open with the accept button; accepting connects. A failure of another kind
// hides the button. Killing the server ends the session in red and the last picture stays.
TEST_F(RdpOwnShadowWindow, AChangedCertificateIsAcceptedByTheButtonAndAKilledServerEndsInRed) {
  const json connection = save_connection(kRdpId, shadow_->port(), "own shadow");
  int tab = open_tab(connection);
  ASSERT_EQ(wait_status("Connected", tab)["text"], "Connected");
  run("const t = window.__HALCYRA_TEST__.tabs; t.close(t.tabs[0]); return null;");

  // The server comes back with a new key.
  shadow_->stop();
  std::filesystem::remove(shadow_->certificate());
  std::filesystem::remove(shadow_->key());
  shadow_->start();
  ASSERT_TRUE(std::filesystem::exists(shadow_->certificate()));
  // Its screen capture may take a while to start on a busy machine; a client that comes before is dropped.
  std::this_thread::sleep_for(1500ms);
  tab = open_tab(connection);
  json failed = wait_status("Connection failed");
  EXPECT_NE(failed["text"].get<std::string>().find("certificate"), std::string::npos)
      << failed.dump() << peers::run("tail -n 30 " + (dir_.path() / "shadow/shadow.log").string());
  EXPECT_EQ(failed["error"], true) << failed.dump();
  ASSERT_EQ(failed["accept"], true) << failed.dump();
  // The whole refusal stands over the stage, both fingerprints in it; the tooltip is not the only place.
  const json shown = run(R"(
    const n = document.querySelector('.view:not([hidden]) .rdp-notice');
    return {hidden: n.hidden, lines: [...n.querySelectorAll('p')].map((p) => p.textContent)};)");
  ASSERT_EQ(shown["hidden"], false) << shown.dump();
  ASSERT_EQ(shown["lines"].size(), 4U) << shown.dump();
  EXPECT_TRUE(shown["lines"][1].get<std::string>().starts_with("Key trusted until now (SHA256): ")) << shown.dump();
  EXPECT_TRUE(shown["lines"][2].get<std::string>().starts_with("Key the server presents now (SHA256): "))
      << shown.dump();
  EXPECT_NE(shown["lines"][1], shown["lines"][2]);
  EXPECT_EQ(failed["text"].get<std::string>().find("vault password"), std::string::npos) << failed.dump();
  shoot("rdp-certificate-changed");
  auto accept = desktop->find(".view:not([hidden]) .rdp-accept");
  ASSERT_TRUE(accept.has_value());
  ASSERT_TRUE(desktop->click(*accept).has_value());
  // The first click only asks; the second step accepts.
  auto confirm = desktop->find(".view:not([hidden]) .rdp-accept-confirm");
  ASSERT_TRUE(confirm.has_value()) << confirm.error();
  EXPECT_EQ(wait_status("Connection failed")["accept"], true);
  shoot("rdp-certificate-confirm");
  ASSERT_TRUE(desktop->click(*confirm).has_value());
  json connected = wait_status("Connected");
  EXPECT_EQ(connected["text"], "Connected");
  EXPECT_EQ(connected["accept"], false);
  EXPECT_EQ(connected["error"], false);
  // Shadow's copy of the screen is black after its restart until something is drawn.
  (void)display_->x("xsetroot -solid '#2288aa'");
  ASSERT_TRUE(wait_pixel(0x22, 0x88, 0xaa)) << canvas().dump();

  // The server goes away: "Closed: …" in red, and the picture stays.
  shadow_->kill();
  json closed = wait_status("Closed: ");
  EXPECT_TRUE(closed["text"].get<std::string>().starts_with("Closed: ")) << closed.dump();
  EXPECT_EQ(closed["error"], true);
  // The theme's danger colour: red.
  int r = 0, g = 0, b = 0;
  ASSERT_EQ(std::sscanf(closed["color"].get<std::string>().c_str(), "rgb(%d, %d, %d)", &r, &g, &b), 3) << closed.dump();
  EXPECT_TRUE(r >= 180 && g <= 120 && b <= 120) << closed.dump();
  EXPECT_EQ(closed["accept"], false);
  EXPECT_TRUE(wait_pixel(0x22, 0x88, 0xaa)) << canvas().dump();
  // The view says that it ended, over the kept picture.
  const json ended = run(R"(
    const v = document.querySelector('.view:not([hidden])');
    const n = v.querySelector('.rdp-notice');
    return {hidden: n.hidden, text: n.textContent, dimmed: v.querySelector('canvas').classList.contains('ended')};)");
  EXPECT_EQ(ended["hidden"], false) << ended.dump();
  EXPECT_TRUE(ended["text"].get<std::string>().starts_with("Closed: ")) << ended.dump();
  EXPECT_EQ(ended["dimmed"], true) << ended.dump();
  shoot("rdp-closed");

  // Another kind of failure (nothing listens there) leaves the button hidden.
  const json nowhere = save_connection(kRdpId2, peers::free_port(), "nowhere");
  open_tab(nowhere);
  failed = wait_status("Connection failed");
  EXPECT_NE(failed["text"].get<std::string>().find("Connection failed"), std::string::npos) << failed.dump();
  EXPECT_EQ(failed["accept"], false) << failed.dump();
}

// xrdp over Xvnc, which takes the desktop size the client asks for, with xrdp-chansrv for the clipboard.
class RdpXrdpWindow : public RdpWindow {
 protected:
  void SetUp() override {
    RdpWindow::SetUp();
    if (HasFatalFailure()) return;
    xrdp_ = std::make_unique<peers::Xrdp>(dir_.path() / "xrdp", 1024, 768);
    if (!xrdp_->error().empty()) GTEST_SKIP() << "xrdp cannot run here: " << xrdp_->error();
  }
  void TearDown() override { xrdp_.reset(); }
  // The size of the server's screen as its X server reports it ("W H").
  std::string screen_size() {
    std::string out = xrdp_->x("xdotool getdisplaygeometry");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  hal::testing::TempDir dir_{"halcyra-rdp-xrdp"};
  std::unique_ptr<peers::Xrdp> xrdp_;
};

// With 0 x 0 options the desktop takes the stage's size; a window resize gives one request 400 ms after the
// stage settles, with a width that is a multiple of 4, and the server's screen follows.
TEST_F(RdpXrdpWindow, TheDesktopFollowsTheWindowSize) {
  const json connection = save_connection(kRdpId, xrdp_->port(), "xrdp auto", 0, 0);
  open_tab(connection);
  ASSERT_EQ(wait_status("Connected")["text"], "Connected") << xrdp_->logs();
  // The first size is the stage's (width down to a multiple of 4).
  json first = run(R"(
    const view = document.querySelector('.view:not([hidden])');
    const stage = view.querySelector('.rdp-stage');
    const c = stage.querySelector('canvas');
    const want = () => ({width: Math.floor(stage.clientWidth / 4) * 4, height: stage.clientHeight});
    for (let i = 0; i < 400 && (c.width !== want().width || c.height !== want().height); i++) await sleep(25);
    return {canvas: [c.width, c.height], stage: [want().width, want().height]};)");
  EXPECT_EQ(first["canvas"], first["stage"]) << first.dump();
  const std::string size_before = std::to_string(first["canvas"][0].get<int>()) + " " +
                                  std::to_string(first["canvas"][1].get<int>());
  ASSERT_TRUE(eventually([&] { return screen_size() == size_before; })) << screen_size() << " " << first.dump();
  shoot("rdp-xrdp-auto");

  // The server's screen sizes after a window resize, timed from the moment the resize is asked for (the stage
  // can change before the driver's answer comes back, so on a loaded machine timing from the answer could leave
  // less than the 400 ms that the page waits): one request, at least 400 ms later, for the stage's size with the
  // width down to a multiple of 4.
  const auto layouts = [&] {
    const std::string log = peers::run("cat " + (dir_.path() / "xrdp/xrdp.log").string());
    std::size_t n = 0;
    for (auto at = log.find("NewLayout"); at != std::string::npos; at = log.find("NewLayout", at + 1)) ++n;
    return n;
  };
  // The size before is the one read back above: a query of the screen that fails at this moment would
  // otherwise make the first good answer after the resize look like the change. The stage is left to settle
  // first (600 ms without a change of its size): a change just before (a late layout of the view) starts the
  // page's 400 ms wait, which would then end early and send the size the stage has by then, the new one.
  const json settled = run(R"(
    const stage = document.querySelector('.view:not([hidden]) .rdp-stage');
    let changed = performance.now();
    const watch = new ResizeObserver(() => { changed = performance.now(); });
    watch.observe(stage);
    for (let i = 0; i < 400 && performance.now() - changed < 600; i++) await sleep(25);
    watch.disconnect();
    return performance.now() - changed >= 600;)");
  ASSERT_EQ(settled, true) << "the stage kept changing";
  const std::size_t layouts_before = layouts();
  json rect = {{"width", 901}, {"height", 650}};
  const auto resized = std::chrono::steady_clock::now();
  ASSERT_TRUE(desktop->command("POST", "/window/rect", &rect).has_value());
  // Only a size read back counts: a query that fails for a moment (the X server busy on a loaded machine) gives
  // other text, which is no change of the screen.
  const std::regex size_form("[0-9]+ [0-9]+");
  ASSERT_TRUE(eventually(
      [&] {
        const std::string now = screen_size();
        return std::regex_match(now, size_form) && now != size_before;
      },
      15s))
      << screen_size() << xrdp_->logs();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resized);
  EXPECT_GE(waited.count(), 400) << waited.count();
  std::this_thread::sleep_for(1500ms);
  json stage = run(R"(
    const stage = document.querySelector('.view:not([hidden]) .rdp-stage');
    return [Math.floor(stage.clientWidth / 4) * 4, stage.clientHeight];)");
  EXPECT_EQ(layouts(), layouts_before + 1) << xrdp_->logs();
  EXPECT_EQ(screen_size(), std::to_string(stage[0].get<int>()) + " " + std::to_string(stage[1].get<int>()));
  EXPECT_EQ(stage[0].get<int>() % 4, 0);
  // xrdp 0.9.21 over Xvnc resizes the VNC screen but sends no reactivation with the new size, so the session's
  // desktop (and the canvas) keep the size they opened with: not checked here.
  shoot("rdp-xrdp-resized");
}

// The clipboard both ways: a copy on the window's display reaches the server when the canvas gets the focus; a
// copy on the server reaches the window's display clipboard, and is not sent back to the server.
TEST_F(RdpXrdpWindow, TheClipboardGoesBothWays) {
  const json connection = save_connection(kRdpId, xrdp_->port(), "xrdp clipboard", 1024, 768);
  open_tab(connection);
  ASSERT_EQ(wait_status("Connected")["text"], "Connected") << xrdp_->logs();
  const std::string local = "DISPLAY=" + desktop->display() + " ";
  const auto local_text = [&] { return peers::run(local + "timeout 5 xclip -selection clipboard -o 2>/dev/null"); };
  const auto server_text = [&] { return xrdp_->x("timeout 5 xclip -selection clipboard -o 2>/dev/null"); };
  const auto focus_again = [&] {
    run(R"(
      const c = document.querySelector('.view:not([hidden]) .rdp-stage canvas');
      c.blur();
      await sleep(50);
      c.focus();
      await sleep(300);
      return null;)");
  };

  // A copy on the window's display (xclip in the foreground owns it) reaches the server at the next focus; this
  // also waits for the channel, which xrdp-chansrv joins a little after the session starts.
  std::ofstream(dir_.path() / "local.txt") << "from the window";
  peers::Process local_owner({"xclip", "-quiet", "-selection", "clipboard", "-i", (dir_.path() / "local.txt").string()},
                             {"DISPLAY=" + desktop->display()}, dir_.path() / "xclip-local.log");
  ASSERT_TRUE(eventually([&] { return local_text() == "from the window"; }));
  focus_again();
  EXPECT_TRUE(eventually([&] { return server_text() == "from the window"; })) << server_text() << xrdp_->logs();

  // A copy on the server reaches the window's display.
  std::ofstream(dir_.path() / "server.txt") << "from the server";
  peers::Process owner({"xclip", "-quiet", "-selection", "clipboard", "-i", (dir_.path() / "server.txt").string()},
                       {"DISPLAY=" + xrdp_->display()}, dir_.path() / "xclip-server.log");
  EXPECT_TRUE(eventually([&] { return local_text() == "from the server"; })) << local_text() << xrdp_->logs();

  // The canvas loses and gets the focus with the server's own text on the local clipboard: nothing goes back,
  // so the server's clipboard keeps its owner (a text sent to it would make xrdp-chansrv take it over).
  const auto alive = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  focus_again();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(alive(owner.pid())) << "the server's text was sent back";
  EXPECT_EQ(server_text(), "from the server");
  shoot("rdp-xrdp-clipboard");
}

}  // namespace
