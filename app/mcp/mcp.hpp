#pragma once
// The local MCP server: its lifecycle in the copilot's MCP slot, the HTTP endpoint on 127.0.0.1 with its
// origin and bearer-token checks, and the JSON-RPC methods that offer the agent tools to outside AI clients.
// It has no thread of its own: one accept task and one task per connection run on the runtime's workers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/context.hpp"
#include "core/copilot/app.hpp"
#include "core/copilot/tool_support.hpp"
#include "core/copilot/toolbox.hpp"
#include "core/model/chat.hpp"
#include "core/model/json_reader.hpp"
#include "core/runtime/runtime.hpp"

namespace hal::mcp {

// The largest request body accepted.
inline constexpr std::size_t kMaxBody = 2'097'152;

// The bounds of the server; tests shorten them.
struct McpOptions {
  std::chrono::milliseconds read{30'000};       // one request, from its first byte to its last
  std::chrono::milliseconds idle{60'000};       // a keep-alive connection without a request
  std::chrono::milliseconds write{30'000};      // writing one answer
  std::chrono::milliseconds retry{100};         // after a transient accept failure
  std::chrono::milliseconds old_listener{2'000};  // waiting for a stopped server to close its listener
  agent::AgentWaits waits;                      // the tools' waits, the approval's included
};

// Stops the server of the MCP slot if one runs, then starts a new one when the settings enable it; ends with
// one "mcp-status" event. Never fails: failures land in the slot ("mcp.bind").
[[nodiscard]] rt::Task<void> mcp_start(copilot::CopilotApp& app, McpOptions options);
[[nodiscard]] rt::Task<void> mcp_start(copilot::CopilotApp& app);
// The start-up's task: one mcp_start.
[[nodiscard]] rt::Task<void> mcp_autostart(copilot::CopilotApp& app);
// The token was replaced: the running server (if any) closes every connection opened before.
void mcp_drop_connections(copilot::CopilotApp& app);

// What the endpoint reads of a POST to "/mcp". The header values are the first of their name, as sent (the
// Authorization and Origin values keep their trailing blanks).
struct McpHttpRequest {
  std::optional<std::string> content_type;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::string body;
  bool body_complete = true;  // false: the body could not be read to its end
  bool body_too_long = false;
};

struct McpHttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: none
  std::string body;
};

// The refusal texts of the endpoint.
inline constexpr std::string_view kNotJsonText = "The request body must be declared as JSON (Content-Type: application/json).";
inline constexpr std::string_view kTooLongText = "The request body is larger than 2097152 bytes.";
inline constexpr std::string_view kBadJsonText = "The request body is not one valid JSON text.";

[[nodiscard]] McpHttpAnswer mcp_refusal(unsigned status);
[[nodiscard]] McpHttpAnswer mcp_method_not_allowed();
// A content type of type application and subtype json or ending in "+json" (case ignored), with any parameters.
[[nodiscard]] bool is_json_content_type(std::string_view value) noexcept;
// An Origin value that a request may carry.
[[nodiscard]] bool is_allowed_origin(std::string_view value) noexcept;
// "Bearer " and exactly the token, compared in constant time; an empty token admits nothing.
[[nodiscard]] bool bearer_matches(std::string_view authorization, std::string_view token) noexcept;

// The POST handler: the checks in order (body, origin, token), then the JSON-RPC messages. A request cancelled
// while it runs (its client went away) stops at its current wait.
[[nodiscard]] rt::Task<McpHttpAnswer> mcp_handle_http(const copilot::CopilotApp& app, McpHttpRequest request,
                                                      agent::AgentWaits waits = {});

// One JSON-RPC message: the answer object, or none for a notification or a value that is no request.
[[nodiscard]] rt::Task<std::optional<json::Value>> mcp_dispatch(const copilot::CopilotApp& app, json::Value message,
                                                                agent::AgentWaits waits = {});
[[nodiscard]] json::Value mcp_error_response(const json::Value& id, std::int64_t code, std::string_view message);
[[nodiscard]] json::Value mcp_tool_list(const std::vector<copilot::ToolDef>& definitions);
[[nodiscard]] json::Value mcp_content(std::span<const copilot::ToolContent> content);
// Broadcasts "agent-activity" {item}; a failure to send is ignored.
void emit_agent_activity(const copilot::CopilotApp& app, const model::ToolItem& item);

}  // namespace hal::mcp
