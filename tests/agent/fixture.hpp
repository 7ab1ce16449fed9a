/*
 * Drives a whole application from a test and turns what comes back into strings and values that
 * are easy to compare. Commands go through the dispatcher with a captured reply, while agent tools
 * run on the same application's runtime, so both see one session registry. Opening a session first
 * saves its connection, then sends the open command and polls the screen until the shell is ready
 * for input. Destruction asks the remaining sessions to close before it joins the runtime.
 */
#pragma once
// The agent tools over a temporary data folder: the application with every command (the real connection store,
// the session registry and the SSH commands that open and register sessions), an emitter that keeps every
// broadcast, an approval map and an agent context with short bounds.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "core/agent/executor.hpp"
#include "core/copilot/app.hpp"
#include "core/ssh_session/session.hpp"
#include "tests/support/broadcast_events.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_channel.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace hal::agent::test {

using namespace std::chrono_literals;

// A failed result becomes one "error: " string. Otherwise the parts are joined with no separator,
// and a part that isn't text counts as an image: the text "Done." followed by a picture gives
// "Done.[image]".
inline std::string text_of(const ToolResult& r) {
  std::string out;
  if (!r) return "error: " + r.error().display();
  for (const auto& c : *r) {
    if (const auto* t = std::get_if<copilot::TextContent>(&c)) out += t->text;
    else out += "[image]";
  }
  return out;
}

// The error's first part as "code" or "code (k=v)".
inline std::string error_of(const ToolResult& r) {
  // A success returns its text behind a prefix, so a test that expected an error code fails with
  // the tool's output in the message.
  if (r) return "no error: " + text_of(r);
  return copilot::error_text_for_model(r.error());
}

class Agent {
 public:
  // `connections`: a "connections.json" written before the data folder is read.
  explicit Agent(const std::string& connections = {})
      : application_(build(dir_.path(), connections, *this)), app(application_->copilot) {
    ctx.app = &app;
    ctx.approvals = &approvals;
    // Read at the time of each query, so a test can change the mode after construction; the atomic
    // allows that while runtime threads read it.
    ctx.approval_mode = [this] { return mode.load(); };
    ctx.focused = [] { return std::optional<Uuid>(); };
    ctx.waits.approval = 2s;
    ctx.waits.exec_open = 2s;
  }
  ~Agent() {
    // The sessions' tasks end once asked to close; then the runtime has nothing left to wait for.
    for (const auto& [id, info] : app.sessions->infos()) {
      app.sessions->close(id, {session::SessionKind::ssh, session::SessionKind::rdp});
    }
    runtime().join();
  }

  std::pair<bool, std::string> call(const std::string& name, const json::Value& payload,
                                    session::ChannelPtr channel = nullptr) {
    auto r = std::make_shared<app::Capture>();
    // The resolver ignores the channel number it is given: whatever marker the payload carries,
    // the command gets this call's channel, or null if none was passed.
    app::Request req{name, payload, r, [channel](std::uint64_t) -> session::ChannelPtr { return channel; }};
    application_->dispatcher().dispatch(std::move(req));
    return r->get();
  }
  // A failed command marks the test as failed but doesn't stop it; the error reply is then
  // returned like any other.
  std::string ok(const std::string& name, const json::Value& payload) {
    auto [good, reply] = call(name, payload);
    EXPECT_TRUE(good) << name << ": " << reply;
    return reply;
  }

  ToolResult tool(const std::string& name, const json::Value& args = json::Value::object(),
                  std::optional<Uuid> focus = std::nullopt) {
    std::string tool_name = name;
    json::Value arguments = args;
    return ssh::test::run(runtime(), dispatch_agent_tool(ctx, std::move(tool_name), std::move(arguments), focus));
  }

