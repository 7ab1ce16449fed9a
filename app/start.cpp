#include "app/start.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/data_state.hpp"
#include "app/dispatcher.hpp"
#include "app/mcp/mcp.hpp"
#include "app/tools_state.hpp"
#include "app/updater.hpp"
#include "core/agent/toolbox.hpp"
#include "core/copilot/state.hpp"
#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/policy.hpp"
#include "platform/llm/http_client.hpp"

namespace hal::app {
namespace {

// A request's answer, through the window's responder.
class WindowResponder final : public Responder {
 public:
  explicit WindowResponder(desktop::Responder r) : r_(std::move(r)) {}
  void resolve(std::string json) override { r_.resolve(std::move(json)); }
  void reject(std::string json) override { r_.reject(std::move(json)); }

 private:
  desktop::Responder r_;
};

// A per-call channel of the page, as the sessions see it. Its flow reads the window's count of unconsumed
// bytes, is woken by the page's acknowledgements and closes when the page goes away.
class WindowChannel final : public session::Channel {
 public:
  explicit WindowChannel(desktop::Channel c)
      : c_(std::move(c)), flow_(std::make_shared<session::Flow>([c = c_] { return c.undelivered(); })) {
    std::weak_ptr<session::Flow> weak = flow_;
    c_.on_acknowledged([weak] {
      if (auto f = weak.lock()) f->wake();
    });
    c_.on_close([weak] {
      if (auto f = weak.lock()) f->close();
    });
  }
  bool send_bytes(std::vector<std::uint8_t> bytes) override { return c_.send_bytes(bytes); }
  bool send_json(std::string json) override { return c_.send_json(json); }
  session::FlowPtr flow() override { return flow_; }

 private:
  desktop::Channel c_;
  session::FlowPtr flow_;
};

struct Application {
  rt::Runtime runtime;
  Dispatcher dispatcher{runtime};
  std::unique_ptr<DataState> data;
  std::shared_ptr<session::Registry> sessions = std::make_shared<session::Registry>();
  std::shared_ptr<ToolsState> tools;
  copilot::CopilotApp copilot;
};

}  // namespace

int run(int argc, char** argv, const desktop::AssetTable& assets) {
  if (auto installed = log::install_subscriber(); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  // Lives as long as the process: the window's loop ends the process without returning.
  static Application application;
  Application& a = application;
  const bool automation = std::any_of(argv, argv + argc, [](const char* arg) { return std::string_view(arg) == "--automation"; });
  register_update_commands(a.dispatcher, a.runtime, update_https_options(automation));

  desktop::AppConfig config;
  config.identifier = std::string(kIdentifier);
  config.version = std::string(kAppVersion);
  config.window.title = std::string(kTitle);
  config.assets = &assets;
  config.content_security_policy = desktop::content_security_policy(kContentSecurityPolicy, assets.script_hashes);
  static desktop::App window(std::move(config));

  window.setup([](desktop::App& app) -> std::expected<void, std::string> {
    auto data = load_data_state(app.data_dir());
    if (!data) return std::unexpected(data.error().display());
    a.data = std::move(*data);
    register_store_commands(a.dispatcher, *a.data);
    register_key_commands(a.dispatcher, *a.data);
    register_ssh_commands(a.dispatcher, a.runtime, *a.data, a.sessions);
    // Local shells, serial ports and session logs (a flush thread that cannot start fails the start).
    auto tools = ToolsState::create(app.data_dir());
    if (!tools) return std::unexpected(tools.error().display());
    a.tools = std::move(*tools);
    register_local_commands(a.dispatcher, a.runtime, a.sessions);
    register_serial_commands(a.dispatcher, a.runtime, *a.data, a.sessions);
    register_tools_commands(a.dispatcher, a.runtime, a.tools);
    register_sftp_commands(a.dispatcher, a.runtime, a.sessions);
    register_import_commands(a.dispatcher, *a.data);
    register_rdp_commands(a.dispatcher, a.runtime, *a.data, a.sessions, RdpSetup{.config_dir = app.data_dir() / "freerdp"});
    // The copilot: its state and settings file, the shared HTTP client, and the vault the keys live in.
    a.copilot.store = &a.data->store;
    a.copilot.vault = &a.data->vault;
    a.copilot.sessions = a.sessions;
    a.copilot.state = copilot::CopilotState::create(app.data_dir());
    a.copilot.emit = [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); };
    a.copilot.runtime = &a.runtime;
    a.copilot.http = llm::copilot_http_client();
    // The agent tools of the copilot's turns, on the copilot state's approval map, mode and focus.
    a.copilot.toolbox = std::make_shared<agent::AgentToolbox>(agent::copilot_agent_context(a.copilot));
    register_copilot_commands(a.dispatcher, a.copilot);
    // The MCP server follows the settings: started here when enabled, restarted by copilot_save_settings.
    a.copilot.mcp_restart = [](copilot::CopilotApp& c) { return mcp::mcp_start(c); };
    register_mcp_commands(a.dispatcher, a.copilot);
    a.runtime.spawn(mcp::mcp_autostart(a.copilot));
    return {};
  });
  // The last seconds of every open log reach their files before the process ends.
  window.before_exit([] {
    if (a.tools) flush_logs_before_exit(*a.tools, a.runtime);
  });

  // Every name that is not a command of the window itself goes to the command table.
  window.fallback([](const std::string& name, nlohmann::ordered_json& args, desktop::Responder& responder) {
    auto r = std::make_shared<WindowResponder>(responder);
    Request req{name, std::move(args), r, [responder](std::uint64_t n) -> session::ChannelPtr {
                  auto ch = responder.channel(nlohmann::ordered_json("__CHANNEL__:" + std::to_string(n)));
                  if (!ch) return nullptr;
                  return std::make_shared<WindowChannel>(std::move(*ch));
                }};
    return a.dispatcher.handle(std::move(req));
  });

  window.run(argc, argv);
}

}  // namespace hal::app
