// The RDP tools without a server: the key names, the input records of each tool, the mapping of screenshot
// points to the desktop, and whole calls against a stand-in session task that records its command queue and
// answers screenshots (or does not).
#include "core/agent/rdp_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "core/agent/rdp_keys.hpp"
#include "core/copilot/app.hpp"
#include "core/rdp/command.hpp"
#include "tests/support/error_code.hpp"

namespace {
using hal::testing::code_of;

using namespace hal;
using namespace std::chrono_literals;
using copilot::DesktopPoint;
using json::Value;

// One line per record, so that a table can say what a list must hold.
std::string describe(const std::vector<model::RdpInput>& inputs) {
  std::string out;
  char buf[64];
  for (const auto& input : inputs) {
    if (!out.empty()) out += "; ";
    if (const auto* m = std::get_if<model::RdpMouseMove>(&input)) {
      std::snprintf(buf, sizeof buf, "move %u,%u", unsigned{m->x}, unsigned{m->y});
    } else if (const auto* b = std::get_if<model::RdpMouseButton>(&input)) {
      std::snprintf(buf, sizeof buf, "button %u %s", unsigned{b->button}, b->pressed ? "down" : "up");
    } else if (const auto* w = std::get_if<model::RdpWheel>(&input)) {
      std::snprintf(buf, sizeof buf, "wheel %s %d", w->vertical ? "v" : "h", int{w->units});
    } else if (const auto* k = std::get_if<model::RdpKey>(&input)) {
      std::snprintf(buf, sizeof buf, "key %X %s", unsigned{k->scancode}, k->pressed ? "down" : "up");
    } else if (const auto* t = std::get_if<model::RdpText>(&input)) {
      out += "text [" + t->text + "]";
      continue;
    } else {
      std::snprintf(buf, sizeof buf, "release all");
    }
    out += buf;
  }
  return out;
}

TEST(RdpKeys, NameTable) {
  struct Case {
    const char* name;
    int code;  // -1: unknown
  };
  const Case cases[] = {
      {"ctrl", 0x1D},
      {"control", 0x1D},
      {"alt", 0x38},
      {"shift", 0x2A},
      {"win", 0xE05B},
      {"cmd", 0xE05B},
      {"meta", 0xE05B},
      {"super", 0xE05B},
      {"menu", 0xE05D},
      {"apps", 0xE05D},
      {"enter", 0x1C},
      {"return", 0x1C},
      {"esc", 0x01},
      {"escape", 0x01},
      {"tab", 0x0F},
      {"space", 0x39},
      {"backspace", 0x0E},
      {"del", 0xE053},
      {"delete", 0xE053},
      {"ins", 0xE052},
      {"insert", 0xE052},
      {"home", 0xE047},
      {"end", 0xE04F},
      {"pgup", 0xE049},
      {"pageup", 0xE049},
      {"pgdn", 0xE051},
      {"pagedown", 0xE051},
      {"up", 0xE048},
      {"down", 0xE050},
      {"left", 0xE04B},
      {"right", 0xE04D},
      {"prtsc", 0xE037},
      {"printscreen", 0xE037},
      // Function keys: F11 and F12 are not next to F10; leading zeros are allowed.
      {"f1", 0x3B},
      {"f4", 0x3E},
      {"f10", 0x44},
      {"f11", 0x57},
      {"f12", 0x58},
      {"f05", 0x3F},
      {"F0012", 0x58},
      {"f0", -1},
      {"f00", -1},
      {"f13", -1},
      {"f100", -1},
      {"f", 0x21},
      {"f1a", -1},
      {"f-1", -1},
      {"f+1", -1},
      // Letters of the US layout and the top-row digits.
      {"a", 0x1E},
      {"c", 0x2E},
      {"m", 0x32},
      {"n", 0x31},
      {"q", 0x10},
      {"r", 0x13},
      {"z", 0x2C},
      {"Z", 0x2C},
      {"1", 0x02},
      {"9", 0x0A},
      {"0", 0x0B},
      // Trimmed (Unicode white space too) and ASCII capitals only.
      {" Ctrl ", 0x1D},
      {"\tESC\n", 0x01},
      {"\u00a0shift\u2003", 0x2A},
      {"PgDn", 0xE051},
      {"\u0130nsert", -1},
      {"\u00e9", -1},
      {"ctr l", -1},
      // Nothing else has a name.
      {"", -1},
      {"  ", -1},
      {"+", -1},
      {"-", -1},
      {".", -1},
      {"capslock", -1},
      {"pause", -1},
      {"numpad1", -1},
      {"kp_1", -1},
      {"rctrl", -1},
      {"altgr", -1},
      {"windows", -1},
      {"aa", -1},
      {"10", -1},
  };
  for (const auto& c : cases) {
    const auto code = agent::rdp_key_code(c.name);
    if (c.code < 0) {
      EXPECT_FALSE(code.has_value()) << "[" << c.name << "]";
    } else {
      EXPECT_EQ(code, std::optional<std::uint16_t>(static_cast<std::uint16_t>(c.code))) << "[" << c.name << "]";
    }
  }
}

TEST(RdpKeys, PressesInOrderReleasesReversed) {
  struct Case {
    const char* keys;
    const char* records;  // or the "key" of the error
    bool ok = true;
  };
  const Case cases[] = {
      {"ctrl+shift+esc", "key 1D down; key 2A down; key 1 down; key 1 up; key 2A up; key 1D up"},
      {" Ctrl + SHIFT + esc ", "key 1D down; key 2A down; key 1 down; key 1 up; key 2A up; key 1D up"},
      {"ctrl+alt+del", "key 1D down; key 38 down; key E053 down; key E053 up; key 38 up; key 1D up"},
      {"win+r", "key E05B down; key 13 down; key 13 up; key E05B up"},
      {"alt+f4", "key 38 down; key 3E down; key 3E up; key 38 up"},
      {"f05", "key 3F down; key 3F up"},
      {"a+a", "key 1E down; key 1E down; key 1E up; key 1E up"},
      // The first piece that is no name stops the list, empty pieces included; the key is trimmed, not folded.
      {"ctrl+", "", false},
      {"ctrl++", "", false},
      {"", "", false},
      {"+ctrl", "", false},
      {"ctrl+ Foo +bar", "Foo", false},
      {"ctrl+\u00e9", "\u00e9", false},
      {"ctrl+f13+nope", "f13", false},
  };
  for (const auto& c : cases) {
    auto r = agent::rdp_key_inputs(c.keys);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.keys << ": " << r.error().display();
      EXPECT_EQ(describe(*r), c.records) << c.keys;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.keys;
    const auto* user = r.error().as_user();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->code(), "agent.unknownKey");
    EXPECT_EQ(user->params(), (UserError::Params{{"key", c.records}})) << c.keys;
  }
}

