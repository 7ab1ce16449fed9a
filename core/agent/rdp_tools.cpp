/*
 * Carries out a tool call on an RDP session and answers with the screen that follows. run_rdp_tool
 * finds the session, has rdp_tool_inputs turn the arguments into input records, sends them, waits
 * for the desktop to settle and calls rdp_read_screen. The session is looked up again for the
 * screenshot, because no handle is held during the wait. Errors at any step end the call and are
 * returned to the caller.
 */
#include "core/agent/rdp_tools.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agent/rdp_keys.hpp"
#include "core/copilot/app.hpp"
#include "core/rdp/command.hpp"

namespace hal::agent {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// A name added here also needs a branch in rdp_tool_inputs, which otherwise refuses it as an
// unknown tool.
constexpr std::array<std::string_view, 5> kTools{"rdp_click", "rdp_move", "rdp_scroll", "rdp_type", "rdp_keys"};

// A missing or non-string argument reads as empty text. For rdp_keys that ends in an unknown key
// error, while rdp_type gets an empty text record.
std::string text_arg(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// "amount": a JSON integer that fits 64 signed bits, bounded to -20..20; 0 for anything else.
std::int64_t scroll_notches(const json::Value& args) {
  if (!args.is_object()) return 0;
  auto it = args.find("amount");
  if (it == args.end()) return 0;
  std::int64_t n = 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // Checked before the cast, so a huge amount gives 0 instead of turning negative; 500 passes
    // and is clamped to 20.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    n = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    n = it->get<std::int64_t>();
  } else {
    return 0;
  }
  return std::clamp<std::int64_t>(n, -20, 20);
}

// "10 seconds", "1 second", "250 milliseconds".
std::string wait_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  // Only whole seconds are written as seconds: 1500 ms stays "1500 milliseconds".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
}

// Sleeps for the wait; false when the sleep was cancelled.
rt::Task<bool> settle(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // as_tuple hands back the timer's error code instead of throwing, so a cancelled wait becomes a
  // plain false.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

bool is_rdp_tool(std::string_view tool) noexcept {
  for (auto t : kTools) {
    if (t == tool) return true;
  }
  return false;
}

std::expected<std::vector<model::RdpInput>, Error> rdp_tool_inputs(std::string_view tool, const json::Value& args,
                                                                   copilot::DesktopPoint point) {
  std::vector<model::RdpInput> inputs;
  // The key and text tools return before the point is used, so run_rdp_tool can pass an empty
  // point for rdp_keys.
  if (tool == "rdp_keys") return rdp_key_inputs(text_arg(args, "keys"));
  if (tool == "rdp_type") {
    inputs.emplace_back(model::RdpText{text_arg(args, "text")});
    return inputs;
  }
  if (tool != "rdp_click" && tool != "rdp_move" && tool != "rdp_scroll") {
    return std::unexpected(Error(UserError("agent.unknownTool").with_param("tool", tool)));
  }
  // Points are at most 8191 each way.
  inputs.emplace_back(model::RdpMouseMove{static_cast<std::uint16_t>(point.x), static_cast<std::uint16_t>(point.y)});
  if (tool == "rdp_click") {
    const std::string button = text_arg(args, "button");
    // Anything but exactly "middle" or "right" gives button 0, including a missing argument or
    // "Right".
    const std::uint8_t number = button == "middle" ? 1 : button == "right" ? 2 : 0;
    // Only a JSON true counts; the string "true" still gives a single click.
    const bool twice = args.is_object() && args.contains("double") && args["double"].is_boolean() &&
                       args["double"].get<bool>();
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
      inputs.emplace_back(model::RdpMouseButton{number, true});
      inputs.emplace_back(model::RdpMouseButton{number, false});
    }
  } else if (tool == "rdp_scroll") {
    // The bound of 20 notches keeps the product within 16 bits: 20 * 120 is 2400.
    inputs.emplace_back(model::RdpWheel{true, static_cast<std::int16_t>(scroll_notches(args) * 120)});
  }
  return inputs;
}

rt::Task<ToolResult> rdp_read_screen(const AgentContext& ctx, Uuid session) {
  auto rdp = copilot::find_rdp_session_for_tool(*ctx.app, session);
  if (!rdp) co_return std::unexpected(std::move(rdp.error()));
  rdp::RdpSession handle = std::move(*rdp);
  asio::steady_timer timer(co_await asio::this_coro::executor, ctx.waits.screenshot);
  // The two operations race and the first to finish cancels the other. Index 0 is the screenshot
  // and index 1 the timer.
  auto first = co_await (rdp::rdp_screenshot(std::move(handle)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    // The bound passed; or the call itself was cancelled, and then nobody reads this.
    co_return std::unexpected(
        Error(UserError("rdp.screenshot")
                  .with_source(Error::message("no answer came within " + wait_text(ctx.waits.screenshot)))));
  }
  auto shot = std::move(std::get<0>(first));
  // A failed screenshot leaves here, before set_screenshot, so the stored scale and size are not
  // touched.
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  (void)ctx.app->sessions->set_screenshot(session, shot->scale, shot->width, shot->height);
  std::vector<copilot::ToolContent> items;
  items.emplace_back(copilot::TextContent{"Screenshot " + std::to_string(shot->width) + "x" +
                                          std::to_string(shot->height) +
                                          " px. Use these pixel coordinates with the rdp_* tools."});
  items.push_back(copilot::png_image_content(shot->png));
  co_return items;
}

// The tool name and arguments are taken by value because the coroutine still needs them after it
// suspends. The context is only referenced, so the caller must keep it alive until the task ends.
rt::Task<ToolResult> run_rdp_tool(const AgentContext& ctx, std::string tool, json::Value args,
                                  std::optional<Uuid> focus) {
  if (!is_rdp_tool(tool)) co_return std::unexpected(Error(UserError("agent.unknownTool").with_param("tool", tool)));
  const copilot::CopilotApp& app = *ctx.app;
  auto id = copilot::find_session_for_tool(app, args, focus);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // A bad key name is reported before the session's kind is looked at.
  std::expected<std::vector<model::RdpInput>, Error> inputs;
  if (tool == "rdp_keys") {
    inputs = rdp_tool_inputs(tool, args, {});
    if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  }
  {
    auto rdp = copilot::find_rdp_session_for_tool(app, *id);
    if (!rdp) co_return std::unexpected(std::move(rdp.error()));
    // The other tools build their records only now, since their point is mapped for this session.
    // Nothing is sent until both the session and the records are good.
    if (tool != "rdp_keys") inputs = rdp_tool_inputs(tool, args, copilot::rdp_tool_point(app, *id, args));
    if (!inputs) co_return std::unexpected(std::move(inputs.error()));
    rdp::rdp_send_input(*rdp, std::move(*inputs));
    // The handle goes here: a session the user closes meanwhile is not kept open by the wait below.
  }
  // The input has already been sent by now, so neither this error nor a failed screenshot below
  // means that the desktop is unchanged.
  if (!co_await settle(ctx.waits.settle_rdp)) co_return std::unexpected(Error::message("the RDP tool was cancelled"));
  auto screen = co_await rdp_read_screen(ctx, *id);
  if (!screen) co_return std::unexpected(std::move(screen.error()));
  std::vector<copilot::ToolContent> items;
  items.emplace_back(copilot::TextContent{"Done. Current screen:"});
  // The screenshot's note and image follow the "Done" text in their own order, moved so that the
  // PNG data need not be copied.
  for (auto& item : *screen) items.push_back(std::move(item));
  co_return items;
}

}  // namespace hal::agent
