// The agent's RDP tools on real sessions: freerdp-shadow-cli sharing a 1920x1080 Xvfb display, and (for typed
// text, which shadow does not take) xrdp in front of x11vnc on another display; on each display an xev window
// over the whole screen records the pointer and key events the X server receives.
#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "core/agent/rdp_tools.hpp"
#include "core/copilot/app.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/rdp/peers.hpp"
#include "tests/rdp/xev.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_channel.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace hal;
using namespace std::chrono_literals;
using hal::rdp::test::events_since;
using hal::rdp::test::xev_events;
using hal::testing::eventually;

// Opens RDP sessions through the app's commands, runs the agent tools on them, and checks both the
// tools' answers and the events xev logged. Commands and tools meet in one session registry:
// rdp_open puts a session there and the tools look it up there. The shadow desktop and its event
// log last for the whole suite, while the data directory, runtime and dispatcher are new for each
// test, so checks on the shared log first count the events already in it and compare only later
// ones. Input reaches the X server asynchronously, hence the polling with eventually.
struct Png {
  std::uint32_t width = 0, height = 0;
};
// Reads only the PNG header, which is enough for the size. Bad base64 or a bad header gives 0x0,
// which then fails the caller's size checks instead of throwing.
Png decode_base64_png(const std::string& base64) {
  // Base64 decodes to about three quarters of its length, so a buffer as long as the text always
  // has room.
  std::vector<std::uint8_t> bytes(base64.size());
  std::size_t len = 0;
  // With no end pointer passed, sodium also refuses trailing characters after the base64, so the
  // whole string has to be valid.
  if (sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), len)) return {};
  Png p{image.width, image.height};
  // The pixels are never read with png_image_finish_read, so the reader's state has to be released
  // by hand.
  png_image_free(&image);
  return p;
}

