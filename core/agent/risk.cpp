/*
 * Grades a tool call by name and, for run_command, by its command line; the grade and the approval
 * mode then decide whether the user is asked.
 */
#include "core/agent/risk.hpp"

#include "core/agent/read_only.hpp"

namespace hal::agent {

ToolRisk tool_risk(std::string_view tool, const json::Value& arguments) {
  if (tool == "list_connections" || tool == "list_sessions" || tool == "read_screen") return ToolRisk::Safe;
  if (tool == "run_command" && arguments.is_object()) {
    // A missing or non-string command ends as Changes, like a line the classifier refuses.
    const auto command = arguments.find("command");
    if (command != arguments.end() && command->is_string() &&
        is_read_only_command(command->get_ref<const std::string&>())) {
      return ToolRisk::ReadOnly;
    }
  }
  return ToolRisk::Changes;
}

bool approval_needed(ToolRisk risk, model::ApprovalMode mode) noexcept {
  switch (mode) {
    case model::ApprovalMode::Ask: return risk != ToolRisk::Safe;
    case model::ApprovalMode::Dangerous: return risk == ToolRisk::Changes;
    case model::ApprovalMode::Auto: return false;
  }
  // Reached only by a mode value matching no case above, which then asks even for Safe.
  return true;
}

}  // namespace hal::agent
