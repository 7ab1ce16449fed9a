/*
 * Runs one agent tool call: dispatch_agent_tool compares the exact tool name and hands the call to
 * a local helper or to the terminal and RDP tools, and failures come back as the error side of
 * ToolResult. Saved connections are read from the store under its lock, while open sessions come
 * from the application's session list. The coroutines hold the context by reference, so it must
 * outlive the awaited call; arguments and ids are taken by value and live in the coroutine frame.
 */
#include "core/agent/executor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_set>

#include "core/agent/rdp_tools.hpp"
#include "core/agent/terminal_tools.hpp"
#include "core/copilot/app.hpp"
#include "core/ssh_session/session.hpp"
#include "core/store/connection_store.hpp"

namespace hal::agent {
namespace {

// The tool answers before a session exists, so this text sends the model to list_sessions instead
// of giving an id.
constexpr std::string_view kOpening =
    "Opening the connection in a new tab. The user may be asked for a password. Call list_sessions in a few "
    "seconds to get its session_id.";

std::string_view protocol_word(model::Protocol p) {
  switch (p) {
    case model::Protocol::Ssh: return "ssh";
    case model::Protocol::Rdp: return "rdp";
    case model::Protocol::Serial: return "serial";
  }
  // Reached only by a value outside the three enumerators, which is then shown as ssh.
  return "ssh";
}

// The names of the folder and its ancestors, outermost first, joined by " / ". The walk stops at a folder
// without a parent, at an id the list lacks, and at a folder already noted (a hand-edited file may hold a
// cycle).
std::string folder_path(const model::Tree& tree, const std::optional<Uuid>& folder) {
  // Views of the names inside the tree, not copies: the tree must stay unchanged until `out` is
  // built, which list_connections ensures by holding the store lock.
  std::vector<std::string_view> names;
  std::unordered_set<Uuid> seen;
  std::optional<Uuid> at = folder;
  // insert reports false for an id already noted, which ends a cycle: with A under B and B under
  // A, a start at A collects A, B and stops.
  while (at && seen.insert(*at).second) {
    const model::Folder* found = nullptr;
    for (const auto& f : tree.folders) {
      if (f.id == *at) {
        found = &f;
        break;
      }
    }
    // A dangling parent id keeps the names found so far, so the path is merely shorter.
    if (!found) break;
    names.push_back(found->name);
    at = found->parentId;
  }
  std::string out;
  // The walk went from the inside out, so it is read backwards: "Web" inside "Prod" was collected
  // as Web, Prod and gives "Prod / Web".
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += " / ";
    out.append(*it);
  }
  return out;
}

// Without a store the model gets an empty array, not an error.
ToolResult list_connections(const copilot::CopilotApp& app) {
  json::Value list = json::Value::array();
  if (app.store) {
    // Held for the whole loop, because `tree` and the connections are references into the guarded
    // store.
    auto guard = app.store->lock();
    const model::Tree& tree = guard->tree();
    for (const auto& c : tree.connections) {
      json::Value o = json::Value::object();
      o["connection_id"] = c.id.to_string();
      o["name"] = c.name;
      o["protocol"] = protocol_word(c.protocol);
      o["host"] = c.host;
      o["port"] = c.port;
      o["user"] = c.username;
      o["folder"] = folder_path(tree, c.folderId);
      list.push_back(std::move(o));
    }
  }
  return copilot::json_tool_result(list);
}

ToolResult list_sessions(const copilot::CopilotApp& app, const std::optional<Uuid>& focus) {
  const auto entries = app.sessions->infos();
  return copilot::json_tool_result(copilot::sessions_json(app, entries, focus));
}

// Opens nothing itself: it checks that the id is known, emits an event that carries it and returns
// at once.
ToolResult open_connection(const copilot::CopilotApp& app, const json::Value& args) {
  const auto id = Uuid::parse(string_arg(args, "connection_id"));
  bool exists = false;
  if (id && app.store) {
    // The guard ends with this block, so the lock is no longer held when app.emit runs.
    auto guard = app.store->lock();
    exists = store::find_in(guard->tree(), *id) != nullptr;
  }
  if (!exists) return std::unexpected(Error(UserError("conn.notFound")));
  if (app.emit) {
    json::Value payload = json::Value::object();
    payload["connectionId"] = id->to_string();
    app.emit("agent-open-connection", payload.dump());
  }
  return std::vector<copilot::ToolContent>{copilot::TextContent{std::string(kOpening)}};
}

std::string terminal_text(const ssh::ScreenSnapshot& screen) {
  return "Terminal " + std::to_string(screen.cols) + "x" + std::to_string(screen.rows) + ", cursor at row " +
         std::to_string(screen.cursor_row) + " col " + std::to_string(screen.cursor_col) + ":\n" + screen.contents;
}

// Settles the session first, from the arguments or the focus, then tries it as SSH, whose screen
// is returned as text; a session not found there is read through the RDP path.
rt::Task<ToolResult> read_screen(const AgentContext& ctx, json::Value args, std::optional<Uuid> focus) {
  auto id = copilot::find_session_for_tool(*ctx.app, args, focus);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (auto ssh = copilot::find_ssh_session_for_tool(*ctx.app, *id)) {
    co_return std::vector<copilot::ToolContent>{copilot::TextContent{terminal_text(ssh::session_screen(*ssh))}};
  }
  const Uuid session = *id;
  co_return co_await read_session_screen(ctx, session);
}

}  // namespace

// Other types are not converted: a connection_id of 42 gives the empty text, just as a missing key
// does.
std::string string_arg(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

rt::Task<void> pause_for(std::chrono::milliseconds time) {
  // The timer lives in the coroutine frame until the wait ends and uses the coroutine's own
  // executor, so no thread is blocked meanwhile.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, time);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

rt::Task<ToolResult> read_session_screen(const AgentContext& ctx, Uuid session) {
  co_return co_await rdp_read_screen(ctx, session);
}

rt::Task<ToolResult> wait_and_read_screen(const AgentContext& ctx, Uuid session) {
  // The pause comes before the reading; otherwise the image could show the screen as it was before
  // the action took effect.
  co_await pause_for(ctx.waits.settle_rdp);
  auto screen = co_await read_session_screen(ctx, session);
  // A failed reading is returned as the error alone, without the "Done." text.
  if (!screen) co_return std::unexpected(std::move(screen.error()));
  std::vector<copilot::ToolContent> out{copilot::TextContent{"Done. Current screen:"}};
  for (auto& c : *screen) out.push_back(std::move(c));
  co_return out;
}

rt::Task<ToolResult> dispatch_agent_tool(const AgentContext& ctx, std::string tool, json::Value args,
                                         std::optional<Uuid> focus) {
  if (!ctx.app || !ctx.app->sessions) internal_fault("agent tool called without the application state");
  const copilot::CopilotApp& app = *ctx.app;
  if (tool == "list_connections") co_return list_connections(app);
  if (tool == "list_sessions") co_return list_sessions(app, focus);
  if (tool == "open_connection") co_return open_connection(app, args);
  if (tool == "read_screen") co_return co_await read_screen(ctx, std::move(args), focus);
  if (tool == "run_command") co_return co_await run_command_tool(ctx, std::move(args), focus);
  if (tool == "type_in_terminal") co_return co_await type_in_terminal_tool(ctx, std::move(args), focus);
  // The name is moved away only inside this branch, so the error below can still quote it.
  if (is_rdp_tool(tool)) co_return co_await run_rdp_tool(ctx, std::move(tool), std::move(args), focus);
  co_return std::unexpected(Error(UserError("agent.unknownTool").with_param("tool", tool)));
}

}  // namespace hal::agent
