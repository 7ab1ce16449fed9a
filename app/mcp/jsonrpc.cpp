// The JSON-RPC methods of the MCP endpoint: initialize, ping, tools/list and tools/call. A tool call goes
// through the agent tools' one approval flow, announced by "agent-approval" and reported by "agent-activity".

#include <memory>

#include <boost/asio/this_coro.hpp>

#include "app/mcp/mcp.hpp"
#include "core/agent/call.hpp"
#include "core/agent/definitions.hpp"
#include "core/agent/toolbox.hpp"
#include "core/copilot/state.hpp"
#include "core/model/mapping.hpp"

namespace hal::mcp {
namespace {

constexpr std::string_view kInstructions =
    "Tools to use the user's open Halcyra sessions: run commands over SSH, read terminal screens, and see/control "
    "Windows desktops over RDP. Call list_sessions first. Actions may wait for the user's approval in the app.";

// A response object: "jsonrpc", the id as the client wrote it, then the result or the error.
std::string response(std::string_view id, std::string_view member, const json::Value& value) {
  // The id and member name are spliced in unescaped, so the id must already be JSON text and must
  // not be empty. With id 7, member "result" and an empty object the text is
  // {"jsonrpc":"2.0","id":7,"result":{}}; a string id has to arrive with its quotes.
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += ",\"";
  out += member;
  out += "\":";
  out += json::serialize(value);
  out += '}';
  return out;
}

std::string success(std::string_view id, const json::Value& result) { return response(id, "result", result); }

// A tool's failure or denial travels as a normal result flagged isError, apart from the protocol
// errors that mcp_error_response builds.
json::Value text_result(std::string text, bool is_error) {
  json::Value item = json::Value::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json::Value out = json::Value::object();
  out["content"] = json::Value::array({std::move(item)});
  out["isError"] = is_error;
  return out;
}

json::Value initialize_result(const json::Value& params) {
  json::Value out = json::Value::object();
  // Points into params, so nothing is copied until the answer is built. A string version is echoed
  // back as sent, without comparing it to a list; a missing or non-string one gets the fixed
  // default.
  const json::Value* version = nullptr;
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) version = &*it;
  }
  out["protocolVersion"] = version ? *version : json::Value("2025-06-18");
  out["capabilities"] = {{"tools", {{"listChanged", false}}}};
  out["serverInfo"] = {{"name", "halcyra"}, {"version", "0.2.2"}};
  out["instructions"] = kInstructions;
  return out;
}

// What a call's report hook saw last, so that a call abandoned at one of its waits can close its item.
struct Reported {
  // Empty until the first report, in which case an abandoned call has no item to close.
  std::optional<model::ToolItem> last;
};

// None when the call was abandoned: nobody is there to read an answer.
rt::Task<std::optional<std::string>> tools_call(const copilot::CopilotApp& app, std::string id,
                                                const json::Value& params, agent::AgentWaits waits) {
  std::string name;
  // Points into params, which the awaiting mcp_dispatch keeps alive in its own frame.
  const json::Value* arguments = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = &*it;
  }
  // The name is checked before an item exists, so an unknown tool causes neither an approval
  // request nor an activity event. A missing or non-string name is looked up as empty text.
  bool known = false;
  for (const auto& def : agent::tool_definitions()) known = known || def.name == name;
  if (!known) co_return mcp_error_response(id, -32602, "unknown tool: " + name);
  // Only absent arguments become an empty object; a value of another JSON type is passed on as it
  // came.
  json::Value args = arguments ? *arguments : json::Value::object();

  // The focus is read once, so the description shown for approval, the context and the call all
  // refer to the same session even if the user changes focus during the wait.
  const std::optional<Uuid> focus = app.state->focused();
  // The item gets its own random id, so two clients that both number a request 1 still have
  // distinct items.
  model::ToolItem item{
      "mcp-" + Uuid::random().to_string(), name,         copilot::describe_tool_call(app, name, args, focus),
      model::ToolStatus::Pending,          std::nullopt, model::ToolSource::Mcp};

  agent::AgentContext ctx = agent::copilot_agent_context(app);
  ctx.focused = [focus] { return focus; };
  ctx.waits = waits;

  // Shared because the hooks are moved into run_tool_call, while this coroutine still reads the
  // last report after that call returns.
  auto reported = std::make_shared<Reported>();
  agent::ToolCallHooks hooks;
  hooks.announce = [&app](const Uuid& request, const model::ToolItem& pending) {
    if (app.emit) app.emit("agent-approval", json::serialize(model::ApprovalRequest{request, pending}));
  };
  hooks.report = [&app, reported](const model::ToolItem& changed) {
    reported->last = changed;
    emit_agent_activity(app, changed);
  };
  agent::ToolCallOutcome outcome = co_await agent::run_tool_call(ctx, item, std::move(args), focus, std::move(hooks));

  // Abandoned (the client went away, or its connection was dropped): the item ends denied.
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  // Checked before the outcome is looked at, since an abandoned call gives no answer whatever its
  // outcome. Only an item last reported Pending or Running is closed; one that already reached
  // another status keeps it.
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    if (reported->last && (reported->last->status == model::ToolStatus::Pending ||
                           reported->last->status == model::ToolStatus::Running)) {
      model::ToolItem closed = *reported->last;
      closed.status = model::ToolStatus::Denied;
      emit_agent_activity(app, closed);
    }
    co_return std::nullopt;
  }
  switch (outcome.kind) {
    case agent::ToolCallOutcome::Kind::Done: {
      json::Value result = json::Value::object();
      result["content"] = mcp_content(outcome.content);
      result["isError"] = false;
      co_return success(id, result);
    }
    case agent::ToolCallOutcome::Kind::Failed:
      co_return success(
          id, text_result(outcome.error ? copilot::error_text_for_model(*outcome.error) : std::string(), true));
    // Leaves the switch for the shared denied answer below.
    case agent::ToolCallOutcome::Kind::Denied: break;
  }
  co_return success(id, text_result(std::string(agent::kDeniedText), true));
}

}  // namespace