TEST(RdpTools, InputListsPerTool) {
  struct Case {
    const char* tool;
    const char* args;
    const char* records;
  };
  const DesktopPoint p{200, 100};
  const Case cases[] = {
      {"rdp_click", R"({"x":100,"y":50})", "move 200,100; button 0 down; button 0 up"},
      {"rdp_click", R"({"button":"right","double":true})",
       "move 200,100; button 2 down; button 2 up; button 2 down; button 2 up"},
      {"rdp_click", R"({"button":"middle"})", "move 200,100; button 1 down; button 1 up"},
      // Only the exact words name the other buttons, and only true gives a double click.
      {"rdp_click", R"({"button":"Right"})", "move 200,100; button 0 down; button 0 up"},
      {"rdp_click", R"({"button":"left"})", "move 200,100; button 0 down; button 0 up"},
      {"rdp_click", R"({"button":2,"double":"true"})", "move 200,100; button 0 down; button 0 up"},
      {"rdp_click", R"({"double":1})", "move 200,100; button 0 down; button 0 up"},
      {"rdp_click", R"(["right"])", "move 200,100; button 0 down; button 0 up"},
      {"rdp_move", R"({"button":"right","amount":3})", "move 200,100"},
      {"rdp_scroll", R"({"amount":3})", "move 200,100; wheel v 360"},
      {"rdp_scroll", R"({"amount":-3})", "move 200,100; wheel v -360"},
      {"rdp_scroll", R"({"amount":20})", "move 200,100; wheel v 2400"},
      {"rdp_scroll", R"({"amount":-50})", "move 200,100; wheel v -2400"},
      {"rdp_scroll", R"({"amount":9223372036854775807})", "move 200,100; wheel v 2400"},
      {"rdp_scroll", R"({"amount":-9223372036854775808})", "move 200,100; wheel v -2400"},
      // Not a whole JSON number that fits 64 signed bits: no units, and the record still goes.
      {"rdp_scroll", R"({"amount":9223372036854775808})", "move 200,100; wheel v 0"},
      {"rdp_scroll", R"({"amount":2.5})", "move 200,100; wheel v 0"},
      {"rdp_scroll", R"({"amount":3.0})", "move 200,100; wheel v 0"},
      {"rdp_scroll", R"({"amount":"3"})", "move 200,100; wheel v 0"},
      {"rdp_scroll", R"({"amount":true})", "move 200,100; wheel v 0"},
      {"rdp_scroll", R"({})", "move 200,100; wheel v 0"},
      // Text goes whole, as one record, line feeds and tabs included; the session turns them into keys.
      {"rdp_type", R"({"text":"ab\ncd\te"})", "text [ab\ncd\te]"},
      {"rdp_type", R"({"text":""})", "text []"},
      {"rdp_type", R"({"text":42})", "text []"},
      {"rdp_type", R"({})", "text []"},
      {"rdp_keys", R"({"keys":"ctrl+c"})", "key 1D down; key 2E down; key 2E up; key 1D up"},
  };
  for (const auto& c : cases) {
    auto r = agent::rdp_tool_inputs(c.tool, Value::parse(c.args), p);
    ASSERT_TRUE(r.has_value()) << c.tool << " " << c.args << ": " << r.error().display();
    EXPECT_EQ(describe(*r), c.records) << c.tool << " " << c.args;
  }
  EXPECT_EQ(code_of(agent::rdp_tool_inputs("rdp_keys", Value::parse(R"({"keys":7})"), p).error()), "agent.unknownKey");
  EXPECT_EQ(code_of(agent::rdp_tool_inputs("read_screen", Value::object(), p).error()), "agent.unknownTool");
}