// xrdp without a login screen, handing its sessions to x11vnc on the display (TLS with a certificate of its
// own).
class Xrdp {
 public:
  // The directory must exist already, since neither openssl nor ofstream creates it; the Desk made
  // with the same name does that.
  Xrdp(const std::filesystem::path& dir, const rdp::test::Display& display) : dir_(dir), port_(rdp::test::free_port()) {
    const std::uint16_t vnc = rdp::test::free_port();
    (void)rdp::test::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                         (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null");
    // x11vnc serves the display on the loopback port that the [vnc1] section below repeats;
    // -forever keeps it running after a client leaves.
    vnc_ = rdp::test::Process({"x11vnc", "-display", display.name(), "-rfbport", std::to_string(vnc), "-localhost",
                               "-nopw", "-forever", "-shared", "-quiet"},
                              {}, dir / "x11vnc.log");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before xrdp reads it. The autorun entry names the [vnc1] section, which is what skips the
    // login screen.
    std::ofstream(dir / "xrdp.ini") << "[Globals]\n"
                                    << "ini_version=1\nfork=true\n"
                                    << "port=tcp://127.0.0.1:" << port_ << "\n"
                                    << "security_layer=tls\ncrypt_level=none\n"
                                    << "certificate=" << (dir / "cert.pem").string() << "\n"
                                    << "key_file=" << (dir / "key.pem").string() << "\n"
                                    << "ssl_protocols=TLSv1.2, TLSv1.3\n"
                                    << "autorun=vnc1\nallow_channels=true\nmax_bpp=32\n"
                                    << "[Logging]\n"
                                    << "LogFile=" << (dir / "xrdp.log").string() << "\n"
                                    << "LogLevel=INFO\nEnableSyslog=false\n"
                                    << "[vnc1]\n"
                                    << "name=vnc1\nlib=libvnc.so\nip=127.0.0.1\n"
                                    << "port=" << vnc << "\n"
                                    << "username=na\npassword=na\n";
    // xrdp connects on to x11vnc as soon as a client comes, so the VNC port is awaited first. A
    // timeout here is not reported; it shows up later as a failed open, with logs() to explain it.
    eventually([&] { return rdp::test::listening(vnc); });
    xrdp_ = rdp::test::Process({"xrdp", "-n", "-c", (dir / "xrdp.ini").string()}, {}, dir / "xrdp.out");
    eventually([&] { return rdp::test::listening(port_); });
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // What the servers wrote, for a failure's message.
  [[nodiscard]] std::string logs() const {
    return rdp::test::run("tail -n 30 " + (dir_ / "xrdp.log").string() + " " + (dir_ / "xrdp.out").string() + " " +
                          (dir_ / "x11vnc.log").string());
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_;
  // Destroyed in reverse order: xrdp_ goes before the x11vnc it connects to.
  rdp::test::Process vnc_, xrdp_;
};

// One desktop and its xev window per test suite.
struct Desk {
  Desk(const std::string& name, int width, int height) {
    // The servers write their logs and settings into this subdirectory.
    std::filesystem::create_directories(dir.path() / name);
    display = std::make_unique<rdp::test::Display>(dir.path(), width, height, "#204060");
    // At +0+0 and full size, the window's coordinates equal the desktop's, so a logged "motion
    // 200,100" is desktop pixel (200, 100).
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "+0+0";
    xev = std::make_unique<rdp::test::Process>(
        std::vector<std::string>{"xev", "-geometry", geometry, "-event", "mouse", "-event", "keyboard"},
        std::vector<std::string>{"DISPLAY=" + display->name()}, dir.path() / "xev.log");
    // The window is up once the display has a window of that size besides the root.
    eventually([&] { return !display->x("xdotool search --name 'Event Tester'").empty(); });
  }
  // Declared first so that it is destroyed last, after the xev and the display that use it; xev in
  // turn goes before its display.
  hal::testing::TempDir dir{"halcyra-rdp-agent"};
  std::unique_ptr<rdp::test::Display> display;
  std::unique_ptr<rdp::test::Process> xev;
};

class RdpAgentTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The desk comes first because the shadow server shares its display; the teardown deletes them
    // in the opposite order.
    desk_ = new Desk("shadow", 1920, 1080);
    shadow_ = new rdp::test::Shadow(desk_->dir.path() / "shadow", *desk_->display);
  }
  static void TearDownTestSuite() {
    delete shadow_;
    delete desk_;
  }

  void SetUp() override {
    // The final 1 replaces an address that is already set, so the process does not find the
    // session bus of the desktop it runs on.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto loaded = app::load_data_state(data_.path(), vault::KdfParams{64, 1, 1});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // state_.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    state_ = std::move(*loaded);
    // One registry for the commands and the tools: without sharing it, a tool could not find the
    // session that rdp_open made.
    copilot_.sessions = std::make_shared<session::Registry>();
    app::register_store_commands(d_, *state_);
    app::register_ssh_commands(d_, runtime_, *state_, copilot_.sessions);  // session_close
    app::register_rdp_commands(d_, runtime_, *state_, copilot_.sessions,
                               app::RdpSetup{.config_dir = data_.path() / "freerdp", .connect = rdp::rdp_connect});
    copilot_.store = &state_->store;
    copilot_.runtime = &runtime_;
    ctx_.app = &copilot_;
    ctx_.waits.settle_rdp = 300ms;
  }
  // Members are destroyed in reverse order, so runtime_ would outlive the state, dispatcher and
  // context its work may still refer to. Joining here ends that work while they all exist.
  void TearDown() override { runtime_.join(); }

  // Dispatches a command as the page would and returns whether it succeeded, with its reply. The
  // resolver knows just channel number 1, matching the "__CHANNEL__:1" that open() sends.
  std::pair<bool, std::string> call(std::string name, std::string payload, session::ChannelPtr channel = nullptr) {
    auto r = std::make_shared<app::Capture>();
    d_.dispatch(app::Request{std::move(name), json::Value::parse(payload), r,
                             [channel](std::uint64_t n) -> session::ChannelPtr { return n == 1 ? channel : nullptr; }});
    return r->get();
  }
  // Saves and opens a desktop (the shadow server's unless told); its session id.
  Uuid open(std::uint16_t port = 0) {
    if (port == 0) port = shadow_->port();
    const std::string id = "6f1c2a10-0000-4000-8000-0000000000a1";
    auto saved = call("tree_save_connection", R"({"connection":{"id":")" + id +
                                                  R"(","name":"desk","protocol":"rdp","host":"127.0.0.1","port":)" +
                                                  std::to_string(port) + R"(,"username":")" + rdp::test::kUser +
                                                  R"("},"forgetSecret":false})");
    EXPECT_TRUE(saved.first) << saved.second;
    auto [good, reply] = call("rdp_open",
                              R"({"connectionId":")" + id + R"(","secret":")" + rdp::test::kPassword +
                                  R"(","remember":false,"onEvent":"__CHANNEL__:1"})",
                              channel_);
    EXPECT_TRUE(good) << reply;
    // A random id is not in the registry, so the caller's check for the session fails instead of
    // parsing an error text as an id.
    if (!good) return Uuid::random();
    // The reply is a JSON string, so the first and last characters cut off here are its quotes.
    return *Uuid::parse(reply.substr(1, reply.size() - 2));
  }
  // Runs the tool's coroutine on the runtime's threads and blocks the test thread until it is
  // done; it must therefore not be called from a runtime thread.
  agent::ToolResult tool(const std::string& name, const std::string& args) {
    return boost::asio::co_spawn(runtime_.executor(),
                                 agent::run_rdp_tool(ctx_, name, json::Value::parse(args), std::nullopt),
                                 boost::asio::use_future)
        .get();
  }
  agent::ToolResult screen(const Uuid& id) {
    return boost::asio::co_spawn(runtime_.executor(), agent::rdp_read_screen(ctx_, id), boost::asio::use_future).get();
  }
  // The default argument is evaluated at each call, so it sees the desk that SetUpTestSuite made
  // and not the initial null.
  static std::vector<std::string> events(const Desk& desk = *desk_) { return xev_events(desk.dir.path() / "xev.log"); }
  // Whether the answer is the three items of an action: the text, the note and a PNG of that size.
  static void expect_action_answer(const agent::ToolResult& r, std::uint32_t width = 960, std::uint32_t height = 540) {
    // A fatal assertion leaves only this helper, not the test that called it; it keeps the
    // indexing below from running on an error or a short answer.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->size(), 3U);
    EXPECT_EQ(std::get<copilot::TextContent>((*r)[0]).text, "Done. Current screen:");
    EXPECT_EQ(std::get<copilot::TextContent>((*r)[1]).text,
              "Screenshot " + std::to_string(width) + "x" + std::to_string(height) +
                  " px. Use these pixel coordinates with the rdp_* tools.");
    const auto png = decode_base64_png(std::get<copilot::ImageContent>((*r)[2]).data);
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, height);
  }

  static inline Desk* desk_ = nullptr;
  static inline rdp::test::Shadow* shadow_ = nullptr;
  hal::testing::TempDir data_{"halcyra-rdp-agent-data"};
  rt::Runtime runtime_{2, 2};
  app::Dispatcher d_{runtime_};
  std::unique_ptr<app::DataState> state_;
  copilot::CopilotApp copilot_;
  agent::AgentContext ctx_;
  std::shared_ptr<hal::testing::RecordingChannel> channel_ = std::make_shared<hal::testing::RecordingChannel>();
};

