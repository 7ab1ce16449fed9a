#pragma once
// The copilot's managed state: the settings with their file "copilot-settings.json", the chats folder, the
// approval map, the running turns' stop signals, the MCP server's state and the focused session of the
// latest turn, each behind its own lock; and the settings and key operations of the commands.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/copilot/app.hpp"
#include "core/copilot/approval.hpp"
#include "core/model/copilot_settings.hpp"
#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/runtime/once.hpp"

namespace hal::copilot {

// A turn's stop signal: cancelled once, awaited by the turn.
using StopSignal = rt::Once<bool>;

// What the MCP server offers to the one who started it (implemented by the server).
class McpServerControl {
 public:
  virtual ~McpServerControl() = default;
  // Stops accepting and closes the listener; idle connections close at once, requests in flight finish.
  virtual void stop() = 0;
  // Closes every connection open now, cancelling their requests in flight; the listener stays.
  virtual void drop_connections() = 0;
  // Set once the listener is closed.
  [[nodiscard]] virtual rt::Once<bool> listener_closed() const = 0;
};

// The one-shot stop signal of a server: sending it, or dropping it unsent, stops the server it belongs to.
class McpStop {
 public:
  explicit McpStop(std::shared_ptr<McpServerControl> control) : control_(std::move(control)) {}
  McpStop(McpStop&& o) noexcept : control_(std::move(o.control_)) { o.control_.reset(); }
  McpStop& operator=(McpStop&& o) noexcept {
    if (this != &o) {
      send();
      control_ = std::move(o.control_);
      o.control_.reset();
    }
    return *this;
  }
  McpStop(const McpStop&) = delete;
  McpStop& operator=(const McpStop&) = delete;
  ~McpStop() { send(); }

  void send() {
    if (auto c = std::move(control_)) c->stop();
    control_.reset();
  }
  // The server this signal stops (none once sent).
  [[nodiscard]] const std::shared_ptr<McpServerControl>& control() const { return control_; }

 private:
  std::shared_ptr<McpServerControl> control_;
};

// The MCP slot: the stop signal of the server started last (present while it may run), the parts of the last
// start or serve failure, and the count of starts (a serve task remembers the one it was started under).
struct McpState {
  std::optional<McpStop> stop;
  std::optional<std::vector<Part>> error;
  std::uint64_t generation = 0;
};

class CopilotState {
 public:
  // Reads the settings file: a missing file is written with the defaults, a valid one rewritten in its
  // canonical form; one that cannot be read or parsed is left in place (the defaults are used, a warning is
  // logged and the settings view carries "settingsError" until a save writes the file).
  static std::shared_ptr<CopilotState> create(const std::filesystem::path& data_dir);

  [[nodiscard]] model::Settings settings() const;
  // Changes the settings under their lock.
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(settings_mu_);
    return f(settings_);
  }
  // Writes the settings file; saves never overlap (a lock from making the text to the rename).
  [[nodiscard]] std::expected<void, Error> save_settings();
  // The failure that kept the settings file from being read, until a save writes it.
  [[nodiscard]] std::optional<std::vector<Part>> settings_error() const;

  [[nodiscard]] const std::filesystem::path& chats_dir() const { return chats_dir_; }
  [[nodiscard]] const std::filesystem::path& settings_path() const { return settings_path_; }

  ApprovalMap approvals;

  // The running turn of a chat: false when one runs already (nothing changes then).
  bool begin_turn(const Uuid& chat, StopSignal signal);
  void end_turn(const Uuid& chat);
  [[nodiscard]] bool is_running(const Uuid& chat) const;

  void set_focused(std::optional<Uuid> id);
  [[nodiscard]] std::optional<Uuid> focused() const;

  // The MCP server's state as the MCP server records it: `running` false drops the stop signal.
  void set_mcp_state(bool running, std::optional<std::vector<Part>> error);
  // Whether a server runs (a stop signal is held) and the stored failure.
  [[nodiscard]] std::pair<bool, std::optional<std::vector<Part>>> mcp_state() const;
  // Runs f on the MCP slot under its lock (never held with the settings lock; f must not wait).
  template <class F>
  auto with_mcp(F&& f) {
    std::lock_guard lock(mcp_mu_);
    return f(mcp_);
  }

  // agent_approve: answers the request; an unknown id does nothing.
  void answer_approval(const Uuid& request, bool approved);
  // copilot_stop: cancels the chat's turn, then refuses the chat's pending approvals.
  void stop_chat(const Uuid& chat);

 private:
  CopilotState(std::filesystem::path data_dir);

  std::filesystem::path settings_path_;
  std::filesystem::path chats_dir_;
  mutable std::mutex settings_mu_;
  model::Settings settings_;
  std::optional<std::vector<Part>> settings_error_;
  std::mutex save_mu_;
  mutable std::mutex running_mu_;
  std::unordered_map<Uuid, StopSignal> running_;
  mutable std::mutex focused_mu_;
  std::optional<Uuid> focused_;
  mutable std::mutex mcp_mu_;
  McpState mcp_;
};

[[nodiscard]] model::McpStatus mcp_status(const CopilotApp& app);
// The settings view as compact JSON ("settingsError" last, only while the file could not be read).
[[nodiscard]] std::string settings_view_json(const CopilotApp& app);
// copilot_set_key: stores the trimmed key, or removes it when the key is none or blank; Ollama changes nothing.
[[nodiscard]] std::expected<std::string, Error> store_provider_key(const CopilotApp& app, model::Provider provider,
                                                                   const std::optional<SecretString>& key);
// copilot_save_settings.
[[nodiscard]] rt::Task<std::expected<std::string, Error>> save_settings_input(CopilotApp& app,
                                                                              model::SettingsInput input);
// Settings::apply_input: provider and models as sent, the two base URLs trimmed.
void apply_input(model::Settings& s, const model::SettingsInput& input);

}  // namespace hal::copilot
