#pragma once
// The copilot's application handle: everything a turn, a command or an agent tool reaches through it. The
// setup step builds it once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/copilot/http.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/registry.hpp"
#include "core/store/commands.hpp"
#include "core/vault/commands.hpp"

namespace hal::copilot {

class CopilotState;
class Toolbox;
struct CopilotApp;

// Restarts the MCP server from the current settings (set by the MCP server; empty until then).
using McpRestart = std::function<rt::Task<void>(CopilotApp&)>;

struct CopilotApp {
  store::SharedStore* store = nullptr;
  vault::SharedVault* vault = nullptr;
  std::shared_ptr<session::Registry> sessions;
  std::shared_ptr<CopilotState> state;
  // Broadcast events to the window ("mcp-status" and the like).
  std::function<void(std::string_view event, std::string payload)> emit;
  rt::Runtime* runtime = nullptr;
  TransportPtr http;
  std::shared_ptr<Toolbox> toolbox;  // none: turns send no tools
  McpRestart mcp_restart;
};

}  // namespace hal::copilot