TEST_F(RdpAgentTools, ScreenPointerAndKeysReachTheDesktop) {
  const Uuid id = open();
  ASSERT_TRUE(copilot_.sessions->contains(id));

  // The screenshot: half the desktop's size, its scale and size kept for the mapping.
  auto shot = screen(id);
  ASSERT_TRUE(shot.has_value()) << shot.error().display();
  ASSERT_EQ(shot->size(), 2U);
  EXPECT_EQ(std::get<copilot::TextContent>((*shot)[0]).text,
            "Screenshot 960x540 px. Use these pixel coordinates with the rdp_* tools.");
  const auto png = decode_base64_png(std::get<copilot::ImageContent>((*shot)[1]).data);
  EXPECT_EQ(png.width, 960U);
  EXPECT_EQ(png.height, 540U);
  const auto info = copilot_.sessions->info(id);
  // One half is exact in binary floating point, so plain equality holds.
  EXPECT_EQ(info->scale, 0.5f);
  EXPECT_EQ(info->screenshot_width, 960U);
  EXPECT_EQ(info->screenshot_height, 540U);

  // A move in screenshot pixels lands on the doubled desktop pixel.
  std::size_t seen = events().size();
  // No session_id is given, so the tool has to settle on the one open session. With scale 0.5,
  // (100, 50) becomes (100 / 0.5, 50 / 0.5) = (200, 100).
  auto moved = tool("rdp_move", R"({"x":100,"y":50})");
  expect_action_answer(moved);
  // The space after the 100 matters: without it "y:1000" would match too.
  EXPECT_TRUE(eventually([&] { return desk_->display->x("xdotool getmouselocation").starts_with("x:200 y:100 "); }))
      << desk_->display->x("xdotool getmouselocation");
  EXPECT_TRUE(eventually([&] {
    // Only the last motion counts, since the pointer may report others on its way.
    auto m = events_since(events(), seen, {"motion"});
    return !m.empty() && m.back() == "motion 200,100";
  }));

  // A right double click: two press-release pairs of button 3 at the mapped point.
  seen = events().size();
  expect_action_answer(tool("rdp_click", R"({"x":300,"y":200,"button":"right","double":true})"));
  const std::vector<std::string> clicks{"press 3", "release 3", "press 3", "release 3"};
  EXPECT_TRUE(eventually([&] {
    return events_since(events(), seen, {"press", "release"}) == clicks;
  })) << ::testing::PrintToString(events_since(events(), seen, {"press", "release"}));
  // No polling is needed: the clicks have already been logged, so the pointer is there. (300, 200)
  // at scale 0.5 is (600, 400).
  EXPECT_TRUE(desk_->display->x("xdotool getmouselocation").starts_with("x:600 y:400 "));

  // The wheel: up is button 4, down button 5.
  for (const auto& [amount, button] : std::vector<std::pair<int, std::string>>{{3, "4"}, {-3, "5"}}) {
    seen = events().size();
    expect_action_answer(tool("rdp_scroll", R"({"x":300,"y":200,"amount":)" + std::to_string(amount) + "}"));
    EXPECT_TRUE(eventually([&] {
      auto b = events_since(events(), seen, {"press", "release"});
      // The number of wheel clicks is left open; what counts is that all use the expected button.
      // The check for an empty list is needed because all_of is true on one.
      return !b.empty() &&
             std::all_of(b.begin(), b.end(), [&](const std::string& e) { return e.ends_with(" " + button); });
    })) << amount
        << ": " << ::testing::PrintToString(events_since(events(), seen, {"press", "release"}));
  }

  // A shortcut: presses in order, releases in reverse.
  seen = events().size();
  // The odd spacing and capitals are deliberate input: names must be trimmed and matched without
  // regard to case.
  expect_action_answer(tool("rdp_keys", R"({"keys":" Ctrl + SHIFT + esc "})"));
  const std::vector<std::string> keys{"key+ Control_L", "key+ Shift_L", "key+ Escape",
                                      "key- Escape",    "key- Shift_L", "key- Control_L"};
  EXPECT_TRUE(eventually([&] { return events_since(events(), seen, {"key"}) == keys; }))
      << ::testing::PrintToString(events_since(events(), seen, {"key"}));

  // Once the session has ended and left the registry, the tools find no session.
  EXPECT_TRUE(call("session_close", R"({"sessionId":")" + id.to_string() + R"("})").first);
  // The session may leave the registry only after session_close has answered, so the next call
  // would race without this wait.
  ASSERT_TRUE(eventually([&] { return !copilot_.sessions->info(id).has_value(); }));
  // The coordinates are missing as well, so the error expected below also shows that the missing
  // session is what gets reported.
  auto gone = tool("rdp_move", R"({"session_id":")" + id.to_string() + R"("})");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().as_user()->code(), "agent.noSession");
}

