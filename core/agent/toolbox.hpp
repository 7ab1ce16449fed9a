#pragma once
// The agent tools as a copilot turn reaches them: the tool definitions, and each call through the approval
// step on the turn's own event channel.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/agent/context.hpp"
#include "core/copilot/toolbox.hpp"

namespace hal::copilot {
class SharedHost;
}

namespace hal::agent {

// The agent context of the application: its copilot state's approval map, approval mode and focused session.
[[nodiscard]] AgentContext copilot_agent_context(const copilot::CopilotApp& app);

struct ApprovalResult {
  std::string call_id;
  // The tool's content, or the text the model reads: the denial text or the failed tool's error text.
  std::expected<std::vector<copilot::ToolContent>, std::string> result;
};

// One tool call of a copilot turn: the item is reported on the turn's channel and recorded in its chat at
// every status, the user is asked on that channel when the policy says so, and the tool runs when allowed.
// A call cancelled at one of its waits removes its approval request and reports nothing more (the turn's
// end closes its item).
[[nodiscard]] rt::Task<ApprovalResult> request_tool_approval(const AgentContext& ctx, std::string call_id,
                                                             std::string tool,
                                                             std::shared_ptr<copilot::SharedHost> host,
                                                             json::Value args);

class AgentToolbox : public copilot::Toolbox {
 public:
  explicit AgentToolbox(AgentContext ctx) : ctx_(std::move(ctx)) {}
  [[nodiscard]] std::vector<copilot::ToolDef> definitions() const override;
  rt::Task<copilot::ToolOutput> call(std::shared_ptr<copilot::SharedHost> host, std::string call_id, std::string tool,
                                     json::Value arguments) override;
  [[nodiscard]] const AgentContext& context() const noexcept { return ctx_; }

 private:
  AgentContext ctx_;
};

}  // namespace hal::agent
