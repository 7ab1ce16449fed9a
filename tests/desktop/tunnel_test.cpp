// End to end: a saved SSH connection with a local, a remote and a dynamic tunnel in the real window against a
// private sshd. The tunnel bar under the terminal shows each tunnel with its state, its connection count and
// its errors while the test sends data through them; the bar greys at the session's end and a reconnect shows a
// fresh list. Pictures of the bar in the light and the dark theme go to the build folder for a look by eye.

#include "terminal_fixture.hpp"

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include "tests/tunnel/net.hpp"

namespace {

using nlohmann::json;
namespace sshtest = hal::ssh::test;
namespace net = hal::tunnel::test;
using hal::testing::kEnter;

constexpr const char* kTunnelId = "00000000-0000-4000-8000-0000000000b1";

// A SOCKS5 CONNECT to 127.0.0.1:dest through the proxy; the socket and the reply's code (one byte).
std::pair<int, std::string> socks_connect(std::uint16_t proxy, std::uint16_t dest) {
  const int fd = net::connect_tcp("127.0.0.1", proxy);
  if (fd < 0) return {-1, ""};
  std::string request{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  request += static_cast<char>(dest >> 8);
  request += static_cast<char>(dest & 0xFF);
  if (!net::send_all(fd, request)) return {fd, ""};
  const std::string reply = net::recv_some(fd, 12);
  return {fd, reply.size() == 12 ? reply.substr(3, 1) : reply};
}

class TunnelBar : public hal::testing::TerminalWindow {
 protected:
  // Saves the connection with its tunnels and opens it in a tab; the tab's index once its session is open.
  int open_with_tunnels(const json& tunnels) {
    json connection = {
        {"id", kTunnelId},     {"folderId", nullptr}, {"name", "tunnels"},          {"protocol", "ssh"},
        {"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", sshtest::kUser}, {"tunnels", tunnels}};
    json saved = run("const connection = " + connection.dump() +
                     ";\nconst snap = await ipc.invoke('tree_save_connection', {connection, secret: " +
                     json(sshtest::kPassword).dump() +
                     ", forgetSecret: false});\nreturn snap.connections.find((c) => c.id === connection.id);");
    EXPECT_TRUE(saved.is_object()) << saved.dump();
    const int tab = open_tab(saved);
    EXPECT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
    wait_session(tab);
    return tab;
  }

  // The visible bar: hidden, stale, and per tunnel its state, kind letter, summary, count, error and tooltip.
  // `until` (a script expression over `items`) is waited for, at most 20 s.
  json bar(const std::string& until = "true") {
    return run(R"(
      const read = () => {
        const bar = document.querySelector('.view:not([hidden]) .tunnel-bar');
        if (!bar) return null;
        const text = (e, s) => (e.querySelector(s) || {}).textContent || null;
        const items = [...bar.querySelectorAll('.tunnel')].map((e) => ({
          state: e.dataset.state, kind: text(e, '.tunnel-kind'), summary: text(e, '.tunnel-summary'),
          count: text(e, '.tunnel-count'), error: text(e, '.tunnel-error'), tip: e.title,
          dot: getComputedStyle(e.querySelector('.tunnel-dot')).backgroundColor}));
        return {hidden: bar.hidden, stale: bar.classList.contains('stale'), title: text(bar, '.tunnel-title'),
                items, below: bar.nextElementSibling && bar.nextElementSibling.classList.contains('monitor-bar')};
      };
      for (let i = 0; i < 400; i++) {
        const b = read();
        if (b && (() => { const items = b.items; const stale = b.stale; return )" +
               until + R"(; })()) return b;
        await sleep(50);
      }
      return read();)");
  }

  // A picture of the bar with a strip of the terminal above it, cut from the window's screenshot (WebKit's
  // element screenshots come out black here), in the build folder.
  void picture(const std::string& name) {
    const json rect = run(R"(
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      await sleep(100);
      const r = document.querySelector('.view:not([hidden]) .tunnel-bar').getBoundingClientRect();
      const m = document.querySelector('.view:not([hidden]) .monitor-bar').getBoundingClientRect();
      return {x: Math.floor(r.left), y: Math.max(0, Math.floor(r.top) - 40), w: Math.ceil(r.width),
              h: Math.ceil(Math.max(r.bottom, m.bottom) - r.top) + 40};)");
    auto png = desktop->screenshot();
    ASSERT_TRUE(png.has_value()) << png.error();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* whole = gdk_pixbuf_loader_get_pixbuf(loader);
    const int width = gdk_pixbuf_get_width(whole);
    const int height = gdk_pixbuf_get_height(whole);
    const int x = std::clamp(rect["x"].get<int>(), 0, width - 1);
    const int y = std::clamp(rect["y"].get<int>(), 0, height - 1);
    const int w = std::clamp(rect["w"].get<int>(), 1, width - x);
    const int h = std::clamp(rect["h"].get<int>(), 1, height - y);
    GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(whole, x, y, w, h);
    const auto path = std::filesystem::current_path() / ("tunnel-bar-" + name + ".png");
    EXPECT_TRUE(gdk_pixbuf_save(part, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(part);
    g_object_unref(loader);
  }

  net::Server echo{"127.0.0.1", net::echo};
};

TEST_F(TunnelBar, ShowsEachTunnelsStateCountsAndErrorsAndAFreshListAfterAReconnect) {
  std::uint16_t held = 0;
  int holder = net::listen_tcp("127.0.0.1", held);
  ASSERT_GE(holder, 0);
  const std::uint16_t remote = sshtest::free_port("127.0.0.1");
  const std::uint16_t dynamic = sshtest::free_port("127.0.0.1");
  const std::uint16_t closed = sshtest::free_port("127.0.0.1");
  const std::string e = std::to_string(echo.port());
  const int tab = open_with_tunnels(
      json::array({{{"kind", "local"}, {"listenPort", held}, {"destHost", "127.0.0.1"}, {"destPort", echo.port()}},
                   {{"kind", "remote"}, {"listenPort", remote}, {"destHost", "127.0.0.1"}, {"destPort", echo.port()}},
                   {{"kind", "dynamic"}, {"listenPort", dynamic}, {"destHost", ""}, {"destPort", 0}}}));

  json b = bar("items.length === 3 && items.every((t) => t.state !== 'starting')");
  ASSERT_TRUE(b.is_object()) << b.dump();
  EXPECT_EQ(b["hidden"], false);
  EXPECT_EQ(b["stale"], false);
  EXPECT_EQ(b["title"], "Tunnels");
  EXPECT_EQ(b["below"], true) << "the monitor bar follows the tunnel bar";
  // The bar keeps the height of its content however tall the terminal's grid is.
  EXPECT_EQ(run(R"(const bar = document.querySelector('.view:not([hidden]) .tunnel-bar');
                   return bar.scrollHeight <= bar.clientHeight + 1;)"),
            true);
  const std::string bind_failed = "Tunnel: port " + std::to_string(held) + " is already in use (or can't be opened)";
  const json& items = b["items"];
  ASSERT_EQ(items.size(), 3u) << b.dump();
  EXPECT_EQ(items[0]["state"], "failed");
  EXPECT_EQ(items[0]["kind"], "L");
  EXPECT_EQ(items[0]["summary"], std::to_string(held) + " → 127.0.0.1:" + e);
  EXPECT_EQ(items[0]["error"], bind_failed);
  // The tooltip: what the tunnel does, its state, and every part of the error (the system's text too).
  const std::string tip0 = items[0]["tip"].get<std::string>();
  const std::string tip_head = "Local: 127.0.0.1:" + std::to_string(held) + " → 127.0.0.1:" + e +
                               ", through the server\nfailed\n" + bind_failed + ": ";
  EXPECT_TRUE(tip0.starts_with(tip_head) && tip0.size() > tip_head.size() + 3) << tip0;
  EXPECT_EQ(items[1]["state"], "active");
  EXPECT_EQ(items[1]["kind"], "R");
  EXPECT_EQ(items[1]["summary"], ":" + std::to_string(remote) + " → 127.0.0.1:" + e);
  EXPECT_EQ(items[1]["tip"],
            "Remote: server:" + std::to_string(remote) + " → 127.0.0.1:" + e + ", on this computer\nactive");
  EXPECT_EQ(items[2]["state"], "active");
  EXPECT_EQ(items[2]["kind"], "D");
  EXPECT_EQ(items[2]["summary"], "SOCKS5 :" + std::to_string(dynamic));
  EXPECT_EQ(items[2]["tip"], "SOCKS5 proxy on 127.0.0.1:" + std::to_string(dynamic) + "\nactive");
  for (const auto& item : items) EXPECT_TRUE(item["count"].is_null()) << item.dump();
  // The dots differ: danger for the failed tunnel, the active colour for the others.
  EXPECT_NE(items[0]["dot"], items[1]["dot"]);
  EXPECT_EQ(items[1]["dot"], items[2]["dot"]);
  picture("light");

  // Data through the remote tunnel: a client on the server's side reaches the echo server here.
  {
    const int c = net::connect_tcp("127.0.0.1", remote);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(net::send_all(c, "through the server"));
    EXPECT_EQ(net::recv_some(c, 18), "through the server");
    ::close(c);
  }
  // A client holds a connection through the dynamic tunnel: "×1", and the count goes once it closes.
  {
    auto [c, reply] = socks_connect(dynamic, echo.port());
    ASSERT_GE(c, 0);
    EXPECT_EQ(reply, std::string(1, 0));
    ASSERT_TRUE(net::send_all(c, "through SOCKS"));
    EXPECT_EQ(net::recv_some(c, 13), "through SOCKS");
    b = bar("items[2].count === '×1'");
    EXPECT_EQ(b["items"][2]["count"], "×1") << b.dump();
    EXPECT_EQ(b["items"][2]["tip"], "SOCKS5 proxy on 127.0.0.1:" + std::to_string(dynamic) + "\nactive\n1 connection");
    picture("light-count");
    ::close(c);
    b = bar("items[2].count === null && items[1].count === null");
    EXPECT_TRUE(b["items"][2]["count"].is_null()) << b.dump();
  }
  // A SOCKS5 connect to a closed port: reply 04, the warn dot, the error in the tooltip only.
  {
    auto [c, reply] = socks_connect(dynamic, closed);
    EXPECT_EQ(reply, std::string(1, 4));
    if (c >= 0) ::close(c);
    b = bar("items[2].state === 'warn' && items[2].count === null");
    EXPECT_EQ(b["items"][2]["state"], "warn") << b.dump();
    EXPECT_TRUE(b["items"][2]["error"].is_null()) << b.dump();
    EXPECT_EQ(b["items"][2]["tip"].get<std::string>().find(
                  "SOCKS5 proxy on 127.0.0.1:" + std::to_string(dynamic) +
                  "\nactive\nLast connection error: Tunnel: couldn't connect to 127.0.0.1:" + std::to_string(closed)),
              0u)
        << b.dump();
    EXPECT_NE(b["items"][2]["dot"], b["items"][1]["dot"]);
    EXPECT_NE(b["items"][2]["dot"], b["items"][0]["dot"]);
    picture("light-warn");
  }

  // The session ends: the bar stays with its last list, greyed; the ports close.
  type(std::string("exit") + kEnter);
  ASSERT_NE(wait_for(tab, "Press Enter to reconnect.").find("Press Enter to reconnect."), std::string::npos);
  b = bar("stale");
  EXPECT_EQ(b["stale"], true) << b.dump();
  EXPECT_EQ(b["items"].size(), 3u) << b.dump();
  EXPECT_EQ(run("return getComputedStyle(document.querySelector('.view:not([hidden]) .tunnel-bar')).opacity;"), "0.45");
  picture("light-ended");
  EXPECT_LT(net::connect_tcp("127.0.0.1", dynamic), 0);

  // The port is free now: Enter reconnects, and the new session's list has every tunnel active, no old error.
  ::close(holder);
  holder = -1;
  type(kEnter);
  wait_session(tab);
  b = bar("!stale && items.length === 3 && items.every((t) => t.state === 'active')");
  EXPECT_EQ(b["stale"], false) << b.dump();
  for (const auto& item : b["items"]) {
    EXPECT_EQ(item["state"], "active") << b.dump();
    EXPECT_TRUE(item["error"].is_null()) << b.dump();
  }
  // Data through the local tunnel.
  const int c = net::connect_tcp("127.0.0.1", held);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(net::send_all(c, "through the local tunnel"));
  EXPECT_EQ(net::recv_some(c, 24), "through the local tunnel");
  ::close(c);
}

// The same bar in the dark theme: a failed, a warned and an active tunnel, for a look by eye, and the texts
// keep their colours apart from the bar's background.
class DarkTunnelBar : public TunnelBar {
 protected:
  void before_open() override {
    const auto dir = desktop->config_home() / "gtk-3.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  }
};

TEST_F(DarkTunnelBar, ShowsTheStatesInTheDarkTheme) {
  std::uint16_t held = 0;
  const int holder = net::listen_tcp("127.0.0.1", held);
  ASSERT_GE(holder, 0);
  const std::uint16_t dynamic = sshtest::free_port("127.0.0.1");
  const std::uint16_t remote = sshtest::free_port("127.0.0.1");
  open_with_tunnels(
      json::array({{{"kind", "local"}, {"listenPort", held}, {"destHost", "::1"}, {"destPort", echo.port()}},
                   {{"kind", "remote"}, {"listenPort", remote}, {"destHost", "127.0.0.1"}, {"destPort", echo.port()}},
                   {{"kind", "dynamic"}, {"listenPort", dynamic}, {"destHost", ""}, {"destPort", 0}}}));
  EXPECT_EQ(run("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  json b = bar("items.length === 3 && items.every((t) => t.state !== 'starting')");
  ASSERT_EQ(b["items"].size(), 3u) << b.dump();
  EXPECT_EQ(b["items"][0]["summary"], std::to_string(held) + " → [::1]:" + std::to_string(echo.port()));
  // A connection held open, then one to a closed port (a later success would empty the error).
  auto [held_c, ok] = socks_connect(dynamic, echo.port());
  EXPECT_EQ(ok, std::string(1, 0));
  auto [c, reply] = socks_connect(dynamic, sshtest::free_port("127.0.0.1"));
  EXPECT_EQ(reply, std::string(1, 4));
  if (c >= 0) ::close(c);
  b = bar("items[2].state === 'warn' && items[2].count === '×1'");
  EXPECT_EQ(b["items"][2]["state"], "warn") << b.dump();
  json colours = run(R"(
    const bar = document.querySelector('.view:not([hidden]) .tunnel-bar');
    const c = (s) => getComputedStyle(bar.querySelector(s)).color;
    return {bar: getComputedStyle(bar).backgroundColor, error: c('.tunnel-error'), summary: c('.tunnel-summary')};)");
  EXPECT_EQ(colours["bar"], "rgb(28, 28, 28)") << colours.dump();
  EXPECT_NE(colours["error"], colours["summary"]) << colours.dump();
  picture("dark");
  if (held_c >= 0) ::close(held_c);
  ::close(holder);
}

}  // namespace
