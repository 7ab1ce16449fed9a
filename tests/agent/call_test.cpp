// The approval core shared by the copilot and the MCP server: what is asked in each mode, each way an
// approval ends, and a call abandoned while it waits.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

#include "core/agent/call.hpp"
#include "tests/agent/fixture.hpp"

namespace hal::agent::test {
namespace {

using model::ApprovalMode;
using model::ToolStatus;

// One call's hooks: the items reported and the requests announced; `on_announce` answers (or not).
struct Recorder {
  std::mutex mu;
  std::vector<model::ToolItem> items;
  std::vector<Uuid> requests;
  std::function<void(const Uuid&)> on_announce;

  ToolCallHooks hooks(std::optional<Uuid> chat) {
    ToolCallHooks h;
    h.chat = chat;
    h.announce = [this](const Uuid& request, const model::ToolItem& item) {
      EXPECT_EQ(item.status, ToolStatus::Pending);
      {
        std::lock_guard lock(mu);
        requests.push_back(request);
      }
      if (on_announce) on_announce(request);
    };
    h.report = [this](const model::ToolItem& item) {
      std::lock_guard lock(mu);
      items.push_back(item);
    };
    return h;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& i : items) {
      out.emplace_back(json::EnumNames<model::ToolStatus>::names[static_cast<std::size_t>(i.status)]);
    }
    return out;
  }
};

model::ToolItem item_for(const std::string& tool) {
  return {Uuid::random().to_string(), tool, "summary", ToolStatus::Pending, std::nullopt, model::ToolSource::Copilot};
}

ToolCallOutcome call(Agent& a, Recorder& r, const std::string& tool, const json::Value& args,
                     std::optional<Uuid> chat = std::nullopt) {
  model::ToolItem item = item_for(tool);
  json::Value arguments = args;
  return ssh::test::run(a.runtime(),
                        run_tool_call(a.ctx, std::move(item), std::move(arguments), std::nullopt, r.hooks(chat)));
}

TEST(ToolCall, WhatIsAskedInEachMode) {
  Agent a;
  struct Case {
    std::string tool;
    json::Value args;
    bool ask, dangerous;  // asked in "ask", in "dangerous"; never in "auto"
  };
  const std::vector<Case> cases = {
      {"list_sessions", json::Value::object(), false, false},
      {"list_connections", json::Value::object(), false, false},
      {"read_screen", json::Value::object(), false, false},
      {"run_command", {{"command", "df -h"}}, true, false},
      {"run_command", {{"command", "rm -f /tmp/x"}}, true, true},
      {"run_command", {{"command", 5}}, true, true},
      {"run_command", json::Value::object(), true, true},
      {"type_in_terminal", {{"text", "ls"}}, true, true},
      {"open_connection", json::Value::object(), true, true},
      {"rdp_click", json::Value::object(), true, true},
      {"frobnicate", json::Value::object(), true, true},
  };
  for (const auto& c : cases) {
    for (auto [mode, asked] : {std::pair{ApprovalMode::Ask, c.ask}, std::pair{ApprovalMode::Dangerous, c.dangerous},
                               std::pair{ApprovalMode::Auto, false}}) {
      a.mode = mode;
      Recorder r;
      r.on_announce = [&](const Uuid& request) { a.approvals.answer(request, true); };
      const auto outcome = call(a, r, c.tool, c.args);
      SCOPED_TRACE(c.tool + " " + c.args.dump() + " mode " + std::to_string(static_cast<int>(mode)));
      EXPECT_EQ(r.requests.size(), asked ? 1u : 0u);
      // Approved or not asked, the tool runs: done for the listings, an error for the rest (no session).
      const bool lists = c.tool.starts_with("list_");
      EXPECT_EQ(r.statuses(), (std::vector<std::string>{"pending", "running", lists ? "done" : "error"}));
      EXPECT_EQ(outcome.kind, lists ? ToolCallOutcome::Kind::Done : ToolCallOutcome::Kind::Failed);
      EXPECT_EQ(a.approvals.size(), 0u);
    }
  }
  // The error as the item shows it.
  Recorder r;
  a.mode = ApprovalMode::Auto;
  const auto outcome = call(a, r, "frobnicate", json::Value::object());
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(r.items.back().output, "agent.unknownTool (tool=frobnicate)");
}

TEST(ToolCall, EveryOtherEndOfTheWaitDenies) {
  Agent a;
  a.ctx.waits.approval = 300ms;
  const Uuid chat = Uuid::random();
  const json::Value args = {{"text", "ls"}};
  auto expect_denied = [&](Recorder& r, const ToolCallOutcome& outcome) {
    EXPECT_EQ(outcome.kind, ToolCallOutcome::Kind::Denied);
    EXPECT_EQ(r.statuses(), (std::vector<std::string>{"pending", "denied"}));
    EXPECT_FALSE(r.items.back().output.has_value());
    EXPECT_EQ(a.approvals.size(), 0u);
  };
  {
    Recorder r;  // answered false
    r.on_announce = [&](const Uuid& request) { a.approvals.answer(request, false); };
    expect_denied(r, call(a, r, "type_in_terminal", args, chat));
  }
  {
    Recorder r;  // the chat stopped
    r.on_announce = [&](const Uuid&) { a.approvals.deny_chat(chat); };
    expect_denied(r, call(a, r, "type_in_terminal", args, chat));
  }
  {
    Recorder r;  // the answer's sender dropped unanswered
    r.on_announce = [&](const Uuid& request) { (void)a.approvals.remove(request); };
    expect_denied(r, call(a, r, "type_in_terminal", args, chat));
  }
  {
    // Not answered in time; a mode change meanwhile does not let it through, nor does a late answer.
    Recorder r;
    r.on_announce = [&](const Uuid&) { a.mode = ApprovalMode::Auto; };
    const auto start = std::chrono::steady_clock::now();
    expect_denied(r, call(a, r, "type_in_terminal", args, chat));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    a.approvals.answer(r.requests.at(0), true);
    EXPECT_EQ(r.statuses().size(), 2u);
    a.mode = ApprovalMode::Ask;
  }
  {
    // Another chat's stop leaves this call waiting; its own answer lets it run.
    a.ctx.waits.approval = 20s;
    Recorder r;
    std::thread later;
    r.on_announce = [&](const Uuid& request) {
      a.approvals.deny_chat(Uuid::random());
      EXPECT_TRUE(a.approvals.contains(request));
      later = std::thread([&a, request] {
        std::this_thread::sleep_for(100ms);
        a.approvals.answer(request, true);
      });
    };
    const auto outcome = call(a, r, "type_in_terminal", args, chat);
    later.join();
    EXPECT_EQ(r.statuses(), (std::vector<std::string>{"pending", "running", "error"}));
    EXPECT_EQ(outcome.kind, ToolCallOutcome::Kind::Failed);
  }
}

// The caller gives up while the call waits: the request leaves the map and nothing more is reported.
TEST(ToolCall, AnAbandonedCallLeavesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  Agent a;
  a.ctx.waits.approval = 60s;
  Recorder r;
  auto abandon = [&]() -> rt::Task<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
    model::ToolItem item = item_for("type_in_terminal");
    json::Value args = {{"text", "ls"}};
    ToolCallHooks hooks = r.hooks(Uuid::random());
    auto won = co_await (run_tool_call(a.ctx, std::move(item), std::move(args), std::nullopt, std::move(hooks)) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return static_cast<int>(won.index());
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ssh::test::run(a.runtime(), abandon()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(a.approvals.size(), 0u);
  EXPECT_EQ(r.statuses(), (std::vector<std::string>{"pending"}));
}

}  // namespace
}  // namespace hal::agent::test
