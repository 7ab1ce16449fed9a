#pragma once
// One agent tool call by its exact name, on the sessions of the application. Both callers (a copilot turn and
// an MCP request) come through here after the approval step.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/context.hpp"
#include "core/copilot/tool_support.hpp"
#include "core/model/error.hpp"
#include "core/model/json_reader.hpp"
#include "core/runtime/runtime.hpp"

namespace hal::agent {

using ToolResult = std::expected<std::vector<copilot::ToolContent>, Error>;

// Runs the tool with its arguments; `focus` is the session a call without "session_id" acts on when it is
// open. An unknown name gives "agent.unknownTool" {tool}.
[[nodiscard]] rt::Task<ToolResult> dispatch_agent_tool(const AgentContext& ctx, std::string tool, json::Value args,
                                                       std::optional<Uuid> focus);

// A text argument: the value when it is a JSON string; the empty text when it is absent or of another type
// (also when `args` is no object).
[[nodiscard]] std::string string_arg(const json::Value& args, std::string_view key);

// The screen of an RDP session for the model (the screenshot note and the image).
[[nodiscard]] rt::Task<ToolResult> read_session_screen(const AgentContext& ctx, Uuid session);
// After an action on an RDP session: waits the settle time, then "Done. Current screen:" and the screen.
[[nodiscard]] rt::Task<ToolResult> wait_and_read_screen(const AgentContext& ctx, Uuid session);

// Waits for the time (an Asio timer: a cancelled call ends here).
[[nodiscard]] rt::Task<void> pause_for(std::chrono::milliseconds time);

}  // namespace hal::agent