// A registry entry for the mapping: an RDP session with its newest screenshot's scale and size.
Uuid add_rdp(session::Registry& reg, float scale, std::uint32_t width, std::uint32_t height,
             rdp::RdpSession session = {}) {
  static session::SessionToken token;
  const Uuid id = Uuid::random();
  EXPECT_TRUE(
      reg.insert(id, token, std::move(session), session::SessionInfo{"desk", "h", 1.0f, session::SessionKind::rdp}));
  if (width != 0 || scale != 1.0f) {
    EXPECT_TRUE(reg.set_screenshot(id, scale, width, height));
  }
  return id;
}

TEST(RdpTools, ScreenshotPointToDesktop) {
  copilot::CopilotApp app;
  app.sessions = std::make_shared<session::Registry>();
  auto& reg = *app.sessions;
  const Uuid none = Uuid::random();
  const Uuid half = add_rdp(reg, 0.5f, 0, 0);
  const Uuid third = add_rdp(reg, 1.0f / 3.0f, 0, 0);
  const Uuid zero = add_rdp(reg, 0.0f, 0, 0);
  const Uuid three_quarters = add_rdp(reg, 0.75f, 0, 0);
  const Uuid third_shown = add_rdp(reg, 1.0f / 3.0f, 640, 360);    // a 1920x1080 desktop
  const Uuid whole_shown = add_rdp(reg, 1.0f, 1280, 800);
  const Uuid fresh = add_rdp(reg, 1.0f, 0, 0);                      // registered, no screenshot yet
  struct Case {
    Uuid id;
    const char* args;
    DesktopPoint point;
  };
  const Case cases[] = {
      {half, R"({"x":100,"y":50})", {200, 100}},
      {half, R"({"x":100.9})", {201, 0}},
      {half, R"({"x":-3,"y":100000})", {0, 8191}},
      {half, R"({"x":"100","y":null})", {0, 0}},
      {none, R"({"x":-3,"y":9000})", {0, 8191}},
      {none, R"({"x":7.9,"y":7})", {7, 7}},
      {fresh, R"({"x":8191.5,"y":1e30})", {8191, 8191}},
      {zero, R"({"x":1,"y":81.92})", {100, 8191}},
      // 1/3 as a float is a hair above a third: the factor 3 applies exactly.
      {third, R"({"x":100,"y":1})", {300, 3}},
      {third, R"({"x":0.5,"y":2730.4})", {1, 8191}},
      {three_quarters, R"({"x":3,"y":100})", {4, 133}},
      // Within what the newest screenshot showed: width*3-1 and height*3-1.
      {third_shown, R"({"x":700,"y":400})", {1919, 1079}},
      {third_shown, R"({"x":639.9,"y":359})", {1919, 1077}},
      {third_shown, R"({"x":639,"y":-1})", {1917, 0}},
      {whole_shown, R"({"x":5000,"y":799.99})", {1279, 799}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copilot::rdp_tool_point(app, c.id, Value::parse(c.args)), c.point) << c.args;
  }
}

