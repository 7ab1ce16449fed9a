// The command table as a whole: every command the page calls is in it, and every command that runs on the
// window's thread keeps the window's rule (no key derivation, no wait on a disk, no lock a slow path holds).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "app/tools_state.hpp"
#include "core/copilot/state.hpp"
#include "core/runtime/window_thread.hpp"
#include "core/session/event.hpp"
#include "core/store/commands.hpp"
#include "platform/llm/http_client.hpp"
#include "tests/app/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace hal;
using namespace hal::app;
namespace fs = std::filesystem;

// Every command area registered over one data folder, as start-up does.
class WholeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto loaded = load_data_state(dir_.path(), vault::KdfParams{64, 1, 1});
    ASSERT_TRUE(loaded.has_value());
    data_ = std::move(*loaded);
    auto tools = ToolsState::create(dir_.path());
    ASSERT_TRUE(tools.has_value());
    register_update_commands(d_, runtime_);
    register_store_commands(d_, *data_);
    register_key_commands(d_, *data_);
    register_ssh_commands(d_, runtime_, *data_, sessions_);
    register_local_commands(d_, runtime_, sessions_);
    register_serial_commands(d_, runtime_, *data_, sessions_);
    register_tools_commands(d_, runtime_, *tools);
    register_sftp_commands(d_, runtime_, sessions_);
    register_import_commands(d_, *data_);
    register_rdp_commands(d_, runtime_, *data_, sessions_, RdpSetup{.config_dir = dir_.path() / "freerdp"});
    copilot_.store = &data_->store;
    copilot_.vault = &data_->vault;
    copilot_.sessions = sessions_;
    copilot_.state = copilot::CopilotState::create(dir_.path());
    copilot_.emit = [](std::string_view, std::string) {};
    copilot_.runtime = &runtime_;
    copilot_.http = llm::make_http_client({});
    register_copilot_commands(d_, copilot_);
    register_mcp_commands(d_, copilot_);
    rt::clear_window_thread_breaches();
  }
  void TearDown() override { runtime_.join(); }

  std::pair<bool, std::string> call(const std::string& name, const std::string& payload = "{}") {
    return call_command(d_, name, payload);
  }

  hal::testing::TempDir dir_{"halcyra-table"};
  rt::Runtime runtime_{2, 2};
  std::unique_ptr<DataState> data_;
  std::shared_ptr<session::Registry> sessions_ = std::make_shared<session::Registry>();
  copilot::CopilotApp copilot_;
  Dispatcher d_{runtime_};
};

// The data locks, held by another thread until released: what a slow path (a file write, a backup's
// derivation) looks like to a command that would take them.
class HeldLocks {
 public:
  explicit HeldLocks(DataState& data) {
    holder_ = std::thread([this, &data] {
      auto vault = data.vault.lock();
      auto store = data.store.lock();
      auto snippets = data.snippets.lock();
      auto hosts = data.known_hosts.lock();
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_; });
  }
  ~HeldLocks() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    holder_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  std::thread holder_;
};

// Arguments that reach each window-thread command's body. A command moved to the window's thread needs a line
// here, and then keeps the rule.
const std::map<std::string, std::string>& inline_samples() {
  static const std::map<std::string, std::string> samples = {
      {"agent_approve", R"({"requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8","approved":true})"},
      {"copilot_stop", R"({"chatId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"import_sources", "{}"},
      {"local_close", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"local_resize", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","cols":80,"rows":24})"},
      {"local_write", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"x"})"},
      {"log_folder", R"({"dir":null})"},
      {"rdp_clipboard", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","text":"x"})"},
      {"rdp_input", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","inputs":[]})"},
      {"rdp_resize", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","width":800,"height":600})"},
      {"serial_break", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"serial_close", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"serial_write", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"x"})"},
      {"session_close", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"ssh_resize", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","cols":80,"rows":24})"},
      {"ssh_write", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"x"})"},
  };
  return samples;
}

// Each window-thread command answers while the data locks are held elsewhere, and notes no slow work.
TEST_F(WholeTable, WindowThreadCommandsKeepTheRule) {
  ASSERT_TRUE(call("vault_create", R"({"password":"table password","remember":false})").first);
  const auto& samples = inline_samples();
  for (const auto& command : d_.commands()) {
    if (command.exec != Exec::Inline) continue;
    SCOPED_TRACE(command.name);
    auto sample = samples.find(command.name);
    ASSERT_NE(sample, samples.end()) << "no sample arguments for the window-thread command";
    auto answer = std::make_shared<Capture>();
    std::thread window;
    {
      HeldLocks held(*data_);
      window = std::thread([&] {
        d_.dispatch(Request{command.name, json::Value::parse(sample->second), answer, {}});
      });
      EXPECT_TRUE(hal::testing::eventually([&] { return answer->ready(); }, std::chrono::seconds(30)))
          << "waits for a lock that a slow path holds";
    }
    // The locks are released before the join: a body waiting for them finishes, and the test goes on.
    window.join();
    auto [good, reply] = answer->get();
    EXPECT_TRUE(good || reply.find("\"parts\"") != std::string::npos) << "argument refused: " << reply;
  }
  // The window thread may have been lent to the held locks' waiters only: the commands themselves noted nothing.
  EXPECT_EQ(rt::window_thread_breaches(), std::vector<std::string>{});
  for (const auto& [name, payload] : samples) EXPECT_EQ(d_.exec_of(name), Exec::Inline) << name << " has a stale sample";
}

