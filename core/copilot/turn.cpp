/*
 * Carries one user message through a copilot turn. copilot_send loads or creates the chat,
 * registers the turn, saves the message and starts run_turn on a strand. run_turn alternates
 * between model_call and the toolbox, feeding each round of tool results back as the next prompt
 * until a response asks for no tools, is cut off or fails, the user stops, or the call limit is
 * reached. SharedHost collects the streamed text and the chat record, each under its own mutex,
 * and saves the chat before each model call. copilot_test sends a single request through
 * model_call.
 */
#include "core/copilot/turn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/copilot/chats.hpp"
#include "core/copilot/tool_support.hpp"
#include "core/model/text.hpp"
#include "core/runtime/queue.hpp"
#include "core/ssh_session/session.hpp"

namespace hal::copilot {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The number is spelled out in the text, so it has to change together with kMaxTurns.
constexpr std::string_view kTurnLimit = "reached the limit of 30 model calls in one turn";

// The hook of a turn: before each model call it saves the conversation about to be sent, refreshes the
// system prompt and prunes old screenshots from what is sent; before each tool call it notes the call's id.
class Steps {
 public:
  explicit Steps(std::shared_ptr<SharedHost> host) : host_(std::move(host)) {}

  // The full conversation is kept in sent_ and saved before pruning, so old screenshots are
  // missing only from what is sent. The prompt is present during the pruning and is then popped,
  // because run_turn appends its own unpruned copy.
  std::pair<std::string, Conversation> prepare_request(const Message& prompt, const Conversation& history) {
    Conversation conversation = history;
    conversation.push_back(prompt);
    {
      std::lock_guard lock(mu_);
      sent_ = conversation;
    }
    host_->record_history(conversation);
    prune_old_screenshots(conversation, 2);
    conversation.pop_back();
    // Built anew for each call, so a directory change made by a tool can show in the next request.
    return {build_system_prompt(*host_), std::move(conversation)};
  }
  void keep_text(std::string call_id) {
    std::lock_guard lock(mu_);
    call_id_ = std::move(call_id);
  }
  // Swapping the id out means a kept id is used once; a call without one gets a random id.
  std::string take_call_id() {
    std::lock_guard lock(mu_);
    std::optional<std::string> id;
    id.swap(call_id_);
    return id ? std::move(*id) : Uuid::random().to_string();
  }
  // What a turn that ends early leaves as its history: the conversation of the last request,
  // without the response that followed. A stop halfway through several tool calls therefore leaves
  // no call of that response without its result.
  Conversation sent_or(const Conversation& fallback) {
    std::lock_guard lock(mu_);
    return sent_ ? *sent_ : fallback;
  }

