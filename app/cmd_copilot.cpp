/*
 * Connects the page's copilot commands to the functions and shared state of core/copilot. Quick
 * reads and changes of the state run inline, chat files go through the blocking pool, and the
 * commands that await a coroutine are tasks. The bodies capture the CopilotApp by reference and
 * reach its state through it when they run, so it must outlive the dispatcher; Application ensures
 * this by declaring its dispatcher after the copilot.
 */
#include <algorithm>

#include "app/commands.hpp"
#include "core/copilot/chats.hpp"
#include "core/copilot/state.hpp"
#include "core/copilot/turn.hpp"

namespace hal::app {

void register_copilot_commands(Dispatcher& d, copilot::CopilotApp& app) {
  using copilot::CopilotApp;
  d.add<>("copilot_settings", Exec::Inline, {}, [&app]() -> Reply { return copilot::settings_view_json(app); });
  // A missing key arrives as an empty optional, which stays distinct from a key that is present
  // but empty; store_provider_key decides what either means.
  d.add<model::Provider, Opt<SecretString>>(
      "copilot_set_key", Exec::Inline, {"provider", "key"},
      [&app](model::Provider provider, const std::optional<SecretString>& key) -> Reply {
        return copilot::store_provider_key(app, provider, key);
      });
  d.add<Uuid>("copilot_stop", Exec::Inline, {"chatId"}, [&app](const Uuid& chat) -> Reply {
    // The reply is null whatever the id names, so the page cannot learn from it whether a turn was
    // running.
    app.state->stop_chat(chat);
    return reply_null();
  });
  d.add<Uuid, bool>("agent_approve", Exec::Inline, {"requestId", "approved"},
                    [&app](const Uuid& request, bool approved) -> Reply {
                      app.state->answer_approval(request, approved);
                      return reply_null();
                    });

  // Chat files may hold many screenshots: read and written off the window's thread.
  d.add<>("copilot_chats", Exec::Blocking, {}, [&app]() -> Reply {
    std::vector<model::ChatSummary> list;
    // The summaries keep the order in which list_chat_files gives the headers; with no chats the
    // reply is an empty list, not an error.
    for (const auto& h : copilot::list_chat_files(app.state->chats_dir())) list.push_back(model::ChatSummary::of(h));
    return reply_record(list);
  });
  d.add<Uuid>("copilot_chat", Exec::Blocking, {"id"}, [&app](const Uuid& id) -> Reply {
    return reply_of(copilot::load_chat_for_view(app.state->chats_dir(), id));
  });
  d.add<Uuid>("copilot_delete_chat", Exec::Blocking, {"id"}, [&app](const Uuid& id) -> Reply {
    return reply_of(copilot::delete_chat_file(app.state->chats_dir(), id));
  });

  // The arguments are taken by value because the coroutine suspends, and references to the
  // caller's values could dangle by the time it resumes. The captured app is read through the
  // closure, not the coroutine frame, so the registered body must also stay alive while a call is
  // in flight.
  d.add<Opt<Uuid>, std::string, Opt<Uuid>, std::string, ChannelArg>(
      "copilot_send", Exec::Task, {"chatId", "text", "sessionId", "lang", "onEvent"},
      [&app](std::optional<Uuid> chat, std::string text, std::optional<Uuid> session, std::string lang,
             session::ChannelPtr on_event) -> rt::Task<Reply> {
        auto r = co_await copilot::copilot_send(app, chat, std::move(text), session, std::move(lang),
                                                std::move(on_event));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return reply_text(*r);
      });
  d.add<model::SettingsInput, Opt<SecretString>>(
      "copilot_test", Exec::Task, {"settings", "apiKey"},
      [&app](model::SettingsInput input, std::optional<SecretString> key) -> rt::Task<Reply> {
        auto r = co_await copilot::copilot_test(app, std::move(input), std::move(key));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return reply_text(*r);
      });
  d.add<model::SettingsInput>("copilot_save_settings", Exec::Task, {"settings"},
                              [&app](model::SettingsInput input) -> rt::Task<Reply> {
                                // The awaited result is returned as it is, without the unwrapping
                                // the two tasks above need. Saving can also restart the MCP server
                                // through app.mcp_restart.
                                co_return co_await copilot::save_settings_input(app, std::move(input));
                              });
}

}  // namespace hal::app