// Typed text arrives in order, the line feed as Enter (xrdp takes Unicode input; shadow does not).
TEST_F(RdpAgentTools, TypedTextArrivesInOrder) {
  // Local to the test, and destroyed after the server declared below it, which uses its display
  // and directory.
  Desk desk("xrdp", 1280, 800);  // the size the open asks for
  Xrdp server(desk.dir.path() / "xrdp", *desk.display);
  const Uuid id = open(server.port());
  ASSERT_TRUE(copilot_.sessions->contains(id)) << server.logs();
  // In the raw string, \n is JSON's escape, which the parser turns into a line feed. This desktop
  // is not scaled down, so the screenshot has its full 1280x800 pixels.
  expect_action_answer(tool("rdp_type", R"({"text":"ab\nc"})"), 1280, 800);
  const std::vector<std::string> typed{"key+ a", "key+ b", "key+ Return", "key+ c"};
  // The log belongs to this test's own desk, so counting starts at 0. Only presses are compared,
  // which leaves open where the releases fall between them.
  EXPECT_TRUE(eventually([&] { return events_since(events(desk), 0, {"key+"}) == typed; }))
      << ::testing::PrintToString(events_since(events(desk), 0, {"key"}));
  EXPECT_TRUE(call("session_close", R"({"sessionId":")" + id.to_string() + R"("})").first);
  // The server and desk go away at the end of this body, before TearDown joins the runtime, so the
  // session has to be gone by then.
  ASSERT_TRUE(eventually([&] { return !copilot_.sessions->info(id).has_value(); }));
}

}  // namespace
