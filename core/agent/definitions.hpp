#pragma once
// The agent tools as language models and MCP clients see them: eleven tools with fixed names, English
// descriptions and JSON Schemas of their argument objects. The one catalogue of the system: the copilot's
// turns offer it, the MCP server lists it and accepts only its names, the executor dispatches on its names
// and reads its argument keys. The schemas guide the model; the executor reads arguments leniently.

#include <vector>

#include "core/copilot/toolbox.hpp"

namespace hal::agent {

// The eleven definitions in their fixed order, built afresh at each call (the caller owns them).
[[nodiscard]] std::vector<copilot::ToolDef> tool_definitions();

}  // namespace hal::agent
