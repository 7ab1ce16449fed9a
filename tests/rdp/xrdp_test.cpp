// RDP sessions through the commands against xrdp over Xvnc, on a private display: display-control resize,
// the clipboard both ways (read and set on the server's display with xclip, through xrdp-chansrv), typed
// text reaching an X client there, and the end of a session whose server is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/log/log.hpp"
#include "tests/rdp/harness.hpp"
#include "tests/rdp/xev.hpp"

namespace {

using namespace hal;
using namespace std::chrono_literals;
using hal::rdp::test::Channel;
using hal::rdp::test::eventually;

class RdpXrdpTest : public rdp::test::CommandsFixture {
 protected:
  static void SetUpTestSuite() {
    (void)log::install_subscriber("warn,halcyra::rdp=debug", false,
                                  [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
    dir_ = new hal::testing::TempDir("halcyra-xrdp");
  }
  static void TearDownTestSuite() { delete dir_; }
  // A server for each test: xrdp-chansrv serves one session and ends with it.
  void SetUp() override {
    xrdp_ = std::make_unique<rdp::test::Xrdp>(dir_->path() / std::to_string(++count_), 1024, 768);
    if (!xrdp_->error().empty()) GTEST_SKIP() << "xrdp cannot run here: " << xrdp_->error();
    CommandsFixture::SetUp();
  }

  // Opens a session on xrdp (first use pins its key) and waits for its first frame.
  Uuid open_session(const std::shared_ptr<Channel>& ch) {
    save(kId, "127.0.0.1", xrdp_->port());
    auto [good, reply] = open(kId, ch);
    EXPECT_TRUE(good) << reply << xrdp_->logs();
    if (!good) return {};
    const Uuid id = session_id(reply);
    EXPECT_TRUE(eventually([&] { return ch->has_frame(); })) << xrdp_->logs();
    return id;
  }
  void input(const Uuid& id, const std::string& inputs) {
    ok("rdp_input", R"({"sessionId":")" + id.to_string() + R"(","inputs":)" + inputs + "}");
  }
  void end(const Uuid& id, const std::shared_ptr<Channel>& ch) {
    close(id);
    ASSERT_TRUE(eventually([&] { return ch->closed(); }));
    EXPECT_EQ(ch->kinds().back(), "4[]");
  }
  // Asks for a size until the server's screen has `screen` ("W H"): xrdp drops a layout without a word when it
  // meets a VNC back end that is not connected yet or a resize still under way, which a slow machine shows, so
  // the size is asked for again (as the window's next resize would) up to four times.
  bool resize_until(const Uuid& id, int width, int height, const std::string& screen) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      ok("rdp_resize", R"({"sessionId":")" + id.to_string() + R"(","width":)" + std::to_string(width) +
                           R"(,"height":)" + std::to_string(height) + "}");
      if (eventually([&] { return screen_size() == screen; }, 8s)) return true;
    }
    return false;
  }
  // The size of the server's screen as the X server reports it ("W H").
  std::string screen_size() {
    std::string out = xrdp_->x("xdotool getdisplaygeometry");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static bool has_kind(const std::shared_ptr<Channel>& ch, const std::string& kind) {
    const auto kinds = ch->kinds();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }

  static inline const std::string kId = "6f1c2a10-0000-4000-8000-000000000021";
  static inline hal::testing::TempDir* dir_ = nullptr;
  static inline int count_ = 0;
  std::unique_ptr<rdp::test::Xrdp> xrdp_;
};

TEST_F(RdpXrdpTest, ResizeThroughDisplayControl) {
  auto ch = std::make_shared<Channel>();
  // xrdp drops a layout that comes before its back end is connected, so the first size is asked for once
  // frames flow; the display channel may still be opening then, and a size asked before its caps waits.
  const Uuid id = open_session(ch);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Frames can flow (xrdp's own drawing) before its VNC back end is up, so on a slow machine the first layout
  // can still meet a back end that is not there.
  EXPECT_TRUE(resize_until(id, 1100, 700, "1100 700")) << screen_size() << xrdp_->logs();

  // A later resize, and the session goes on drawing.
  EXPECT_TRUE(resize_until(id, 900, 600, "900 600")) << screen_size() << xrdp_->logs();
  const std::size_t before = ch->frames().size();
  (void)xrdp_->x("xsetroot -solid '#204060'");
  EXPECT_TRUE(eventually([&] {
    return ch->frames().size() > before && ch->frame_with({0x20, 0x40, 0x60, 255});
  })) << ch->sample();
  EXPECT_FALSE(ch->closed());
  end(id, ch);
}

TEST_F(RdpXrdpTest, ClipboardBothWays) {
  auto ch = std::make_shared<Channel>();
  const Uuid id = open_session(ch);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Text from the page becomes the server's clipboard (which also shows the channel is up: chansrv joins
  // the session a little after it starts).
  ok("rdp_clipboard", R"({"sessionId":")" + id.to_string() + R"(","text":"from the page: é ✓"})");
  EXPECT_TRUE(eventually([&] {
    return xrdp_->x("timeout 5 xclip -o -selection clipboard 2>/dev/null") == "from the page: é ✓";
  })) << xrdp_->x("timeout 5 xclip -o -selection clipboard");

  // Text copied on the server reaches the session as a clipboard event.
  const auto file = dir_->path() / "copied.txt";
  std::ofstream(file) << "copied on the server: grüße ✓";
  rdp::test::Process owner({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()},
                           {"DISPLAY=" + xrdp_->display()}, dir_->path() / "xclip.log");
  ASSERT_TRUE(eventually([&] { return has_kind(ch, "16copied on the server: grüße ✓"); }))
      << ::testing::PrintToString(ch->kinds());
  owner.stop();

  end(id, ch);
}

TEST_F(RdpXrdpTest, TypedTextReachesAProgram) {
  auto ch = std::make_shared<Channel>();
  const Uuid id = open_session(ch);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // xev's window under the pointer has the focus (no window manager: focus follows the pointer).
  const auto log = dir_->path() / "xev.log";
  rdp::test::Process xev({"xev", "-event", "keyboard", "-geometry", "400x300+0+0"}, {"DISPLAY=" + xrdp_->display()},
                         log);
  ASSERT_TRUE(eventually([&] { return xrdp_->x("xdotool search --name 'Event Tester'").size() > 1; }));
  input(id, R"([{"type":"mouseMove","x":100,"y":100}])");
  ASSERT_TRUE(
      eventually([&] { return xrdp_->x("xdotool getmouselocation").find("x:100 y:100") != std::string::npos; }));

  const auto xev_log = [&] { return rdp::test::run("cat " + log.string()); };
  // A key by scan code (0x1E: A), then text as Unicode input (xrdp maps it back to keys of its layout, so
  // only characters that layout has can arrive).
  input(id, R"([{"type":"key","scancode":30,"pressed":true},{"type":"key","scancode":30,"pressed":false}])");
  EXPECT_TRUE(eventually([&] { return xev_log().find("(keysym 0x61, a)") != std::string::npos; })) << xev_log();
  input(id, R"([{"type":"text","text":"Hi!"}])");
  EXPECT_TRUE(eventually([&] {
    const auto out = xev_log();
    const auto h = out.find("(keysym 0x48, H)"), i = out.find("(keysym 0x69, i)"), bang = out.find("exclam");
    return h != std::string::npos && i != std::string::npos && bang != std::string::npos && h < i && i < bang;
  })) << xev_log();
  // A tab and a line feed arrive as their keys, in order.
  const std::size_t seen = rdp::test::xev_events(log).size();
  input(id, R"([{"type":"text","text":"a\tb\nc"}])");
  const std::vector<std::string> typed{"key+ a", "key+ Tab", "key+ b", "key+ Return", "key+ c"};
  EXPECT_TRUE(eventually([&] { return rdp::test::events_since(rdp::test::xev_events(log), seen, {"key+"}) == typed; }))
      << ::testing::PrintToString(rdp::test::events_since(rdp::test::xev_events(log), seen, {"key"}));
  EXPECT_FALSE(ch->closed());
  end(id, ch);
}

// Sizes through display control: one asked for at once after the open (before the server's caps) waits for
// them; an odd width goes down to an even one, and a tiny size up to the smallest the server is asked for.
TEST_F(RdpXrdpTest, ResizeAdjustmentsAndTheFirstRequest) {
  save(kId, "127.0.0.1", xrdp_->port());
  auto ch = std::make_shared<Channel>();
  auto [good, reply] = open(kId, ch);
  ASSERT_TRUE(good) << reply << xrdp_->logs();
  const Uuid id = session_id(reply);
  // The first size goes out once the display channel's caps arrive; on a slow machine that channel can open
  // before xrdp's VNC back end is connected (xrdp's log then shows only the connection's own layout).
  EXPECT_TRUE(resize_until(id, 1001, 701, "1000 701")) << screen_size() << xrdp_->logs();
  // xrdp 0.9.21 over VNC resizes the X screen but keeps the RDP desktop at its size (no reactivation, so no
  // DesktopSize): a change of the whole screen comes as frames (one or several bands) that cover 1000x701 and
  // nothing outside it.
  const std::size_t before = ch->frames().size();
  (void)xrdp_->x("xsetroot -solid '#305070'");
  constexpr int kW = 1000, kH = 701;
  const auto rects = [&] {
    std::vector<std::array<int, 4>> out;
    const auto frames = ch->frames();
    for (std::size_t i = before; i < frames.size(); ++i) {
      const auto& f = frames[i];
      if (f.size() > 9 && f[0] == 1)
        out.push_back({f[1] | f[2] << 8, f[3] | f[4] << 8, f[5] | f[6] << 8, f[7] | f[8] << 8});
    }
    return out;
  };
  const auto covered = [&] {
    std::vector<bool> px(static_cast<std::size_t>(kW) * kH);
    for (const auto& [x, y, w, h] : rects()) {
      if (x + w > kW || y + h > kH) return false;
      for (int r = y; r < y + h; ++r) std::fill_n(px.begin() + static_cast<std::ptrdiff_t>(r) * kW + x, w, true);
    }
    return std::all_of(px.begin(), px.end(), [](bool b) { return b; });
  };
  EXPECT_TRUE(eventually(covered, 8s)) << [&] {
    std::string text;
    for (const auto& [x, y, w, h] : rects())
      text += std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h) + "; ";
    return text;
  }();

  EXPECT_TRUE(resize_until(id, 100, 100, "200 200")) << screen_size() << xrdp_->logs();
  EXPECT_FALSE(ch->closed());
  end(id, ch);
}

TEST_F(RdpXrdpTest, KilledServerEndsTheSessionOnce) {
  auto ch = std::make_shared<Channel>();
  const Uuid id = open_session(ch);
  ASSERT_FALSE(::testing::Test::HasFailure());

  xrdp_->kill();
  ASSERT_TRUE(eventually([&] { return ch->closed(); })) << ::testing::PrintToString(ch->kinds());
  EXPECT_TRUE(eventually([&] { return !sessions_->contains(id) && !sessions_->info(id); }));
  std::this_thread::sleep_for(200ms);
  const auto kinds = ch->kinds();
  EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](const std::string& k) { return k[0] == '4'; }), 1);
  EXPECT_EQ(kinds.back().find(R"(4[{"code":"rdp.connectionLost")"), 0U) << kinds.back();
  // Closing it now is harmless.
  EXPECT_EQ(close(id), "null");
}

}  // namespace