// The probe itself: a body that writes a file on the window's thread is caught, and the same body on the
// blocking pool is not.
TEST_F(WholeTable, SlowWorkOnTheWindowThreadIsNoted) {
  Dispatcher probe(runtime_);
  const fs::path file = dir_.path() / "probe.txt";
  for (Exec exec : {Exec::Inline, Exec::Blocking}) {
    rt::clear_window_thread_breaches();
    probe.add<>("probe", exec, {}, [&] { return reply_of(store::save_text_file(file, "x")); });
    ASSERT_TRUE(call_command(probe, "probe").first);
    if (exec == Exec::Inline) {
      EXPECT_EQ(rt::window_thread_breaches(), std::vector<std::string>{"probe: write a file"});
    } else {
      EXPECT_EQ(rt::window_thread_breaches(), std::vector<std::string>{});
    }
  }
}

// The commands the page calls, by name, from its sources: call<T>('name', ...), invokeCommand('name', ...) and
// invoke('name', ...). Names with a colon are the window's own ("plugin:dialog|open").
std::set<std::string> page_command_names() {
  const std::regex call(R"(\b(?:call|invokeCommand|invoke)\s*(?:<[^()]*?>)?\(\s*['"]([A-Za-z0-9_:|-]+)['"])");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(HALCYRA_TEST_DATA).parent_path().parent_path() / "frontend" / "src")) {
    if (entry.path().extension() != ".ts" || entry.path().stem().string().ends_with(".test")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
      const std::string name = (*it)[1];
      if (name.find(':') == std::string::npos) names.insert(name);
    }
  }
  return names;
}

TEST_F(WholeTable, ThePageCallsTheTableByName) {
  const std::set<std::string> page = page_command_names();
  std::set<std::string> table;
  for (const auto& command : d_.commands()) table.insert(command.name);
  ASSERT_GT(page.size(), 10u) << "the page's calls were not found: the pattern no longer matches api.ts";
  std::vector<std::string> unknown;
  std::set_difference(page.begin(), page.end(), table.begin(), table.end(), std::back_inserter(unknown));
  EXPECT_EQ(unknown, std::vector<std::string>{}) << "the page calls commands the table does not have";
  std::vector<std::string> uncalled;
  std::set_difference(table.begin(), table.end(), page.begin(), page.end(), std::back_inserter(uncalled));
  EXPECT_EQ(uncalled, std::vector<std::string>{}) << "the table has commands the page never calls";
}

// The page's tag table (FRAME_TAGS in frontend/src/api.ts) names each frame the core writes by its message kind.
TEST(FrameTags, ThePageNamesEveryFrameTheCoreWrites) {
  std::ifstream in(fs::path(HALCYRA_TEST_DATA).parent_path().parent_path() / "frontend" / "src" / "api.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::smatch table;
  ASSERT_TRUE(std::regex_search(source, table, std::regex(R"(FRAME_TAGS = \{([^}]*)\})"))) << "no FRAME_TAGS in api.ts";
  std::map<int, std::string> page;
  const std::string body = table[1];
  const std::regex entry(R"((\w+): (\d+))");
  for (std::sregex_iterator it(body.begin(), body.end(), entry), end; it != end; ++it) {
    EXPECT_TRUE(page.emplace(std::stoi((*it)[2]), (*it)[1]).second) << "tag " << (*it)[2] << " twice";
  }

  using namespace hal::session;
  const std::vector<std::pair<SessionEvent, std::string>> events = {
      {SessionEvent{Output{"x"}}, "output"},
      {SessionEvent{Frame{0, 0, 1, 1, {1, 2, 3, 4}, {}}}, "frame"},
      {SessionEvent{DesktopSize{800, 600}}, "desktopSize"},
      {SessionEvent{Notice{Part{Part::Text{"n"}}}}, "notice"},
      {SessionEvent{Closed{}}, "closed"},
      {SessionEvent{Stats{}}, "stats"},
      {SessionEvent{Tunnels{}}, "tunnels"},
      {SessionEvent{Clipboard{"c"}}, "clipboard"},
  };
  for (const auto& [event, kind] : events) {
    const auto frame = SessionEvent::to_frame(event);
    ASSERT_FALSE(frame.empty()) << kind;
    auto named = page.find(frame[0]);
    EXPECT_EQ(named == page.end() ? std::string("(none)") : named->second, kind) << "tag " << int{frame[0]};
  }
  EXPECT_EQ(page.size(), events.size()) << "the page knows tags the core never writes";
}

}  // namespace