  // A saved SSH connection to the server; its id.
  std::string save_ssh(const ssh::test::Sshd& sshd, const std::string& name,
                       std::optional<std::string> folder = std::nullopt) {
    const std::string id = Uuid::random().to_string();
    json::Value c = {{"id", id},
                     {"name", name},
                     {"protocol", "ssh"},
                     {"host", sshd.address()},
                     {"port", sshd.port()},
                     {"username", ssh::test::kUser}};
    // Without a folder the key is left out altogether rather than sent as null.
    if (folder) c["folderId"] = *folder;
    ok("tree_save_connection", {{"connection", c}, {"forgetSecret", false}});
    return id;
  }
  // Opens a registered session on an 80x24 terminal; waits until the shell's prompt shows.
  Uuid open_ssh(const ssh::test::Sshd& sshd, const std::string& name = "web") {
    const std::string conn = save_ssh(sshd, name);
    auto terminal = std::make_shared<testing::RecordingChannel>();
    // Keeps the terminal for the fixture's lifetime, beyond the end of this method.
    terminals_.push_back(terminal);
    json::Value open = {{"connectionId", conn}, {"secret", ssh::test::kPassword}, {"remember", false}, {"cols", 80},
                        {"rows", 24},           {"onEvent", "__CHANNEL__:1"}};
    auto [opened, reply] = call("ssh_open", open, terminal);
    EXPECT_TRUE(opened) << reply;
    // The reply is a JSON string, so its quotes must be parsed off before the id can be read.
    const Uuid id = *Uuid::parse(json::Value::parse(reply).get<std::string>());
    EXPECT_TRUE(testing::eventually([&] { return screen(id).find('$') != std::string::npos; }));
    return id;
  }
  ssh_session::SshSession ssh(const Uuid& id) {
    auto s = ssh::ssh_session_by_id(*app.sessions, id);
    EXPECT_TRUE(s.has_value());
    return s ? *s : ssh_session::SshSession{};
  }
  // An unknown id gives an empty screen instead of a failure, which lets callers poll with it.
  std::string screen(const Uuid& id) {
    auto s = ssh::ssh_session_by_id(*app.sessions, id);
    return s ? ssh::session_screen(*s).contents : std::string();
  }
  void type(const Uuid& id, const std::string& text) {
    ok("ssh_write", {{"sessionId", id.to_string()}, {"data", text}});
  }
  void close(const Uuid& id) {
    ok("session_close", {{"sessionId", id.to_string()}});
    // Waits for the registry entry to go, so that a later tool call can't still pick this session.
    EXPECT_TRUE(testing::eventually([&] { return !app.sessions->info(id).has_value(); }));
  }

  std::vector<std::pair<std::string, std::string>> emitted() { return emitted_.all(); }
  rt::Runtime& runtime() { return application_->runtime(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  static std::unique_ptr<app::Application> build(const std::filesystem::path& dir, const std::string& connections,
                                                 Agent& self) {
    // Must come before the application is created. It replaces any existing value and stays set
    // for the rest of the process.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    if (!connections.empty()) ssh::test::write_file(dir / "connections.json", connections);
    auto built = app::Application::create({.data_dir = dir,
                                           .emit = self.emitted_.emitter(),
                                           .kdf = vault::KdfParams{64, 1, 1},
                                           .workers = 2,
                                           .blocking = 2});
    EXPECT_TRUE(built.has_value()) << built.error().display();
    return std::move(*built);
  }

  // Declaration order matters: the folder and the emitter must exist before the application is
  // built from them, and they are destroyed after it.
  testing::TempDir dir_{"halcyra-agent"};
  testing::BroadcastEvents emitted_;
  std::vector<std::shared_ptr<testing::RecordingChannel>> terminals_;
  std::unique_ptr<app::Application> application_;

 public:
  copilot::CopilotApp& app;
  copilot::ApprovalMap approvals;
  std::atomic<model::ApprovalMode> mode{model::ApprovalMode::Ask};
  AgentContext ctx;
};

}  // namespace hal::agent::test
