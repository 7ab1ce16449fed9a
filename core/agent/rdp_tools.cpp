// Replaced by the RDP tools.
// Until they are built, every RDP tool and the RDP screen answer that an SSH session was expected.

#include "core/agent/rdp_tools.hpp"

#include <array>

namespace hal::agent {
namespace {

Error expected_ssh() { return Error(UserError("agent.wrongProtocol").with_param("expected", "SSH")); }

}  // namespace

bool is_rdp_tool(std::string_view tool) noexcept {
  static constexpr std::array<std::string_view, 5> names{"rdp_click", "rdp_move", "rdp_scroll", "rdp_type",
                                                         "rdp_keys"};
  for (auto n : names) {
    if (n == tool) return true;
  }
  return false;
}

rt::Task<ToolResult> run_rdp_tool(const AgentContext&, std::string, json::Value, std::optional<Uuid>) {
  co_return std::unexpected(expected_ssh());
}

rt::Task<ToolResult> rdp_read_screen(const AgentContext&, Uuid) { co_return std::unexpected(expected_ssh()); }

}  // namespace hal::agent
