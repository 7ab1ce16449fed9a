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
  std::chrono::milliseconds read_step{10'000};  // each read within a request, until it brings bytes
  std::chrono::milliseconds idle{60'000};       // a keep-alive connection without a request
  std::chrono::milliseconds write{30'000};      // writing one answer
  std::chrono::milliseconds retry{100};         // after a transient accept failure
  std::chrono::milliseconds old_listener{2'000};  // waiting for a stopped server to close its listener
  agent::AgentWaits waits;                      // the tools' waits, the approval's included
  // Connections open at once. When full, the oldest that never showed the token makes room for a new one;
  // when every one has shown it, the new one is closed.
  std::size_t max_connections = 256;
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
// Authorization and Origin values keep their trailing blanks); `host` is empty when there is none or more
// than one Host header.
struct McpHttpRequest {
  std::optional<std::string> content_type;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::string host;
  std::uint16_t port = 0;                       // the server's own port
  std::optional<std::uint64_t> content_length;  // as declared in the head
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
inline constexpr std::string_view kNotJsonText =
    "The request body must be declared as JSON (Content-Type: application/json).";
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
// A Host value naming this server: "127.0.0.1", "localhost" (case ignored) or "[::1]", then ":" and its port.
// Anything else is refused, so that a page whose name was rebound to the loopback address cannot reach it.
[[nodiscard]] bool is_own_host(std::string_view host, std::uint16_t port) noexcept;

// The checks that the head answers before any of the body is read, in order: content type (415), declared
// length (413), Host and Origin (403), token (401). None when the request may go on.
[[nodiscard]] std::optional<McpHttpAnswer> mcp_check_head(const copilot::CopilotApp& app,
                                                          const McpHttpRequest& request);
// The POST handler: the head's checks, then the body's (400, 413), then the JSON-RPC messages. A request
// cancelled while it runs (its client went away) stops at its current wait.
[[nodiscard]] rt::Task<McpHttpAnswer> mcp_handle_http(const copilot::CopilotApp& app, McpHttpRequest request,
                                                      agent::AgentWaits waits = {});

// One JSON-RPC message and its id's JSON text as the client wrote it (blanks outside strings left out, empty
// when there is no id), so that a number comes back with its digits. The answer is the JSON text of the
// response object, or none for a notification or a value that is no request.
[[nodiscard]] rt::Task<std::optional<std::string>> mcp_dispatch(const copilot::CopilotApp& app, json::Value message,
                                                                std::string id, agent::AgentWaits waits = {});
[[nodiscard]] std::string mcp_error_response(std::string_view id, std::int64_t code, std::string_view message);
[[nodiscard]] json::Value mcp_tool_list(const std::vector<copilot::ToolDef>& definitions);
[[nodiscard]] json::Value mcp_content(std::span<const copilot::ToolContent> content);
// Broadcasts "agent-activity" {item}; a failure to send is ignored.
void emit_agent_activity(const copilot::CopilotApp& app, const model::ToolItem& item);

}  // namespace hal::mcp
