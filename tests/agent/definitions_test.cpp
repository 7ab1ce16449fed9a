/*
 * Pins the tool catalogue that tool_definitions returns. One test compares its serialized form
 * with a stored fixture; the other checks count, names and description lengths, which narrows down
 * what changed when the fixture no longer matches.
 */
#include "core/agent/definitions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/model/mapping.hpp"
#include "core/model/text.hpp"

namespace {

std::string compact(const std::vector<hal::copilot::ToolDef>& tools) {
  hal::json::Value list = hal::json::Value::array();
  for (const auto& t : tools) {
    hal::json::Value d = hal::json::Value::object();
    d["name"] = t.name;
    d["description"] = t.description;
    d["parameters"] = t.parameters;
    list.push_back(std::move(d));
  }
  return hal::json::serialize(list);
}

// The catalogue, byte for byte: names, descriptions (escaped backslash and quotes), key orders, bounds,
// "required" only where listed and "additionalProperties" false everywhere.
TEST(ToolDefinitions, EqualTheFixture) {
  std::ifstream in(std::string(HALCYRA_TEST_DATA) + "/agent/tool_definitions.json");
  std::stringstream fixture;
  fixture << in.rdbuf();
  std::string expected = fixture.str();
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // A fixture file that cannot be opened also leaves an empty string, so it stops here and not as
  // a confusing mismatch.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(compact(hal::agent::tool_definitions()), expected);
}

TEST(ToolDefinitions, ElevenUniqueNamesRebuiltAlike) {
  const auto tools = hal::agent::tool_definitions();
  // Has to be an ASSERT: the loop below indexes the eleven entries of lengths by tool position.
  ASSERT_EQ(tools.size(), 11u);
  std::set<std::string> names;
  for (const auto& t : tools) names.insert(t.name);
  EXPECT_EQ(names.size(), 11u);
  EXPECT_FALSE(names.contains("press_enter"));
  const std::size_t lengths[] = {97, 129, 159, 312, 171, 138, 64, 87, 90, 90, 126};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(hal::text::count_scalars(tools[i].description), lengths[i]) << tools[i].name;
  }
  // Building the catalogue a second time must give the same text.
  EXPECT_EQ(compact(tools), compact(hal::agent::tool_definitions()));
}

}  // namespace
