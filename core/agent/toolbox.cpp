/*
 * Connects the copilot chat to the agent's tool runner. AgentToolbox::call passes its arguments to
 * request_tool_approval, which builds a pending chat item, awaits run_tool_call with hooks that
 * report back through the host, and folds the outcome into content or an error text. The call then
 * becomes a ToolOutput whose flag is true for a denial or failure.
 */
#include "core/agent/toolbox.hpp"

#include "core/agent/call.hpp"
#include "core/agent/definitions.hpp"
#include "core/copilot/turn.hpp"

namespace hal::agent {

AgentContext copilot_agent_context(const copilot::CopilotApp& app) {
  AgentContext ctx;
  ctx.app = &app;
  if (app.state) {
    // The approvals pointer below does not own its target; the two lambdas' copies of this
    // shared_ptr keep it valid while the context lives. The app pointer has no such owner, so the
    // app must outlive the context.
    std::shared_ptr<copilot::CopilotState> state = app.state;
    ctx.approvals = &state->approvals;
    ctx.approval_mode = [state] { return state->settings().approval; };
    ctx.focused = [state] { return state->focused(); };
  }
  return ctx;
}

rt::Task<ApprovalResult> request_tool_approval(const AgentContext& ctx, std::string call_id, std::string tool,
                                               std::shared_ptr<copilot::SharedHost> host, json::Value args) {
  host->flush_text();
  // The id is copied, not moved, because the result needs it after the await.
  model::ToolItem item{call_id,
                       tool,
                       copilot::describe_tool_call(host->app(), tool, args, host->focused()),
                       model::ToolStatus::Pending,
                       std::nullopt,
                       model::ToolSource::Copilot};
  ToolCallHooks hooks;
  hooks.chat = host->chat_id();
  hooks.announce = [host](const Uuid& request, const model::ToolItem& asked) {
    host->send(model::CopilotApproval{request, asked.id});
  };
  hooks.report = [host](const model::ToolItem& changed) { host->emit_tool_item(changed); };
  const std::optional<Uuid> focus = host->focused();
  ToolCallOutcome outcome = co_await run_tool_call(ctx, std::move(item), std::move(args), focus, std::move(hooks));
  // Starts out as a denial, so the Denied case has nothing to set.
  ApprovalResult r{std::move(call_id), std::unexpected(std::string(kDeniedText))};
  switch (outcome.kind) {
    case ToolCallOutcome::Kind::Done: r.result = std::move(outcome.content); break;
    case ToolCallOutcome::Kind::Failed:
      r.result = std::unexpected(copilot::error_text_for_model(*outcome.error));
      break;
    case ToolCallOutcome::Kind::Denied: break;
  }
  co_return r;
}

std::vector<copilot::ToolDef> AgentToolbox::definitions() const { return tool_definitions(); }

rt::Task<copilot::ToolOutput> AgentToolbox::call(std::shared_ptr<copilot::SharedHost> host, std::string call_id,
                                                 std::string tool, json::Value arguments) {
  ApprovalResult r = co_await request_tool_approval(ctx_, std::move(call_id), std::move(tool), std::move(host),
                                                    std::move(arguments));
  if (r.result) co_return copilot::ToolOutput{std::move(*r.result), false};
  co_return copilot::ToolOutput{{copilot::TextContent{std::move(r.result.error())}}, true};
}

}  // namespace hal::agent
