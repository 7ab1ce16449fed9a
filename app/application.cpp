#include "app/application.hpp"

#include <utility>

#include "core/agent/toolbox.hpp"
#include "core/copilot/state.hpp"
#include "core/runtime/file_io.hpp"
#include "platform/llm/http_client.hpp"

namespace hal::app {

Application::Application(ApplicationOptions options)
    : options_(std::move(options)), runtime_(options_.workers, options_.blocking) {}

std::expected<std::unique_ptr<Application>, Error> Application::create(ApplicationOptions options) {
  std::unique_ptr<Application> a(new Application(std::move(options)));
  if (auto done = a->set_up(); !done) return std::unexpected(std::move(done.error()));
  return a;
}

std::expected<void, Error> Application::set_up() {
  const std::filesystem::path& dir = options_.data_dir;
  register_update_commands(dispatcher_, runtime_, options_.update_https);
  // Writes cut short by the end of an earlier run leave their temporary files; nothing writes here yet.
  remove_stale_temporaries(dir, {"connections.json", "known_hosts.json", "rdp_trust.json", "snippets.json", "vault.bin",
                                 "copilot-settings.json"});
  remove_stale_temporaries(dir / "copilot-chats", {});
  auto data = load_data_state(dir, options_.kdf);
  if (!data) return std::unexpected(std::move(data.error()));
  data_ = std::move(*data);
  register_store_commands(dispatcher_, *data_);
  register_key_commands(dispatcher_, *data_);
  register_ssh_commands(dispatcher_, runtime_, *data_, sessions);
  // Local shells, serial ports and session logs (a flush thread that cannot start fails the start).
  auto logs = SessionLogState::create(dir);
  if (!logs) return std::unexpected(std::move(logs.error()));
  session_logs = std::move(*logs);
  register_local_commands(dispatcher_, runtime_, sessions);
  register_serial_commands(dispatcher_, runtime_, *data_, sessions);
  register_session_log_commands(dispatcher_, runtime_, session_logs);
  register_sftp_commands(dispatcher_, runtime_, sessions);
  register_import_commands(dispatcher_, *data_);
  RdpSetup rdp = options_.rdp;
  if (rdp.config_dir.empty()) rdp.config_dir = dir / "freerdp";
  register_rdp_commands(dispatcher_, runtime_, *data_, sessions, std::move(rdp));
  // The copilot: its state and settings file, the HTTP client, and the vault the keys live in.
  copilot.store = &data_->store;
  copilot.vault = &data_->vault;
  copilot.sessions = sessions;
  copilot.state = copilot::CopilotState::create(dir);
  copilot.emit = options_.emit;
  copilot.runtime = &runtime_;
  copilot.http = options_.http ? options_.http : llm::copilot_http_client();
  // The agent tools of the copilot's turns, on the copilot state's approval map, mode and focus.
  copilot.toolbox = std::make_shared<agent::AgentToolbox>(agent::copilot_agent_context(copilot));
  register_copilot_commands(dispatcher_, copilot);
  // The MCP server follows the settings: started by start_mcp when enabled, restarted by copilot_save_settings.
  copilot.mcp_restart = [mcp = options_.mcp](copilot::CopilotApp& c) { return mcp::mcp_start(c, mcp); };
  register_mcp_commands(dispatcher_, copilot);
  return {};
}

void Application::start_mcp() { runtime_.spawn(mcp::mcp_autostart(copilot)); }

void Application::flush_logs_before_exit() {
  if (session_logs) app::flush_logs_before_exit(*session_logs, runtime_);
}

}  // namespace hal::app