// A stand-in RDP session task: records every command of its queue and answers screenshots as told.
class StandIn {
 public:
  enum class Answer { Shot, Never, Drop, Fail };

  explicit StandIn(Answer answer = Answer::Shot) : answer_(answer) {
    auto [tx, rx] = rt::unbounded<rdp::RdpCommand>();
    session_.commands = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable { serve(rx); });
  }
  // The registry keeps a copy of the sender: a Close ends the task.
  ~StandIn() {
    (void)session_.commands.send(rdp::CloseCommand{});
    thread_.join();
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  [[nodiscard]] rdp::RdpSession session() const { return session_; }
  // What arrived: the input lists as records, "screenshot" for each screenshot.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The reply slots kept unanswered (Answer::Never), as a late answer would use them.
  std::vector<rt::Sender<rdp::ScreenshotReply>> take_kept() {
    std::lock_guard lock(mu_);
    return std::move(kept_);
  }
  static inline const std::vector<std::uint8_t> kPng{0x89, 'P', 'N', 'G', 13, 10, 26, 10};

 private:
  void serve(rt::Receiver<rdp::RdpCommand>& rx) {
    while (auto command = rx.recv_blocking()) {
      if (std::holds_alternative<rdp::CloseCommand>(*command)) break;
      std::lock_guard lock(mu_);
      if (auto* input = std::get_if<rdp::InputCommand>(&*command)) {
        seen_.push_back(describe(input->inputs));
      } else if (auto* shot = std::get_if<rdp::ScreenshotCommand>(&*command)) {
        seen_.emplace_back("screenshot");
        if (answer_ == Answer::Shot) (void)shot->reply.send(rdp::RdpScreenshot{kPng, 960, 540, 0.5f});
        if (answer_ == Answer::Fail) (void)shot->reply.send(std::unexpected(Error(UserError("rdp.screenshot"))));
        if (answer_ == Answer::Never) kept_.push_back(std::move(shot->reply));
      }
    }
    std::lock_guard lock(mu_);
    kept_.clear();
  }

  Answer answer_;
  rdp::RdpSession session_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<rt::Sender<rdp::ScreenshotReply>> kept_;
};

class RdpToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.sessions = std::make_shared<session::Registry>();
    app_.runtime = &runtime_;
    ctx_.app = &app_;
    ctx_.waits.settle_rdp = 20ms;
    ctx_.waits.screenshot = 300ms;
  }
  void TearDown() override { runtime_.join(); }

  agent::ToolResult tool(const std::string& name, const std::string& args, std::optional<Uuid> focus = std::nullopt) {
    return boost::asio::co_spawn(runtime_.executor(), agent::run_rdp_tool(ctx_, name, Value::parse(args), focus),
                                 boost::asio::use_future)
        .get();
  }
  agent::ToolResult screen(const Uuid& id) {
    return boost::asio::co_spawn(runtime_.executor(), agent::rdp_read_screen(ctx_, id), boost::asio::use_future).get();
  }
  Uuid add(rdp::RdpSession session) { return add_rdp(*app_.sessions, 1.0f, 0, 0, std::move(session)); }
  Uuid add_ssh() {
    static session::SessionToken token;
    const Uuid id = Uuid::random();
    EXPECT_TRUE(app_.sessions->insert(id, token, ssh_session::SshSession{},
                                      session::SessionInfo{"web", "h", 1.0f, session::SessionKind::ssh}));
    return id;
  }
  static std::string with_session(const Uuid& id, const std::string& rest = "") {
    return R"({"session_id":")" + id.to_string() + "\"" + rest + "}";
  }

  rt::Runtime runtime_{2, 1};
  copilot::CopilotApp app_;
  agent::AgentContext ctx_;
};