 private:
  std::shared_ptr<SharedHost> host_;
  std::mutex mu_;
  std::optional<std::string> call_id_;
  std::optional<Conversation> sent_;
};

// model_call sets exactly one of the three, and run_turn relies on that when it dereferences done.
struct CallOutcome {
  std::optional<CallDone> done;
  std::optional<LlmFailure> failure;
  bool stopped = false;
};

// One model call: its items are taken as they come; the stop signal is looked at before every wait and wins
// when both are ready, and it cancels the transfer at once.
rt::Task<CallOutcome> model_call(CopilotApp& app, const ProviderClient& client, const ModelRequest& request,
                                 const StopSignal* stop, SharedHost* host) {
  CallOutcome outcome;
  // A stop that came while the previous step ended (a denial on Stop ends the call it answers) sends nothing.
  if (stop && stop->is_set()) {
    outcome.stopped = true;
    co_return outcome;
  }
  auto http = build_http_request(client, request);
  if (!http) {
    outcome.failure = std::move(http.error());
    co_return outcome;
  }
  auto [tx, rx] = rt::unbounded<StreamItem>();
  auto bell = std::make_shared<rt::Doorbell>();
  // The queue and the stop ring the same bell, so one wait covers both. The lambdas share
  // ownership of the bell, so a late ring still finds it alive after this call has returned.
  rx.set_notify([bell] { bell->ring(); });
  if (stop) stop->on_set([bell] { bell->ring(); });
  auto transfer = app.http->start(std::move(*http), make_call_sink(client, request.stream, std::move(tx)));
  for (;;) {
    if (stop && stop->is_set()) {
      transfer->cancel();
      outcome.stopped = true;
      break;
    }
    if (auto item = rx.try_recv()) {
      if (auto* t = std::get_if<TextDelta>(&*item)) {
        if (host) host->push_text(t->text);
        continue;
      }
      // Whatever is neither a text delta nor a CallDone is read as CallFailed, so another
      // alternative in StreamItem would need a branch of its own here.
      if (auto* d = std::get_if<CallDone>(&*item)) outcome.done = std::move(*d);
      else outcome.failure = std::move(std::get<CallFailed>(*item).failure);
      break;
    }
    // Checked only once try_recv has come back empty, so a result still in the queue wins over
    // this failure.
    if (rx.ended()) {
      outcome.failure = LlmFailure{.transport = true, .text = "the HTTP client stopped"};
      break;
    }
    co_await bell->wait();
  }
  // The same signal serves the next call of the turn, so this call's hook is taken off before
  // returning.
  if (stop) stop->on_set(nullptr);
  rx.close();
  co_return outcome;
}

rt::Task<bool> wait_stop(StopSignal stop) {
  auto v = co_await stop.wait();
  co_return v.has_value();
}

json::Value text_part(std::string_view text) { return json::Value{{"type", "text"}, {"text", text}}; }

// The tool result as the history keeps it: empty output is one empty text; a failure with exactly one text
// carries that text, any other failure the JSON of its parts.
json::Value tool_result_part(const ToolCall& call, const std::string& id, const ToolOutput& out) {
  json::Value parts = json::Value::array();
  for (const auto& c : out.content) {
    if (const auto* t = std::get_if<TextContent>(&c)) {
      parts.push_back(text_part(t->text));
    } else {
      const auto& img = std::get<ImageContent>(c);
      std::string media = img.media_type.starts_with("image/") ? img.media_type.substr(6) : img.media_type;
      parts.push_back(
          json::Value{{"type", "image"}, {"data", {{"type", "base64"}, {"value", img.data}}}, {"media_type", media}});
    }
  }
  // Comes before the error check, so a failure without content is already one empty text and stays
  // as it is.
  if (parts.empty()) parts.push_back(text_part(""));
  // Example: a failed call with a text and a screenshot becomes one text that holds the JSON array
  // of both parts.
  if (out.is_error && !(parts.size() == 1 && parts[0]["type"] == "text")) {
    parts = json::Value::array({text_part(parts.dump())});
  }
  json::Value r = json::Value::object();
  r["type"] = "toolresult";
  r["call"] = json::Value{{call.local_id ? "local" : "provider", id}};
  r["name"] = call.name;
  r["content"] = std::move(parts);
  if (out.is_error) r["is_error"] = true;
  return r;
}

// Callers pass only Length or ContentFilter; any other value would be reported as filtered.
Error no_answer(const ProviderClient& client, Finish finish) {
  LlmFailure f;
  if (finish == Finish::Length) {
    f.text = "the model gave no answer: " + std::string(kOutOfBudget);
  } else {
    f.text = "the model gave no answer: " + std::string(kFiltered);
    f.refusal = true;
  }
  return map_provider_error(client, f);
}

std::string_view protocol_label(session::SessionKind k) {
  switch (k) {
    case session::SessionKind::ssh: return "SSH";
    case session::SessionKind::rdp: return "RDP";
    case session::SessionKind::local: return "local shell";
    case session::SessionKind::serial: return "Serial";
  }
  return "SSH";
}

std::string_view language_name(std::string_view lang) {
  if (lang == "pt") return "Brazilian Portuguese";
  if (lang == "es") return "Spanish";
  if (lang == "zh") return "Simplified Chinese";
  return "English";
}

}  // namespace

Uuid SharedHost::chat_id() const {
  std::lock_guard lock(chat_mu_);
  return chat_.id;
}

// Without a channel the event is dropped, and a failed send is ignored, so the turn goes on when
// nobody listens.
void SharedHost::send(const model::CopilotEvent& event) const {
  if (on_event_) (void)on_event_->send_json(json::serialize(event));
}

void SharedHost::push_text(std::string_view delta) {
  {
    std::lock_guard lock(text_mu_);
    pending_text_.append(delta);
  }
  send(model::CopilotText{std::string(delta)});
}

