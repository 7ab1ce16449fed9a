#pragma once
// How much a tool call can change, and whether the user is asked before it runs. Shared by the copilot's
// turns and the MCP server.

#include <cstdint>
#include <string_view>

#include "core/model/copilot_settings.hpp"
#include "core/model/json_reader.hpp"

namespace hal::agent {

enum class ToolRisk : std::uint8_t {
  Safe = 0,      // only lists or reads what the application already shows
  ReadOnly = 1,  // a run_command whose line the read-only classifier accepts
  Changes = 2,   // anything else, unknown tools included
};

[[nodiscard]] ToolRisk tool_risk(std::string_view tool, const json::Value& arguments);

// Whether a call of this risk waits for the user's answer under the approval mode:
//   Safe never; ReadOnly in "ask"; Changes in "ask" and "dangerous"; nothing in "auto".
[[nodiscard]] bool approval_needed(ToolRisk risk, model::ApprovalMode mode) noexcept;

}  // namespace hal::agent
