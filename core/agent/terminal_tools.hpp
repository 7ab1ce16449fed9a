#pragma once
// The tools that act on an SSH session's shell: run_command runs one command line on a channel of its own
// and answers its output and exit code; type_in_terminal types into the terminal the user sees and answers
// the screen a moment later.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent/executor.hpp"

namespace hal::agent {

inline constexpr std::size_t kCommandOutputLimit = 65536;

[[nodiscard]] rt::Task<ToolResult> run_command_tool(const AgentContext& ctx, json::Value args,
                                                    std::optional<Uuid> focus);
[[nodiscard]] rt::Task<ToolResult> type_in_terminal_tool(const AgentContext& ctx, json::Value args,
                                                         std::optional<Uuid> focus);

// run_command's "timeout_secs": a JSON integer from 0 (taken as 1) up, at most 600; 60 for anything else.
[[nodiscard]] std::uint32_t command_timeout_secs(const json::Value& args);
// The line sent to the server: the command, run in the directory when one is known.
[[nodiscard]] std::string command_line(const std::optional<std::string>& cwd, std::string_view command);

}  // namespace hal::agent
