#include "core/agent/terminal_tools.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <memory>

#include "core/copilot/app.hpp"
#include "core/model/text.hpp"
#include "core/runtime/once.hpp"
#include "core/ssh/connection.hpp"
#include "core/ssh_session/session.hpp"

namespace hal::agent {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

std::expected<ssh_session::SshSession, Error> target_ssh_session(const AgentContext& ctx, const json::Value& args,
                                                                 const std::optional<Uuid>& focus) {
  auto id = copilot::find_session_for_tool(*ctx.app, args, focus);
  if (!id) return std::unexpected(std::move(id.error()));
  return copilot::find_ssh_session_for_tool(*ctx.app, *id);
}

Error exec_failed(Error cause) { return Error(UserError("ssh.execFailed").with_source(std::move(cause))); }

// The exec channel, once the server has opened it and accepted the command, or why not.
struct ExecOpened {
  std::expected<ssh::Channel, Error> channel = std::unexpected(Error::message("not opened"));
};
using ExecSlot = rt::Once<std::shared_ptr<ExecOpened>>;

// Opens the channel and sends the exec request, then fills the slot. It runs on its own, so that the caller's
// bound can end the wait whatever the connection does; a channel that opens after the caller has gone is
// closed when the slot's last copy drops it.
rt::Task<void> open_exec(std::shared_ptr<ssh::Connection> connection, std::string line, ExecSlot slot) {
  auto opened = std::make_shared<ExecOpened>();
  auto channel = co_await connection->open_session();
  if (!channel) {
    opened->channel = std::unexpected(exec_failed(std::move(channel.error())));
  } else {
    auto sent = co_await channel->request_exec(std::move(line));
    if (!sent) opened->channel = std::unexpected(exec_failed(std::move(sent.error())));
    else opened->channel = std::move(*channel);
  }
  (void)slot.set(std::move(opened));
}

struct CommandOutput {
  std::string bytes;
  std::optional<std::uint32_t> exit_status;
  bool truncated = false;
  bool timed_out = false;
};

void keep(CommandOutput& out, const std::string& bytes) {
  const std::size_t room = kCommandOutputLimit - out.bytes.size();
  if (bytes.size() > room) out.truncated = true;
  out.bytes.append(bytes, 0, std::min(room, bytes.size()));
}

// Reads the channel's messages until it closes, its queue ends or the deadline passes (the channel is closed
// then). Every wait here is cancellable: a stopped call ends at it.
rt::Task<CommandOutput> read_command(ssh::Channel& channel, std::chrono::seconds timeout) {
  CommandOutput out;
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  auto& events = channel.events();
  for (;;) {
    // Looked at between items too: a command that prints without pause keeps the queue from running dry.
    if (asio::steady_timer::clock_type::now() >= deadline.expiry()) {
      out.timed_out = true;
      channel.close();
      break;
    }
    rt::Once<bool> bell;
    events.set_notify([bell] { (void)bell.set(true); });
    if (auto event = events.try_recv()) {
      if (const auto* data = std::get_if<ssh::ChannelData>(&*event)) {
        keep(out, data->bytes);
      } else if (const auto* status = std::get_if<ssh::ChannelExitStatus>(&*event)) {
        out.exit_status = static_cast<std::uint32_t>(status->status);
      } else if (std::holds_alternative<ssh::ChannelClose>(*event)) {
        break;
      }
      continue;
    }
    if (events.ended()) break;
    // The next message or the deadline, whichever comes first; the loop's top tells which.
    (void)co_await (bell.wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  events.set_notify(nullptr);
  co_return out;
}

}  // namespace

std::uint32_t command_timeout_secs(const json::Value& args) {
  constexpr std::uint32_t kDefault = 60, kMost = 600;
  if (!args.is_object()) return kDefault;
  auto it = args.find("timeout_secs");
  if (it == args.end()) return kDefault;
  std::uint64_t v = 0;
  if (it->is_number_unsigned()) {
    v = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    const auto i = it->get<std::int64_t>();
    if (i < 0) return kDefault;
    v = static_cast<std::uint64_t>(i);
  } else {
    return kDefault;
  }
  if (v == 0) return 1;
  return v > kMost ? kMost : static_cast<std::uint32_t>(v);
}

std::string command_line(const std::optional<std::string>& cwd, std::string_view command) {
  if (!cwd) return std::string(command);
  return "cd " + ssh::shell_quote(*cwd) + " 2>/dev/null; " + std::string(command);
}

rt::Task<ToolResult> run_command_tool(const AgentContext& ctx, json::Value args, std::optional<Uuid> focus) {
  auto ssh = target_ssh_session(ctx, args, focus);
  if (!ssh) co_return std::unexpected(std::move(ssh.error()));
  const std::uint32_t timeout = command_timeout_secs(args);
  std::string line = command_line(ssh::session_cwd(*ssh), string_arg(args, "command"));
  if (!ssh->connection) co_return std::unexpected(exec_failed(Error::message("the session has no connection")));

  // The channel's open and the server's answer to the exec request, within their own bound.
  ExecSlot slot;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, open_exec(ssh->connection, std::move(line), slot), asio::detached);
  asio::steady_timer bound(ex, ctx.waits.exec_open);
  auto opened = co_await (slot.wait() || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (opened.index() == 1 || !std::get<0>(opened)) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ctx.waits.exec_open).count();
    co_return std::unexpected(exec_failed(Error::message("no answer from the server to the command's channel within " +
                                                         std::to_string(secs) + " seconds")));
  }
  std::shared_ptr<ExecOpened> result = std::move(*std::get<0>(opened));
  if (!result->channel) co_return std::unexpected(std::move(result->channel.error()));
  ssh::Channel channel = std::move(*result->channel);
  result.reset();

  CommandOutput out = co_await read_command(channel, std::chrono::seconds(timeout));
  std::string text;
  if (out.exit_status) text += "exit code: " + std::to_string(*out.exit_status) + "\n";
  if (out.timed_out) text += "(stopped after " + std::to_string(timeout) + "s timeout)\n";
  if (out.truncated) text += "(output truncated at 64 KB)\n";
  text += copilot::truncate_middle(text::repair_utf8(out.bytes));
  co_return std::vector<copilot::ToolContent>{copilot::TextContent{std::move(text)}};
}

rt::Task<ToolResult> type_in_terminal_tool(const AgentContext& ctx, json::Value args, std::optional<Uuid> focus) {
  auto ssh = target_ssh_session(ctx, args, focus);
  if (!ssh) co_return std::unexpected(std::move(ssh.error()));
  bool press_enter = true;
  if (args.is_object()) {
    auto it = args.find("press_enter");
    if (it != args.end() && it->is_boolean() && !it->get<bool>()) press_enter = false;
  }
  std::string bytes = string_arg(args, "text");
  if (press_enter) bytes.push_back('\r');
  // A session whose I/O task has ended takes nothing: nothing was typed.
  if (!ssh::ssh_send_data_queued(*ssh, std::move(bytes)))
    co_return std::unexpected(Error(UserError("agent.noSession")));
  co_await pause_for(ctx.waits.settle_typing);
  co_return std::vector<copilot::ToolContent>{
      copilot::TextContent{"Typed. Screen now:\n" + ssh::session_screen(*ssh).contents}};
}

}  // namespace hal::agent
