#pragma once
// The RDP tools: pointer and keyboard input on an RDP session from the model's screenshot coordinates and key
// names, and the screenshot that shows the model the desktop afterwards.

#include <optional>
#include <string>
#include <string_view>

#include "core/agent/executor.hpp"

namespace hal::agent {

// rdp_click, rdp_move, rdp_scroll, rdp_type, rdp_keys.
[[nodiscard]] bool is_rdp_tool(std::string_view tool) noexcept;
[[nodiscard]] rt::Task<ToolResult> run_rdp_tool(const AgentContext& ctx, std::string tool, json::Value args,
                                                std::optional<Uuid> focus);
// The screen of an RDP session for the model: a screenshot (bounded by the screenshot wait) as the note text and
// the PNG image; stores the screenshot's scale and size in the session's info.
[[nodiscard]] rt::Task<ToolResult> rdp_read_screen(const AgentContext& ctx, Uuid session);

}  // namespace hal::agent
