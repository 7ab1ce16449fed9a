#pragma once
// The RDP tools: pointer and keyboard input on an RDP session from the model's screenshot coordinates and key
// names, and the screenshot that shows the model the desktop afterwards.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/executor.hpp"
#include "core/model/rdp_input.hpp"

namespace hal::agent {

// rdp_click, rdp_move, rdp_scroll, rdp_type, rdp_keys.
[[nodiscard]] bool is_rdp_tool(std::string_view tool) noexcept;
[[nodiscard]] rt::Task<ToolResult> run_rdp_tool(const AgentContext& ctx, std::string tool, json::Value args,
                                                std::optional<Uuid> focus);
// The input records of one of the five tools for its arguments, `point` being its "x" and "y" already mapped
// to the desktop (rdp_tool_point): "agent.unknownKey" {key} for rdp_keys with a bad name.
[[nodiscard]] std::expected<std::vector<model::RdpInput>, Error> rdp_tool_inputs(std::string_view tool,
                                                                                 const json::Value& args,
                                                                                 copilot::DesktopPoint point);
// The screen of an RDP session for the model: a screenshot (bounded by the screenshot wait) as the note text and
// the PNG image; stores the screenshot's scale and size in the session's info.
[[nodiscard]] rt::Task<ToolResult> rdp_read_screen(const AgentContext& ctx, Uuid session);

}  // namespace hal::agent
