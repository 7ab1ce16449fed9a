#pragma once
// The one approval flow of both callers (a copilot turn and an MCP request): report the call's item, ask the
// user when the policy says so and wait for the answer within its bound, run the tool, report each status.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/context.hpp"
#include "core/agent/executor.hpp"
#include "core/model/chat.hpp"

namespace hal::agent {

// The text the model reads for a denied call.
inline constexpr std::string_view kDeniedText = "The user denied this action. Do not retry it unless they ask.";

struct ToolCallHooks {
  std::optional<Uuid> chat;  // the copilot chat the call belongs to; none for an MCP client
  // Asks the user: the new request id and the pending item (the copilot's turn channel, or "agent-approval").
  std::function<void(const Uuid& request, const model::ToolItem& item)> announce;
  // Every change of the item: pending first, then running and done or error, or denied.
  std::function<void(const model::ToolItem& item)> report;
};

struct ToolCallOutcome {
  enum class Kind { Done, Failed, Denied } kind = Kind::Denied;
  std::vector<copilot::ToolContent> content;  // Done: the tool's content as it returned it
  std::optional<Error> error;                  // Failed: the tool's failure
};

// Runs one call with `item` (id, tool, summary, source set by the caller; status pending). A call cancelled at
// one of its waits removes its approval request from the map and reports nothing more.
[[nodiscard]] rt::Task<ToolCallOutcome> run_tool_call(const AgentContext& ctx, model::ToolItem item, json::Value args,
                                                      std::optional<Uuid> focus, ToolCallHooks hooks);

}  // namespace hal::agent