// The text is swapped out and text_mu_ released before chat_mu_ is taken, so the two locks are not
// held together here. Blank text is dropped; other text keeps its surrounding spaces.
void SharedHost::flush_text() {
  std::string taken;
  {
    std::lock_guard lock(text_mu_);
    taken.swap(pending_text_);
  }
  if (text::trim(taken).empty()) return;
  std::lock_guard lock(chat_mu_);
  chat_.items.emplace_back(model::ChatAssistant{std::move(taken)});
}

void SharedHost::emit_tool_item(const model::ToolItem& item) {
  send(model::CopilotTool{item});
  std::lock_guard lock(chat_mu_);
  chat_.put_tool_item(item);
}

std::expected<void, Error> SharedHost::save_chat() {
  std::lock_guard lock(chat_mu_);
  return save_chat_file(app_.state->chats_dir(), chat_);
}

// Flushes first so that text streamed before a tool round is among the items that get saved. The
// inner block gives chat_mu_ back because save_chat takes it again, and a failed save doesn't end
// the turn.
void SharedHost::record_history(const Conversation& messages) {
  flush_text();
  {
    std::lock_guard lock(chat_mu_);
    chat_.messages = to_json(messages);
  }
  (void)save_chat();
}

std::string build_system_prompt(const SharedHost& host) {
  std::string focus = "No session tab is focused; use list_sessions or list_connections when you need one.";
  if (const auto& id = host.focused()) {
    if (auto info = session_info_by_id(host.app(), *id)) {
      std::string dir;
      if (info->kind == session::SessionKind::ssh) {
        if (auto ssh = find_ssh_session_for_tool(host.app(), *id); ssh && ssh->cwd) {
          if (auto cwd = ssh::session_cwd(*ssh)) dir = ", current directory " + *cwd;
        }
      }
      focus = "The user is looking at the " + std::string(protocol_label(info->kind)) + " session \"" + info->name +
              "\" on " + info->host + " (session_id " + id->to_string() + dir + ").";
    }
  }
  std::string p =
      "You are the copilot built into Halcyra, an SSH/RDP client. You help the user operate their servers by "
      "running commands over SSH and by looking at and controlling Windows desktops over RDP.\n";
  p += focus + "\n";
  p += "Guidelines:\n";
  p += "- Prefer run_command for non-interactive commands: it runs in the terminal's current directory on a "
       "separate channel and returns the output. Use type_in_terminal only for interactive programs or when the "
       "user wants to watch.\n";
  p += "- Every action may need the user's approval; if one is denied, don't retry it unless asked.\n";
  p += "- Explain briefly before doing anything destructive, and prefer read-only checks first.\n";
  p += "- Never ask for, print or try to read passwords, private keys or tokens.\n";
  p += "- For RDP, call read_screen first and use the screenshot's pixel coordinates; check the screen again after "
       "acting.\n";
  p += "- Be concise. Use Markdown, and code blocks for commands and output.\n";
  p += "- Answer in " + std::string(language_name(host.lang())) + ".";
  return p;
}

