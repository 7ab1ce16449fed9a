// rdp_input against freerdp-shadow-cli: what the X server behind it receives, read from an xev window over
// the whole screen (buttons, the wheel, keys by scan code, and releaseAll of what is held).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "tests/rdp/harness.hpp"
#include "tests/rdp/xev.hpp"

namespace {

using namespace hal;
using namespace std::chrono_literals;
using hal::rdp::test::Channel;
using hal::rdp::test::eventually;

const std::string kInputId = "6f1c2a10-0000-4000-8000-000000000071";

// What the log said while these tests ran.
std::mutex g_log_mu;
// Grows for the whole suite and is never cleared, so a search covers every line since the
// subscriber was installed. Touch it only under g_log_mu.
std::string g_log;
void capture(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::lock_guard lock(g_log_mu);
  g_log += line;
}
// Returns a copy made under the lock, so a caller can search it while other threads keep logging.
std::string logged() {
  std::lock_guard lock(g_log_mu);
  return g_log;
}

// The desktop and xev are started once for the suite; the data folder, runtime and sessions come
// from the base fixture, new for each test.
class RdpInputTest : public rdp::test::CommandsFixture {
 protected:
  static void SetUpTestSuite() {
    // A suite that ran earlier in this process may have left its own subscriber; it goes first so
    // that the lines reach capture.
    log::uninstall_subscriber();
    (void)log::install_subscriber("warn,halcyra::rdp=debug", false, &capture);
    desk_ = new rdp::test::ShadowDesk("halcyra-rdp-input", 1280, 800);
    // The window has the screen's size and sits at its origin, so xev's window coordinates equal
    // desktop coordinates and clicks land on it wherever they fall.
    xev_ = new rdp::test::Process({"xev", "-geometry", "1280x800+0+0", "-event", "mouse", "-event", "keyboard"},
                                  {"DISPLAY=" + desk_->display.name()}, desk_->dir.path() / "xev.log");
    eventually([&] { return !desk_->display.x("xdotool search --name 'Event Tester'").empty(); });
  }
  // xev goes first: it is a client of the desk's display and logs into the desk's folder.
  static void TearDownTestSuite() {
    delete xev_;
    delete desk_;
  }
  static std::vector<std::string> events() { return rdp::test::xev_events(desk_->dir.path() / "xev.log"); }

  static inline rdp::test::ShadowDesk* desk_ = nullptr;
  static inline rdp::test::Process* xev_ = nullptr;
};

TEST_F(RdpInputTest, ButtonsWheelKeysAndReleaseAll) {
  save(kInputId, "127.0.0.1", desk_->shadow.port());
  auto ch = std::make_shared<Channel>();
  auto [good, reply] = open(kInputId, ch);
  ASSERT_TRUE(good) << reply;
  const Uuid id = session_id(reply);
  ASSERT_TRUE(eventually([&] { return ch->has_frame(); }));
  const auto input = [&](const std::string& inputs) {
    ok("rdp_input", R"({"sessionId":")" + id.to_string() + R"(","inputs":)" + inputs + "}");
  };
  input(R"([{"type":"mouseMove","x":500,"y":200}])");
  // Proves the whole path from command to X server before any case runs, and leaves the pointer
  // inside xev's window. Only the last motion counts, as others may precede it.
  ASSERT_TRUE(eventually([&] {
    const auto m = rdp::test::events_since(events(), 0, {"motion"});
    return !m.empty() && m.back() == "motion 500,200";
  })) << ::testing::PrintToString(events());

  struct Case {
    std::string name, inputs;
    std::vector<std::string> expected;
  };
  const auto press = [](int b, bool down) {
    return R"({"type":"mouseButton","button":)" + std::to_string(b) + R"(,"pressed":)" + (down ? "true" : "false") +
           "}";
  };
  // An extended key carries its 0xE0 prefix in the high byte: 0xE048 goes out as decimal 57416 and
  // arrives as Up.
  const auto key = [](int code, bool down) {
    return R"({"type":"key","scancode":)" + std::to_string(code) + R"(,"pressed":)" + (down ? "true" : "false") + "}";
  };
  // X numbers buttons from 1, so button 0 arrives as 1. It has no wheel events: 120 units up
  // become a press and release of button 4, and -120 of button 5. Each case must end with nothing
  // held, since the next one uses the same session.
  const std::vector<Case> cases{
      {"left, middle and right",
       "[" + press(0, true) + "," + press(0, false) + "," + press(1, true) + "," + press(1, false) + "," +
           press(2, true) + "," + press(2, false) + "]",
       {"press 1", "release 1", "press 2", "release 2", "press 3", "release 3"}},
      {"wheel up and down",
       R"([{"type":"wheel","vertical":true,"units":120},{"type":"wheel","vertical":true,"units":-120}])",
       {"press 4", "release 4", "press 5", "release 5"}},
      {"keys by scan code, one extended",
       "[" + key(0x1E, true) + "," + key(0x1E, false) + "," + key(0xE048, true) + "," + key(0xE048, false) + "]",
       {"key+ a", "key- a", "key+ Up", "key- Up"}},
      {"releaseAll: the held keys, then the held buttons",
       "[" + key(0x1D, true) + "," + press(0, true) + R"(,{"type":"releaseAll"}])",
       {"key+ Control_L", "press 1", "key- Control_L", "release 1"}},
  };
  for (const auto& c : cases) {
    // Taken before the input is sent, so that events_since skips what earlier cases produced.
    const std::size_t seen = events().size();
    input(c.inputs);
    EXPECT_TRUE(eventually(
        [&] {
          return rdp::test::events_since(events(), seen, {"press", "release", "key"}).size() >= c.expected.size();
        },
        10s))
        << c.name;
    std::this_thread::sleep_for(100ms);  // nothing more arrives (late events would only be missed, never invented)
    EXPECT_EQ(rdp::test::events_since(events(), seen, {"press", "release", "key"}), c.expected) << c.name;
  }

  // Shadow has no display control: a resize is dropped without a warning, and the desktop stays.
  ok("rdp_resize", R"({"sessionId":")" + id.to_string() + R"(","width":1000,"height":700})");
  input(R"([{"type":"mouseMove","x":20,"y":30}])");
  // The trailing space keeps y:30 from matching y:300.
  EXPECT_TRUE(eventually([&] { return desk_->display.x("xdotool getmouselocation").starts_with("x:20 y:30 "); }));
  EXPECT_EQ(logged().find("RDP resize not sent"), std::string::npos) << logged();
  EXPECT_EQ(desk_->display.x("xdotool getdisplaygeometry"), "1280 800\n");
  const auto kinds = ch->kinds();
  // The one size message belongs to the open; a second would mean that the resize had changed the
  // desktop.
  EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](const std::string& k) { return k.starts_with("size "); }), 1);

  EXPECT_FALSE(ch->closed());
  close(id);
  ASSERT_TRUE(eventually([&] { return ch->closed(); }));
}

}  // namespace
