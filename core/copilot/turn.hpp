#pragma once
// One copilot turn: the user's message goes to the configured model with the chat's history, the model's
// text streams to the panel as events, its tool calls go to the toolbox one after another, and the chat is
// saved before every model call and at the end.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/copilot/app.hpp"
#include "core/copilot/history.hpp"
#include "core/copilot/providers.hpp"
#include "core/copilot/state.hpp"
#include "core/model/chat.hpp"
#include "core/session/channel.hpp"

namespace hal::copilot {

inline constexpr int kMaxTurns = 30;
inline constexpr std::string_view kConnectivityPreamble = "You are a connectivity test. Reply with the single word OK.";

// What one turn shares with its hook and its tool calls.
class SharedHost {
 public:
  SharedHost(CopilotApp& app, std::string lang, session::ChannelPtr on_event, model::Stored chat,
             std::optional<Uuid> focused)
      : app_(app), lang_(std::move(lang)), on_event_(std::move(on_event)), chat_(std::move(chat)), focused_(focused) {}

  [[nodiscard]] CopilotApp& app() const { return app_; }
  [[nodiscard]] const std::string& lang() const { return lang_; }
  [[nodiscard]] const session::ChannelPtr& channel() const { return on_event_; }
  [[nodiscard]] const std::optional<Uuid>& focused() const { return focused_; }
  [[nodiscard]] Uuid chat_id() const;

  // Sends one event on the turn's channel (a failed send is ignored).
  void send(const model::CopilotEvent& event) const;
  // Adds to the pending text and sends it as a text event.
  void push_text(std::string_view delta);
  // Pending text that is not blank becomes an assistant item.
  void flush_text();
  // Sends the item as a tool event and records it in the chat.
  void emit_tool_item(const model::ToolItem& item);
  [[nodiscard]] std::expected<void, Error> save_chat();
  // Flushes, makes the messages the chat's and saves (a failure is dropped).
  void record_history(const Conversation& messages);
  // Runs f on the chat under its lock.
  template <class F>
  auto with_chat(F&& f) {
    std::lock_guard lock(chat_mu_);
    return f(chat_);
  }

 private:
  CopilotApp& app_;
  std::string lang_;
  session::ChannelPtr on_event_;
  mutable std::mutex chat_mu_;
  model::Stored chat_;
  std::mutex text_mu_;
  std::string pending_text_;
  std::optional<Uuid> focused_;
};

// The system prompt: who the model is, the focused session, the rules, the reply language.
[[nodiscard]] std::string build_system_prompt(const SharedHost& host);

struct TurnResult {
  Conversation history;
  std::optional<Error> error;
};

// The turn's core: the model calls and tool calls, until the model is done, fails, or the turn is stopped.
[[nodiscard]] rt::Task<TurnResult> run_turn(std::shared_ptr<SharedHost> host, Message user_message,
                                            Conversation history, StopSignal stop);

// copilot_send: answers the chat id; rejected only when the chat cannot be loaded or saved, or is busy.
[[nodiscard]] rt::Task<std::expected<std::string, Error>> copilot_send(CopilotApp& app, std::optional<Uuid> chat_id,
                                                                       std::string text, std::optional<Uuid> session_id,
                                                                       std::string lang, session::ChannelPtr on_event);
// copilot_test: the model's answer to "ping" with the settings as sent.
[[nodiscard]] rt::Task<std::expected<std::string, Error>> copilot_test(CopilotApp& app, model::SettingsInput input,
                                                                       std::optional<SecretString> api_key);

}  // namespace hal::copilot