rt::Task<TurnResult> run_turn(std::shared_ptr<SharedHost> host, Message user_message, Conversation history,
                              StopSignal stop) {
  CopilotApp& app = host->app();
  // The history to return when the turn ends before its first request: it already holds the user's
  // message.
  Conversation request_history = history;
  request_history.push_back(user_message);
  const auto settings = app.state->settings();
  auto client = provider_client(app, settings, std::nullopt);
  if (!client) co_return TurnResult{std::move(request_history), std::move(client.error())};
  if (auto ok = check_key_transport(*client); !ok)
    co_return TurnResult{std::move(request_history), std::move(ok.error())};
  const std::vector<ToolDef> tools = app.toolbox ? app.toolbox->definitions() : std::vector<ToolDef>{};

  Steps steps(host);
  // After one tool round new_messages is user, assistant, results, while call_history is the old
  // history plus user and assistant, and prompt is the results. history itself stays untouched
  // until the final answer joins it with new_messages.
  Conversation new_messages{user_message};
  Conversation call_history = history;  // what precedes the coming call's prompt
  Message prompt = user_message;
  for (int call = 1;; ++call) {
    // Calls 1 to kMaxTurns are sent; the one after that ends the turn with an error and the
    // history last sent.
    if (call > kMaxTurns) {
      co_return TurnResult{steps.sent_or(request_history),
                           map_provider_error(*client, LlmFailure{.text = std::string(kTurnLimit)})};
    }
    auto [system, sent] = steps.prepare_request(prompt, call_history);
    sent.push_back(prompt);
    // request only points at sent and tools, which live in this frame until the call is over.
    const ModelRequest request{std::move(system), &sent, &tools, true};
    CallOutcome outcome = co_await model_call(app, *client, request, &stop, host.get());
    if (outcome.stopped) co_return TurnResult{steps.sent_or(request_history), std::nullopt};
    if (outcome.failure) {
      co_return TurnResult{steps.sent_or(request_history), map_provider_error(*client, *outcome.failure)};
    }
    CallDone& done = *outcome.done;
    const bool cut = done.finish == Finish::Length || done.finish == Finish::ContentFilter;
    // A cut response with nothing in it is an error alone; one with some text or calls is kept in
    // the history and reported as ai.truncated or ai.refused below.
    if (cut && done.text.empty() && done.calls.empty()) {
      co_return TurnResult{steps.sent_or(request_history), no_answer(*client, done.finish)};
    }
    new_messages.push_back(done.message);
    // A cut response ends the turn even if it holds tool calls; they are not run.
    if (cut || done.calls.empty()) {
      Conversation final_history = std::move(history);
      for (auto& m : new_messages) final_history.push_back(std::move(m));
      std::optional<Error> error;
      if (done.finish == Finish::Length) error.emplace(UserError("ai.truncated"));
      else if (done.finish == Finish::ContentFilter) error.emplace(UserError("ai.refused").with_param("category", ""));
      co_return TurnResult{std::move(final_history), std::move(error)};
    }
    // The calls of one response run one after another, in the response's order.
    json::Value results = json::Value::array();
    for (const auto& tc : done.calls) {
      if (stop.is_set()) co_return TurnResult{steps.sent_or(request_history), std::nullopt};
      steps.keep_text(tc.id);
      const std::string id = steps.take_call_id();
      ToolOutput out;
      if (!app.toolbox) {
        // Given to the model as a failed tool result, so the turn goes on and the model can answer
        // without tools.
        out = ToolOutput{{TextContent{"agent.unknownTool (tool=" + tc.name + ")"}}, true};
      } else {
        // The first to finish cancels the other; index 1 means the stop won, and the results
        // gathered in this round are dropped.
        auto r = co_await (app.toolbox->call(host, id, tc.name, tc.arguments) || wait_stop(stop));
        if (r.index() == 1) co_return TurnResult{steps.sent_or(request_history), std::nullopt};
        out = std::move(std::get<0>(r));
      }
      results.push_back(tool_result_part(tc, id, out));
    }
    Message result_message = json::Value::object();
    result_message["role"] = "user";
    result_message["content"] = std::move(results);
    call_history.push_back(prompt);
    call_history.push_back(done.message);
    new_messages.push_back(result_message);
    prompt = std::move(result_message);
  }
}

