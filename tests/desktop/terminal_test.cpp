// End to end: SSH terminals in the real window against a private sshd on loopback. The page is driven through
// WebDriver (keys typed into the terminal), the terminal's text read from the widget's buffer.

#include "terminal_fixture.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/sshd.hpp"

namespace {

using nlohmann::json;
namespace sshtest = hal::ssh::test;

using hal::testing::kEnter;

class Terminal : public hal::testing::TerminalWindow {};

constexpr const char* kId1 = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* kTerminalId2 = "00000000-0000-4000-8000-0000000000a2";

// One session from its prompt to both kinds of end: the saved password logs in, a command's output shows, the
// grid follows the window, `exit` ends it cleanly, Enter reconnects, and the loss of the server's process
// ends it with an error.
TEST_F(Terminal, AnSshSessionRunsCommandsFollowsTheWindowEndsAndReconnects) {
  const json connection = save_connection(kId1, sshd.port());
  const int tab = open_tab(connection);
  std::string shown = wait_for(tab, "$ ");
  ASSERT_NE(shown.find("$ "), std::string::npos) << shown;
  wait_session(tab);
  EXPECT_NE(shown.find("Connecting to " + std::string(sshtest::kUser) + "@127.0.0.1:" + std::to_string(sshd.port())),
            std::string::npos)
      << shown;

  type(std::string("echo $((6*7))") + kEnter);
  shown = wait_for(tab, "\n42\n");
  EXPECT_NE(shown.find("\n42\n"), std::string::npos) << shown;

  // The host monitor's bar fills: its first report has dashes for the figures that need an earlier sample,
  // the next one has them all.
  json bar = run(R"(
    const bar = document.querySelector('.view:not([hidden]) .monitor-bar');
    for (let i = 0; i < 1000 && bar.hidden; i++) await sleep(20);
    const texts = () => [...bar.querySelectorAll('.mon-text')].map((e) => e.textContent);
    const first = texts();
    for (let i = 0; i < 1000 && texts()[1] === '–'; i++) await sleep(20);
    return {hidden: bar.hidden, first, later: texts(), disks: bar.querySelectorAll('.mon-disks > .mon').length};)");
  ASSERT_EQ(bar["hidden"], false) << bar.dump();
  EXPECT_NE(bar["first"][0], "") << bar.dump();
  EXPECT_EQ(bar["first"][1], "–") << bar.dump();
  EXPECT_EQ(bar["first"][3], "–") << bar.dump();
  EXPECT_EQ(bar["first"][4], "–") << bar.dump();
  const std::string users = bar["first"][6].get<std::string>();
  EXPECT_TRUE(users.starts_with(std::string(sshtest::kUser) + " (x") && users.ends_with(")")) << users;
  EXPECT_TRUE(bar["later"][1].get<std::string>().ends_with("%")) << bar.dump();
  EXPECT_TRUE(bar["later"][3].get<std::string>().ends_with(" Mb/s")) << bar.dump();
  EXPECT_GE(bar["disks"].get<int>(), 1) << bar.dump();
  screenshot("terminal-session");

  // The window shrinks: the grid follows at once and the remote side learns the new size.
  const json before = run("return window.__HALCYRA_TEST__.size(0);");
  json rect = {{"width", 900}, {"height", 600}};
  ASSERT_TRUE(desktop->command("POST", "/window/rect", &rect).has_value());
  json after = run(R"(
    const first = JSON.stringify(window.__HALCYRA_TEST__.size(0));
    for (let i = 0; i < 500 && JSON.stringify(window.__HALCYRA_TEST__.size(0)) === first; i++) await sleep(20);
    // The size may change in steps: it is final once it holds for 200 ms.
    for (let i = 0, last = ''; i < 100 && JSON.stringify(window.__HALCYRA_TEST__.size(0)) !== last; i++) {
      last = JSON.stringify(window.__HALCYRA_TEST__.size(0));
      await sleep(200);
    }
    return window.__HALCYRA_TEST__.size(0);)");
  ASSERT_NE(after, before);
  type(std::string("stty size") + kEnter);
  const std::string size = std::to_string(after["rows"].get<int>()) + " " + std::to_string(after["cols"].get<int>());
  shown = wait_for(tab, "\n" + size + "\n");
  EXPECT_NE(shown.find("\n" + size + "\n"), std::string::npos) << size << "\n" << shown;

  type(std::string("exit") + kEnter);
  shown = wait_for(tab, "Press Enter to reconnect.");
  EXPECT_NE(shown.find("[session closed]\nPress Enter to reconnect."), std::string::npos) << shown;
  EXPECT_EQ(run("return document.querySelector('.view:not([hidden]) .monitor-bar').classList.contains('stale');"),
            true);

  // Typing while the prompt waits goes nowhere; Enter alone reconnects.
  const std::size_t prompts = count(text(tab), "$ ");
  type("ls");
  type(kEnter);
  shown = wait_for(tab, "$ ", 20, static_cast<int>(prompts + 1));
  EXPECT_EQ(count(shown, "$ "), prompts + 1) << shown;
  EXPECT_EQ(shown.find("$ ls"), std::string::npos) << shown;
  wait_session(tab);
  EXPECT_EQ(count(shown, "Connecting to"), 2u) << shown;
  type(std::string("echo again-$((1+2))") + kEnter);
  shown = wait_for(tab, "\nagain-3\n");
  EXPECT_NE(shown.find("\nagain-3\n"), std::string::npos) << shown;

  // The process that serves this connection on the server goes away.
  type(std::string("kill -9 $PPID") + kEnter);
  shown = wait_for(tab, "Press Enter to reconnect.", 20, 2);
  EXPECT_NE(shown.find("[session closed: "), std::string::npos) << shown;
  EXPECT_EQ(count(shown, "Press Enter to reconnect."), 2u) << shown;
}

// The user's way in: the saved connection in the tree, a double-click, a tab with the remote prompt.
TEST_F(Terminal, ADoubleClickInTheTreeOpensTheConnectionInATab) {
  save_connection(kId1, sshd.port(), "from the tree");
  // The page reads the tree again at its start; the back-end's vault stays open.
  ASSERT_TRUE(desktop->refresh().has_value());
  json node = run(R"(
    for (let i = 0; i < 400 && !(window.__HALCYRA_TEST__ && document.querySelector('#tree .node')); i++) await sleep(25);
    const row = document.querySelector('#tree .node');
    if (!row) return null;
    row.dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));
    return row.textContent;)");
  ASSERT_TRUE(node.is_string()) << node.dump();
  EXPECT_NE(node.get<std::string>().find("from the tree"), std::string::npos) << node.dump();
  EXPECT_EQ(run("for (let i = 0; i < 800 && window.__HALCYRA_TEST__.tabs.tabs.length === 0; i++) await sleep(25);"
                "return window.__HALCYRA_TEST__.tabs.tabs.length;"),
            1);
  const std::string shown = wait_for(0, "$ ");
  ASSERT_NE(shown.find("$ "), std::string::npos) << shown;
  wait_session(0);
  type(std::string("echo tree-$((6*7))") + kEnter);
  EXPECT_NE(wait_for(0, "\ntree-42\n").find("\ntree-42\n"), std::string::npos);
}

