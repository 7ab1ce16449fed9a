/*
 * Checks which log lines pass a filter and how a line is laid out. The run helper installs a
 * subscriber with the given filter, logs one message per level from error to debug, and returns
 * the initials of those that reached the capture sink. The lines stay in a shared global that each
 * run clears, so a test can inspect them afterwards.
 */
#include "core/log/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

std::vector<std::string> g_lines;
void capture(std::string_view line) { g_lines.emplace_back(line); }

std::vector<std::string> run(std::string_view filter, bool colour) {
  g_lines.clear();
  hal::log::uninstall_subscriber();
  EXPECT_TRUE(hal::log::install_subscriber(filter, colour, capture));
  hal::log::error("halcyra::setup", "e");
  hal::log::warn("halcyra::setup", "w");
  hal::log::info("halcyra::store", "i");
  hal::log::debug("halcyra::store::tree", "d");
  hal::log::uninstall_subscriber();
  std::vector<std::string> levels;
  // Each message is its level's initial, found after the first colon followed by a space:
  // "halcyra::setup: w" gives "w", as the colons inside the target have no space behind them.
  for (const auto& l : g_lines) levels.push_back(l.substr(l.find(": ") + 2, 1));
  return levels;
}

TEST(Log, FilterDirectives) {
  using V = std::vector<std::string>;
  EXPECT_EQ(run("", false), V{"e"});
  EXPECT_EQ(run("nonsense=loud,,", false), V{"e"});
  EXPECT_EQ(run("warn", false), (V{"e", "w"}));
  EXPECT_EQ(run("WARN", false), (V{"e", "w"}));
  // The target's own level replaces the general one: store passes info and debug, while setup
  // stays at error and loses its warning.
  EXPECT_EQ(run("error,halcyra::store=debug", false), (V{"e", "i", "d"}));
  EXPECT_EQ(run("trace,halcyra::store=error", false), (V{"e", "w"}));
  // A target is matched by whole path segments; with target directives only, other targets are off.
  EXPECT_EQ(run("halcyra::sto=trace", false), V{});
}

TEST(Log, LineFormatAndColour) {
  run("info", false);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_TRUE(
      std::regex_match(g_lines[1], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN halcyra::setup: w\n)")))
      << g_lines[1];
  run("", true);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST(Log, OnlyOneSubscriber) {
  hal::log::uninstall_subscriber();
  ASSERT_TRUE(hal::log::install_subscriber("", false, capture));
  auto second = hal::log::install_subscriber("", false, capture);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Unable to install global subscriber");
  hal::log::uninstall_subscriber();
}

}  // namespace