rt::Task<std::expected<std::string, Error>> copilot_send(CopilotApp& app, std::optional<Uuid> chat_id, std::string text,
                                                         std::optional<Uuid> session_id, std::string lang,
                                                         session::ChannelPtr on_event) {
  CopilotState& st = *app.state;
  st.set_focused(session_id);
  StopSignal stop;
  model::Stored chat;
  Conversation history;
  auto send = [&](const model::CopilotEvent& e) {
    if (on_event) (void)on_event->send_json(json::serialize(e));
  };
  if (chat_id) {
    // Chat files may be large: read on the blocking pool. The work captures only references to this frame
    // (run_blocking's callable must be trivially destructible with this compiler's coroutines).
    const std::filesystem::path dir = st.chats_dir();
    const Uuid wanted = *chat_id;
    std::expected<LoadedChat, Error> loaded = std::unexpected(Error::message("not read"));
    if (app.runtime)
      loaded = co_await app.runtime->run_blocking([&dir, &wanted] { return load_chat_file(dir, wanted); });
    else loaded = load_chat_file(dir, wanted);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // From here the chat counts as busy: a second send to it fails until end_turn.
    if (!st.begin_turn(loaded->chat.id, stop)) co_return std::unexpected(Error(UserError("chat.busy")));
    chat = std::move(loaded->chat);
    history = std::move(loaded->history);
  } else {
    std::optional<std::string> connection;
    if (session_id) {
      if (auto info = session_info_by_id(app, *session_id)) connection = info->name;
    }
    chat = new_chat_record(text, std::move(connection));
    st.begin_turn(chat.id, stop);
    send(model::CopilotChat{chat.id, chat.title});
  }
  const Uuid id = chat.id;
  // Ends the turn exactly once, through the explicit call below or through the destructor on an
  // early return.
  struct Running {
    CopilotState& st;
    Uuid id;
    bool on = true;
    void end() {
      if (on) st.end_turn(id);
      on = false;
    }
    ~Running() { end(); }
  } running{st, id};

  chat.items.emplace_back(model::ChatUser{text});
  chat.messages = to_json(history);
  // The user's message is on disk before the model is called. The messages are emptied afterwards
  // because record_history, or the step after the turn, fills them in again.
  if (auto saved = save_chat_file(st.chats_dir(), chat); !saved) co_return std::unexpected(std::move(saved.error()));
  chat.messages = json::Value::array();

  auto host = std::make_shared<SharedHost>(app, std::move(lang), on_event, std::move(chat), session_id);
  // The turn runs on a strand of its own. Its waits race a tool's answer, an approval or a timer against the
  // stop (awaitable operators): the branch that ends first cancels the other, and that must not happen while
  // the other completes on a second worker (the cancellation handler would run after its frame freed it).
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto turn = run_turn(host, user_text_message(text), std::move(history), stop);
  TurnResult result = co_await boost::asio::co_spawn(strand, std::move(turn), boost::asio::use_awaitable);

  // Done before the closing events, so a client that sends again on CopilotDone is not refused as
  // busy.
  running.end();
  // Picks up text that was streamed after the last record_history, such as the final answer or the
  // part shown before a stop.
  host->flush_text();
  host->with_chat([&](model::Stored& c) {
    c.messages = to_json(result.history);
    // Open items are copied first, because put_tool_item changes the list the loop walks over.
    std::vector<model::ToolItem> open;
    for (const auto& item : c.items) {
      if (const auto* t = std::get_if<model::ChatTool>(&item)) {
        if (t->status == model::ToolStatus::Pending || t->status == model::ToolStatus::Running) open.push_back(*t);
      }
    }
    for (auto& t : open) {
      t.status = model::ToolStatus::Denied;
      send(model::CopilotTool{t});
      c.put_tool_item(t);
    }
  });
  // When this save fails the caller gets the error as the return value and no closing events are
  // sent.
  if (auto saved = host->save_chat(); !saved) co_return std::unexpected(std::move(saved.error()));
  if (result.error) send(model::CopilotError{error_parts(*result.error)});
  send(model::CopilotDone{});
  co_return id.to_string();
}

rt::Task<std::expected<std::string, Error>> copilot_test(CopilotApp& app, model::SettingsInput input,
                                                         std::optional<SecretString> api_key) {
  auto settings = app.state->settings();
  apply_input(settings, input);
  std::optional<SecretString> key;
  if (api_key) {
    const auto trimmed = text::trim(api_key->view());
    if (!trimmed.empty()) key.emplace(trimmed);
    api_key.reset();
  }
  auto client = provider_client(app, settings, std::move(key));
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (auto ok = check_key_transport(*client); !ok) co_return std::unexpected(std::move(ok.error()));
  const Conversation messages{user_text_message("ping")};
  const std::vector<ToolDef> no_tools;
  // No streaming, host or stop signal: no events are sent, and the call ends only with a result or
  // a failure, so done is set once the failure has been ruled out.
  const ModelRequest request{std::string(kConnectivityPreamble), &messages, &no_tools, false};
  CallOutcome outcome = co_await model_call(app, *client, request, nullptr, nullptr);
  if (outcome.failure) co_return std::unexpected(map_provider_error(*client, *outcome.failure));
  const CallDone& done = *outcome.done;
  // A response cut for length still proves the connection when it carries some text; only an empty
  // one is an error.
  if ((done.finish == Finish::Length || done.finish == Finish::ContentFilter) && done.text.empty()) {
    co_return std::unexpected(no_answer(*client, done.finish));
  }
  co_return done.text;
}

}  // namespace hal::copilot
