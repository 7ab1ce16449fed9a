#pragma once
// What an agent tool reaches while it runs: the copilot's application handle (sessions, connection store,
// broadcast emitter, runtime), the approval map, the approval mode and focused session as they are when the
// call reads them, and the bounds of every wait. The copilot's turns and the MCP server each build one; tests
// build their own with short bounds.

#include <chrono>
#include <functional>
#include <optional>

#include "core/copilot/approval.hpp"
#include "core/model/copilot_settings.hpp"
#include "core/model/uuid.hpp"

namespace hal::copilot {
struct CopilotApp;
}

namespace hal::agent {

struct AgentWaits {
  std::chrono::milliseconds approval{600'000};    // the user's answer to an approval request
  std::chrono::milliseconds exec_open{30'000};    // run_command: the channel's open and the exec request's answer
  std::chrono::milliseconds screenshot{10'000};   // an RDP session's screenshot reply
  std::chrono::milliseconds settle_typing{1'500}; // after typing into a terminal, before reading it
  std::chrono::milliseconds settle_rdp{700};      // after an RDP action, before the screenshot
};

struct AgentContext {
  const copilot::CopilotApp* app = nullptr;
  copilot::ApprovalMap* approvals = nullptr;
  // A copy of the approval mode, taken under the settings lock; read once per call.
  std::function<model::ApprovalMode()> approval_mode;
  // The focused session of the copilot's latest turn (what an MCP call acts on by default).
  std::function<std::optional<Uuid>()> focused;
  AgentWaits waits;
};

}  // namespace hal::agent
