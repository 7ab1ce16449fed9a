#pragma once
// One agent tool call by its exact name, on the sessions of the application. Both callers (a copilot turn and
// an MCP request) come through here after the approval step.

#include <expected>
#include <optional>
#include <string>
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

}  // namespace hal::agent
