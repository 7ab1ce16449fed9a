#pragma once
// The application without its window: the runtime, the dispatcher with every command, the data state, the
// open sessions, the session logs and the copilot with its MCP server. Start-up builds one in its setup step
// and hands it the window's broadcast; the tests build one over a temporary data folder.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "app/dispatcher.hpp"
#include "app/mcp/mcp.hpp"
#include "app/session_log_state.hpp"
#include "app/updater.hpp"
#include "core/copilot/app.hpp"
#include "core/model/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/registry.hpp"

namespace hal::app {

struct ApplicationOptions {
  // Where the stores, the vault, the copilot's settings and chats, the logs and FreeRDP's files live.
  std::filesystem::path data_dir;
  // Broadcast events to the page ("mcp-status", "agent-approval", ...); none: they go nowhere.
  std::function<void(std::string_view event, std::string payload)> emit;
  // The cost of new key wraps of the vault.
  vault::KdfParams kdf = vault::kDefaultKdf;
  // The runtime's pools (workers 0: one per processor, at least 2).
  std::size_t workers = 0;
  std::size_t blocking = 8;
  // The update check's HTTPS settings.
  HttpsOptions update_https;
  // The RDP commands' resolver and connect; an empty config_dir is "freerdp" in the data folder.
  RdpSetup rdp;
  // The language-model client; none: the process's shared client.
  copilot::TransportPtr http;
  // The MCP server's bounds, for every restart through copilot_save_settings.
  mcp::McpOptions mcp;
};

// Built by `create`, never moved. The runtime is made before and destroyed after every part that runs on it.
// A session's tasks run until it is closed, so whoever destroys an Application first closes the sessions it
// opened and joins the runtime (the tests' fixtures do). Start-up never destroys it.
class Application {
 public:
  // Loads the data state (its failure fails the start), starts the session logs' flush thread (likewise),
  // makes the copilot state, the agent toolbox and the MCP hook, and registers every command.
  [[nodiscard]] static std::expected<std::unique_ptr<Application>, Error> create(ApplicationOptions options);

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Spawns the start-up's task `mcp_autostart` (the MCP server with the default bounds, when the settings
  // enable it) and does not wait for it.
  void start_mcp();
  // The last seconds of every open log to their files (before the process ends).
  void flush_logs_before_exit();

  rt::Runtime& runtime() { return runtime_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  DataState& data() { return *data_; }
  const std::filesystem::path& data_dir() const { return options_.data_dir; }

 private:
  explicit Application(ApplicationOptions options);
  [[nodiscard]] std::expected<void, Error> set_up();

  // In the order of construction: the runtime first and the dispatcher (whose bodies hold the parts) last.
  ApplicationOptions options_;
  rt::Runtime runtime_;
  std::unique_ptr<DataState> data_;

 public:
  // The parts the command bodies share. A body holds its own pointer, so re-pointing one of these after
  // `create` does not reach the bodies already registered.
  std::shared_ptr<session::Registry> sessions = std::make_shared<session::Registry>();
  std::shared_ptr<SessionLogState> session_logs;
  copilot::CopilotApp copilot;

 private:
  Dispatcher dispatcher_{runtime_};
};

}  // namespace hal::app