TEST_F(RdpToolCalls, EachToolSendsItsListThenAnswersTheNewScreen) {
  StandIn desk;
  const Uuid id = add(desk.session());
  // read_screen first: the note, the image, and the screenshot's scale and size kept for the mapping.
  auto first = screen(id);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const std::vector<copilot::ToolContent> shown{
      copilot::TextContent{"Screenshot 960x540 px. Use these pixel coordinates with the rdp_* tools."},
      copilot::ImageContent{"image/png", "iVBORw0KGgo="}};
  EXPECT_EQ(*first, shown);
  const auto info = app_.sessions->info(id);
  EXPECT_EQ(info->scale, 0.5f);
  EXPECT_EQ(info->screenshot_width, 960U);
  EXPECT_EQ(info->screenshot_height, 540U);

  struct Case {
    const char* tool;
    const char* args;
    const char* records;
  };
  const Case cases[] = {
      {"rdp_move", R"(,"x":100,"y":50)", "move 200,100"},
      {"rdp_click", R"(,"x":100,"y":50)", "move 200,100; button 0 down; button 0 up"},
      {"rdp_click", R"(,"x":2000,"y":600,"button":"right","double":true)",
       "move 1919,1079; button 2 down; button 2 up; button 2 down; button 2 up"},
      {"rdp_scroll", R"(,"x":10,"y":10,"amount":-3)", "move 20,20; wheel v -360"},
      {"rdp_type", R"(,"text":"ab\nc")", "text [ab\nc]"},
      {"rdp_keys", R"(,"keys":" Ctrl + SHIFT + esc ")",
       "key 1D down; key 2A down; key 1 down; key 1 up; key 2A up; key 1D up"},
  };
  std::vector<std::string> expected{"screenshot"};
  for (const auto& c : cases) {
    auto r = tool(c.tool, with_session(id, c.args));
    ASSERT_TRUE(r.has_value()) << c.tool << ": " << r.error().display();
    ASSERT_EQ(r->size(), 3U);
    EXPECT_EQ((*r)[0], copilot::ToolContent(copilot::TextContent{"Done. Current screen:"}));
    EXPECT_EQ((*r)[1], shown[0]);
    EXPECT_EQ((*r)[2], shown[1]);
    expected.emplace_back(c.records);
    expected.emplace_back("screenshot");
  }
  EXPECT_EQ(desk.seen(), expected);
}

TEST_F(RdpToolCalls, SessionChoiceKeyNamesAndProtocol) {
  StandIn desk;
  // No session at all: the session choice fails first, even for a bad key name.
  EXPECT_EQ(code_of(tool("rdp_keys", R"({"keys":"nope"})").error()), "agent.noSession");
  const Uuid ssh = add_ssh();
  // A bad key name before the protocol; good names on an SSH session: the protocol.
  auto bad = tool("rdp_keys", with_session(ssh, R"(,"keys":"ctrl+nope")"));
  EXPECT_EQ(bad.error().as_user()->display(), "agent.unknownKey key=nope");
  auto wrong = tool("rdp_keys", with_session(ssh, R"(,"keys":"ctrl+c")"));
  EXPECT_EQ(wrong.error().as_user()->display(), "agent.wrongProtocol expected=RDP");
  for (const char* name : {"rdp_click", "rdp_move", "rdp_scroll", "rdp_type"}) {
    auto r = tool(name, "{}", ssh);  // the focus
    EXPECT_EQ(r.error().as_user()->display(), "agent.wrongProtocol expected=RDP") << name;
  }
  EXPECT_EQ(screen(ssh).error().as_user()->display(), "agent.wrongProtocol expected=RDP");
  // With two sessions and no focus there is no choice; an id that is no open session fails.
  const Uuid id = add(desk.session());
  EXPECT_EQ(code_of(tool("rdp_move", "{}").error()), "agent.noSession");
  EXPECT_EQ(code_of(tool("rdp_move", R"({"session_id":"abc"})", id).error()), "agent.noSession");
  EXPECT_EQ(code_of(screen(Uuid::random()).error()), "agent.noSession");
  // A numeric session_id is ignored for the focus; a bad key on the RDP session sends nothing.
  EXPECT_EQ(code_of(tool("rdp_keys", R"({"session_id":5,"keys":"ctrl+"})", id).error()), "agent.unknownKey");
  EXPECT_TRUE(tool("rdp_move", R"({"session_id":5})", id).has_value());
  EXPECT_EQ(desk.seen(), (std::vector<std::string>{"move 0,0", "screenshot"}));
  EXPECT_EQ(code_of(tool("rdp_drag", "{}", id).error()), "agent.unknownTool");
}

