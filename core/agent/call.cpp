/*
 * Carries one tool call from its pending item to its outcome, as a coroutine. The risk of the tool
 * and the current mode decide whether an approval request goes into the shared map and is waited
 * for; a refusal or a timeout ends the call before the tool is dispatched. Both waits are followed
 * by a stop check, so a stopped call returns without a further report.
 */
#include "core/agent/call.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agent/risk.hpp"

namespace hal::agent {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// Whether the task that runs the call has been told to stop (the turn was stopped, the request dropped).
rt::Task<bool> stop_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Takes the request out of the map when the call leaves its wait, however it leaves it.
class PendingEntry {
 public:
  PendingEntry(copilot::ApprovalMap& map, Uuid request) : map_(map), request_(request) {}
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() { (void)map_.remove(request_); }

 private:
  copilot::ApprovalMap& map_;
  Uuid request_;
};

void report(const ToolCallHooks& hooks, const model::ToolItem& item) {
  if (hooks.report) hooks.report(item);
}

}  // namespace

rt::Task<ToolCallOutcome> run_tool_call(const AgentContext& ctx, model::ToolItem item, json::Value args,
                                        std::optional<Uuid> focus, ToolCallHooks hooks) {
  ToolCallOutcome outcome;
  item.status = model::ToolStatus::Pending;
  item.output.reset();
  report(hooks, item);

  // The mode as it is now, for this call only.
  const model::ApprovalMode mode = ctx.approval_mode ? ctx.approval_mode() : model::ApprovalMode::Ask;
  // The risk is judged from the arguments as well as the tool name, so this must come before args
  // is moved into the dispatch.
  if (approval_needed(tool_risk(item.tool, args), mode)) {
    if (!ctx.approvals) internal_fault("agent tool call without the approval map");
    const Uuid request = Uuid::random();
    auto [answer, once] = copilot::ApprovalAnswer::make();
    // The request is in the map before it is announced, so an answer given at once finds it.
    ctx.approvals->insert(request, copilot::PendingApproval{hooks.chat, std::move(answer)});
    bool approved = false;
    {
      PendingEntry entry(*ctx.approvals, request);
      if (hooks.announce) hooks.announce(request, item);
      asio::steady_timer wait(co_await asio::this_coro::executor, ctx.waits.approval);
      // The first to finish wins: index 0 is the answer, index 1 the timer. A timeout, or an
      // answer without a value, counts as not approved.
      auto answered = co_await (once.wait() || wait.async_wait(asio::as_tuple(asio::use_awaitable)));
      approved = answered.index() == 0 && std::get<0>(answered).value_or(false);
    }
    // Checked before the denial, or a stopped wait would be reported as denied by the user. The
    // outcome keeps its default kind, Denied.
    if (co_await stop_requested()) co_return outcome;
    if (!approved) {
      item.status = model::ToolStatus::Denied;
      report(hooks, item);
      co_return outcome;
    }
  }

  item.status = model::ToolStatus::Running;
  report(hooks, item);
  const std::string tool = item.tool;
  auto result = co_await dispatch_agent_tool(ctx, tool, std::move(args), focus);
  if (co_await stop_requested()) co_return outcome;
  if (result) {
    item.status = model::ToolStatus::Done;
    // The summary reads the result, so it is made before the content is moved out below.
    item.output = copilot::tool_output_summary(*result);
    report(hooks, item);
    outcome.kind = ToolCallOutcome::Kind::Done;
    outcome.content = std::move(*result);
  } else {
    item.status = model::ToolStatus::Error;
    item.output = copilot::error_text_for_model(result.error());
    report(hooks, item);
    outcome.kind = ToolCallOutcome::Kind::Failed;
    outcome.error.emplace(std::move(result.error()));
  }
  co_return outcome;
}

}  // namespace hal::agent