TEST_F(Terminal, AClosedPortShowsTheFailureLineAndTheTabStays) {
  const json connection = save_connection(kId1, sshtest::free_port("127.0.0.1"), "nothing there");
  const int tab = open_tab(connection);
  const std::string shown = wait_for(tab, "Press Enter to reconnect.");
  EXPECT_NE(shown.find("Connection failed: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("Used the vault password."), std::string::npos) << shown;
  EXPECT_EQ(run("return window.__HALCYRA_TEST__.tabs.tabs.length;"), 1);
  screenshot("terminal-failed");
}

// Two sessions at once; a 50 MB flood in one while the other, in front, keeps answering what is typed; the
// flood arrives whole to its end. The page takes the flood at its own pace, many seconds of it, while the other
// tab answers within one (checked below: the flood is still running then).
TEST_F(Terminal, TwoTabsAtOnceAndAFloodInOneLeavesTheOtherResponsive) {
  const int flood = open_tab(save_connection(kId1, sshd.port(), "flood"));
  const int calm = open_tab(save_connection(kTerminalId2, sshd.port(), "calm"));
  ASSERT_NE(wait_for(calm, "$ ").find("$ "), std::string::npos);
  ASSERT_NE(wait_for(flood, "$ ").find("$ "), std::string::npos);
  wait_session(calm);
  wait_session(flood);
  type(std::string("echo calm-$((2+2))") + kEnter);
  ASSERT_NE(wait_for(calm, "\ncalm-4\n").find("\ncalm-4\n"), std::string::npos);

  activate(flood);
  // 50 MB in lines of 100 bytes.
  const std::string line(99, 'y');
  type("yes " + line + " | head -c 50000000; echo FLOOD-$((5+5))-DONE" + kEnter);
  // Once the flood is going (rows of its output beyond the few of the command line), work in the other tab.
  wait_for(flood, "\n" + std::string(30, 'y'), 20, 6);
  activate(calm);
  type(std::string("echo typed-$((3+4))") + kEnter);
  const std::string calm_text = wait_for(calm, "\ntyped-7\n", 60);
  EXPECT_NE(calm_text.find("\ntyped-7\n"), std::string::npos) << calm_text;
  // The other tab answered while the flood was still going.
  EXPECT_EQ(text(flood).find("FLOOD-10-DONE"), std::string::npos);

  const std::string end = wait_for(flood, "FLOOD-10-DONE", 240, 1, 60);
  ASSERT_NE(end.find("FLOOD-10-DONE"), std::string::npos);
  // Nothing was lost at the end of the flood: whole lines up to the marker.
  const auto marker = end.find("FLOOD-10-DONE");
  ASSERT_GE(marker, 1000u);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += line + "\n";
  EXPECT_EQ(end.substr(marker - 1000, 1000), expected);
  // The window still answers both tabs.
  type(std::string("echo after-$((4+5))") + kEnter);
  EXPECT_NE(wait_for(calm, "\nafter-9\n").find("\nafter-9\n"), std::string::npos);
}

}  // namespace