std::string mcp_error_response(std::string_view id, std::int64_t code, std::string_view message) {
  json::Value error = json::Value::object();
  error["code"] = code;
  error["message"] = std::string(message);
  return response(id, "error", error);
}

// Both tools/list and the name check in tools_call use agent::tool_definitions(), so the names
// offered are the names accepted.
json::Value mcp_tool_list(const std::vector<copilot::ToolDef>& definitions) {
  json::Value out = json::Value::array();
  for (const auto& def : definitions) {
    json::Value tool = json::Value::object();
    tool["name"] = def.name;
    tool["description"] = def.description;
    tool["inputSchema"] = def.parameters;
    out.push_back(std::move(tool));
  }
  return out;
}

json::Value mcp_content(std::span<const copilot::ToolContent> content) {
  json::Value out = json::Value::array();
  for (const auto& c : content) {
    json::Value item = json::Value::object();
    if (const auto* text = std::get_if<copilot::TextContent>(&c)) {
      item["type"] = "text";
      item["text"] = text->text;
    } else {
      // std::get throws on a mismatch, so a further content alternative would need a branch of its
      // own before this one.
      const auto& image = std::get<copilot::ImageContent>(c);
      item["type"] = "image";
      item["data"] = image.data;
      item["mimeType"] = image.media_type;
    }
    out.push_back(std::move(item));
  }
  return out;
}

void emit_agent_activity(const copilot::CopilotApp& app, const model::ToolItem& item) {
  if (app.emit) app.emit("agent-activity", json::serialize(model::AgentActivity{item}));
}

rt::Task<std::optional<std::string>> mcp_dispatch(const copilot::CopilotApp& app, json::Value message, std::string id,
                                                  agent::AgentWaits waits) {
  // Without an id nothing is run, not even a tools/call. The test is for the key's presence, so an
  // id of null still counts as a request and is answered.
  if (!message.is_object() || !message.contains("id")) co_return std::nullopt;
  std::string method;
  if (auto it = message.find("method"); it != message.end() && it->is_string()) method = it->get<std::string>();
  // Stays null when the message has no params; initialize_result and tools_call therefore test for
  // an object before searching it.
  json::Value params;
  if (auto it = message.find("params"); it != message.end()) params = *it;

  if (method == "ping") co_return success(id, json::Value::object());
  if (method == "initialize") co_return success(id, initialize_result(params));
  if (method == "tools/list") {
    json::Value result = json::Value::object();
    result["tools"] = mcp_tool_list(agent::tool_definitions());
    co_return success(id, result);
  }
  // Awaited here rather than handed off, because tools_call takes params by reference and this
  // frame owns it.
  if (method == "tools/call") co_return co_await tools_call(app, id, params, waits);
  co_return mcp_error_response(id, -32601, "method not found: " + method);
}

}  // namespace hal::mcp