TEST_F(RdpToolCalls, ScreenshotFailures) {
  // No answer within the bound: "rdp.screenshot", saying how long it waited; the slot is then dropped.
  {
    StandIn silent(StandIn::Answer::Never);
    const Uuid id = add(silent.session());
    const auto start = std::chrono::steady_clock::now();
    auto r = tool("rdp_click", with_session(id));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_parts(r.error()), (std::vector<Part>{Part::Coded{"rdp.screenshot", {}},
                                                         Part::Text{"no answer came within 300 milliseconds"}}));
    EXPECT_GE(took, 320ms);  // the settle wait and the bound
    EXPECT_LT(took, 5s);
    // The click went before the screenshot; a late answer finds nobody waiting.
    EXPECT_EQ(silent.seen(), (std::vector<std::string>{"move 0,0; button 0 down; button 0 up", "screenshot"}));
    for (auto& slot : silent.take_kept()) EXPECT_FALSE(slot.send(rdp::RdpScreenshot{StandIn::kPng, 1, 1, 1.0f}));
    // The real bound is named in seconds.
    ctx_.waits.screenshot = 1s;
    EXPECT_EQ(error_parts(screen(id).error())[1], Part(Part::Text{"no answer came within 1 second"}));
  }
  // The session's own failure goes through unchanged; the stored scale stays.
  {
    StandIn failing(StandIn::Answer::Fail);
    const Uuid id = add(failing.session());
    EXPECT_EQ(error_parts(screen(id).error()), (std::vector<Part>{Part::Coded{"rdp.screenshot", {}}}));
    EXPECT_EQ(app_.sessions->info(id)->scale, 1.0f);
  }
  // A session task that drops the slot, or has ended while still registered: the connection is lost.
  {
    StandIn dropping(StandIn::Answer::Drop);
    EXPECT_EQ(code_of(screen(add(dropping.session())).error()), "rdp.connectionLost");
    auto [tx, rx] = rt::unbounded<rdp::RdpCommand>();
    rx.close();
    const Uuid ended = add(rdp::RdpSession{tx});
    EXPECT_EQ(code_of(tool("rdp_type", with_session(ended, R"(,"text":"x")")).error()), "rdp.connectionLost");
  }
}

TEST_F(RdpToolCalls, ACancelledCallEndsAtItsWait) {
  StandIn silent(StandIn::Answer::Never);
  (void)add(silent.session());  // the only session: the call's choice
  ctx_.waits.screenshot = 60s;
  using namespace boost::asio::experimental::awaitable_operators;
  // The caller gives up (a stopped turn) while the tool waits for the screenshot: the call ends then.
  auto abandoned = [&]() -> rt::Task<bool> {
    boost::asio::steady_timer stop(co_await boost::asio::this_coro::executor, 300ms);
    auto r = co_await (agent::run_rdp_tool(ctx_, "rdp_move", Value::object(), std::nullopt) ||
                       stop.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return r.index() == 1;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(boost::asio::co_spawn(runtime_.executor(), abandoned(), boost::asio::use_future).get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(silent.seen(), (std::vector<std::string>{"move 0,0", "screenshot"}));
  for (auto& slot : silent.take_kept()) EXPECT_FALSE(slot.send(rdp::RdpScreenshot{StandIn::kPng, 1, 1, 1.0f}));
}

}  // namespace
