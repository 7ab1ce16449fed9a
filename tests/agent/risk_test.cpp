/*
 * Two tables pin down how a tool call is graded by risk and which grades need approval in each
 * approval mode. The two steps are tested apart, so a failure shows whether the grading or the
 * approval rule moved.
 */
#include "core/agent/risk.hpp"

#include <gtest/gtest.h>

namespace {

using hal::agent::ToolRisk;
using hal::json::Value;
using Mode = hal::model::ApprovalMode;

TEST(ToolRisk, ByToolAndCommand) {
  struct Case {
    const char* tool;
    const char* arguments;
    ToolRisk risk;
  };
  // Whatever can't be recognised falls to Changes: an unknown or differently cased tool name, or a
  // command that is missing, not a string, or not inside an object. Quotes don't hide a flag:
  // -de'l'ete reaches find as -delete, so that row is Changes, too.
  const Case cases[] = {
      {"list_connections", "{}", ToolRisk::Safe},
      {"list_sessions", "{}", ToolRisk::Safe},
      {"read_screen", "{\"session_id\":\"x\"}", ToolRisk::Safe},
      {"run_command", "{\"command\":\"df -h\"}", ToolRisk::ReadOnly},
      {"run_command", "{\"command\":\"rm -f /tmp/x\"}", ToolRisk::Changes},
      {"run_command", "{\"command\":\"find . -de'l'ete\"}", ToolRisk::Changes},
      {"run_command", "{\"command\":42}", ToolRisk::Changes},
      {"run_command", "{}", ToolRisk::Changes},
      {"run_command", "[\"df -h\"]", ToolRisk::Changes},
      {"type_in_terminal", "{\"text\":\"ls\"}", ToolRisk::Changes},
      {"open_connection", "{\"connection_id\":\"x\"}", ToolRisk::Changes},
      {"rdp_click", "{\"x\":1,\"y\":2}", ToolRisk::Changes},
      {"List_Sessions", "{}", ToolRisk::Changes},
      {"press_enter", "{}", ToolRisk::Changes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hal::agent::tool_risk(c.tool, Value::parse(c.arguments)), c.risk) << c.tool << " " << c.arguments;
  }
}

TEST(ToolRisk, WhoIsAsked) {
  struct Case {
    ToolRisk risk;
    bool ask, dangerous, automatic;
  };
  // Columns follow the fields: Ask, Dangerous, Auto. ReadOnly separates the first two modes,
  // needing approval under Ask but not under Dangerous.
  const Case cases[] = {
      {ToolRisk::Safe, false, false, false},
      {ToolRisk::ReadOnly, true, false, false},
      {ToolRisk::Changes, true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hal::agent::approval_needed(c.risk, Mode::Ask), c.ask);
    EXPECT_EQ(hal::agent::approval_needed(c.risk, Mode::Dangerous), c.dangerous);
    EXPECT_EQ(hal::agent::approval_needed(c.risk, Mode::Auto), c.automatic);
  }
}

}  // namespace
