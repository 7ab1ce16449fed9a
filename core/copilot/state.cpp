/*
 * Keeps the copilot's shared state in memory and serves the settings commands from it. Settings
 * changes are made in memory first and then written to disk, and the JSON view sent back is
 * rebuilt from the state and the vault. Settings, running turns, focus and the MCP slot have
 * separate mutexes, held only for short copies or edits, so slow work such as file writes and
 * server stops happens outside them. A turn is registered before it can be stopped through its
 * chat id, and must be removed at its end or the chat stays marked as running.
 */
#include "core/copilot/state.hpp"

#include <algorithm>

#include "core/log/log.hpp"
#include "core/model/text.hpp"
#include "core/model/vault_records.hpp"
#include "core/runtime/file_io.hpp"

namespace hal::copilot {

CopilotState::CopilotState(std::filesystem::path data_dir)
    : settings_path_(data_dir / "copilot-settings.json"), chats_dir_(data_dir / "copilot-chats") {}

std::shared_ptr<CopilotState> CopilotState::create(const std::filesystem::path& data_dir) {
  std::shared_ptr<CopilotState> s(new CopilotState(data_dir));
  s->settings_ = model::Settings::defaults();
  auto bytes = read_whole_file(s->settings_path_);
  std::optional<Error> failure;
  // An absent file comes back as success with an empty optional, so neither branch runs and the
  // defaults stay.
  if (!bytes) {
    failure.emplace(std::move(bytes.error()));
  } else if (bytes->has_value()) {
    auto parsed = json::from_slice<model::Settings>(**bytes);
    if (parsed) s->settings_ = std::move(*parsed);
    else failure.emplace(json_error_with_path(parsed.error(), "file.parse", s->settings_path_));
  }
  // Saving only in the else branch keeps an unreadable file from being overwritten by defaults. No
  // lock is needed here because the object has not been shared yet.
  if (failure) {
    // Left in place for the user to mend; never the content in the log.
    std::string reason;
    if (const Error* cause = failure->as_user() ? failure->as_user()->source() : nullptr) reason = cause->display();
    log::warn("halcyra::copilot", "copilot settings not used (" + s->settings_path_.string() + "): " + reason);
    s->settings_error_ = error_parts(*failure);
  } else {
    (void)s->save_settings();
  }
  return s;
}

model::Settings CopilotState::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

std::expected<void, Error> CopilotState::save_settings() {
  // The lock order is save_mu_, then settings_mu_. The second is released during the disk write,
  // so readers of the settings don't wait for it.
  std::lock_guard save(save_mu_);
  std::string text;
  {
    std::lock_guard lock(settings_mu_);
    text = settings_.file_text();
  }
  auto written = write_file_atomic(settings_path_, text);
  // A failed write keeps the earlier error, so the view goes on reporting it.
  if (written) {
    std::lock_guard lock(settings_mu_);
    settings_error_.reset();
  }
  return written;
}

std::optional<std::vector<Part>> CopilotState::settings_error() const {
  std::lock_guard lock(settings_mu_);
  return settings_error_;
}

bool CopilotState::begin_turn(const Uuid& chat, StopSignal signal) {
  std::lock_guard lock(running_mu_);
  // emplace leaves an existing entry alone, so a second turn for the same chat gets false and the
  // first keeps its signal.
  return running_.emplace(chat, std::move(signal)).second;
}

void CopilotState::end_turn(const Uuid& chat) {
  std::lock_guard lock(running_mu_);
  running_.erase(chat);
}

bool CopilotState::is_running(const Uuid& chat) const {
  std::lock_guard lock(running_mu_);
  return running_.contains(chat);
}

void CopilotState::set_focused(std::optional<Uuid> id) {
  std::lock_guard lock(focused_mu_);
  focused_ = id;
}

std::optional<Uuid> CopilotState::focused() const {
  std::lock_guard lock(focused_mu_);
  return focused_;
}

void CopilotState::set_mcp_state(bool running, std::optional<std::vector<Part>> error) {
  // Declared outside the locked block so that its destructor, which calls stop() on the server,
  // runs after mcp_mu_ is released.
  std::optional<McpStop> dropped;
  {
    std::lock_guard lock(mcp_mu_);
    if (!running) {
      dropped = std::move(mcp_.stop);
      // Moving from an optional leaves it engaged, so without this reset mcp_state() would still
      // report a running server.
      mcp_.stop.reset();
    }
    mcp_.error = std::move(error);
  }
}

std::pair<bool, std::optional<std::vector<Part>>> CopilotState::mcp_state() const {
  std::lock_guard lock(mcp_mu_);
  return {mcp_.stop.has_value(), mcp_.error};
}

void CopilotState::answer_approval(const Uuid& request, bool approved) { approvals.answer(request, approved); }

void CopilotState::stop_chat(const Uuid& chat) {
  {
    std::lock_guard lock(running_mu_);
    if (auto it = running_.find(chat); it != running_.end()) it->second.set(true);
  }
  // Runs even when the chat has no registered turn, and after running_mu_ is released.
  approvals.deny_chat(chat);
}

model::McpStatus mcp_status(const CopilotApp& app) {
  const auto s = app.state->settings();
  auto [running, error] = app.state->mcp_state();
  return model::McpStatus{s.mcpEnabled, s.mcpPort, s.mcpToken, running, std::move(error)};
}

std::string settings_view_json(const CopilotApp& app) {
  const auto s = app.state->settings();
  std::vector<Uuid> ids;
  {
    auto guard = app.vault->lock();
    ids = guard->secret_ids();
  }
  auto has = [&](const Uuid& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  model::SettingsView view{s.provider,      s.models,
                           s.openaiBaseUrl, s.ollamaBaseUrl,
                           s.approval,      model::KeysSaved{has(model::kAnthropicKeyId), has(model::kOpenaiKeyId)},
                           mcp_status(app)};
  std::string out = json::serialize(view);
  if (auto err = app.state->settings_error()) {
    // Reopens the serialized object by removing its last brace: {"a":1} becomes
    // {"a":1,"settingsError":...}. This relies on the view being a non-empty object.
    out.pop_back();
    out += ",\"settingsError\":";
    write_parts_json(out, *err);
    out += "}";
  }
  return out;
}

std::expected<std::string, Error> store_provider_key(const CopilotApp& app, model::Provider provider,
                                                     const std::optional<SecretString>& key) {
  if (provider != model::Provider::Ollama) {
    const Uuid id = provider == model::Provider::Anthropic ? model::kAnthropicKeyId : model::kOpenaiKeyId;
    // The guard ends with this block, before settings_view_json locks the vault again.
    auto guard = app.vault->lock();
    auto unlocked = guard->unlocked();
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    const std::string_view trimmed = key ? text::trim(key->view()) : std::string_view();
    std::expected<void, Error> done;
    // A key of only spaces trims to empty and so removes the stored one.
    if (!trimmed.empty()) done = (*unlocked)->set_secret(id, SecretString(trimmed));
    else done = (*unlocked)->forget_secrets(std::span<const Uuid>(&id, 1));
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return settings_view_json(app);
}

void apply_input(model::Settings& s, const model::SettingsInput& input) {
  s.provider = input.provider;
  s.models = input.models;
  s.openaiBaseUrl = std::string(text::trim(input.openaiBaseUrl));
  s.ollamaBaseUrl = std::string(text::trim(input.ollamaBaseUrl));
}

rt::Task<std::expected<std::string, Error>> save_settings_input(CopilotApp& app, model::SettingsInput input) {
  const bool changed = app.state->update([&](model::Settings& s) {
    // Compared before the fields are overwritten. A new port counts as a change, a new approval
    // mode alone does not.
    const bool mcp_changed = s.mcpEnabled != input.mcpEnabled || s.mcpPort != input.mcpPort;
    apply_input(s, input);
    s.approval = input.approval;
    s.mcpEnabled = input.mcpEnabled;
    s.mcpPort = input.mcpPort;
    return mcp_changed;
  });
  if (auto saved = app.state->save_settings(); !saved) co_return std::unexpected(std::move(saved.error()));
  // Restarts only after the file is written, and outside the settings lock, so the restart can
  // read the new settings.
  if (changed && app.mcp_restart) co_await app.mcp_restart(app);
  co_return settings_view_json(app);
}

}  // namespace hal::copilot
