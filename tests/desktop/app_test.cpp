// End to end: the application itself, with its embedded front-end, under Xvfb and WebKitWebDriver, on a fresh
// data folder.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;

// Runs the program at HALCYRA_APP in place of a test page; the scripts given to run() execute
// inside its page and return their result as JSON.
class App : public hal::testing::WindowTest {
 protected:
  App() : WindowTest(HALCYRA_APP) {}
};

TEST_F(App, ShowsTheEmptyTreeAndAnswersItsCommands) {
  open();
  // The splash gives way to the page; the tree was listed at start.
  json shown = run(R"(
    for (let i = 0; i < 500 && !document.querySelector('#tree')?.textContent?.trim(); i++) await sleep(50);
    const tree = await ipc.invoke('tree_list', {});
    const version = await ipc.invoke('plugin:app|version', {});
    let refused = null;
    try { await ipc.invoke('tree_delete', {}); } catch (e) { refused = e; }
    let unknown = null;
    try { await ipc.invoke('no_such_command', {}); } catch (e) { unknown = e; }
    return {tree, version, refused, unknown, title: document.title};
  )");
  // The script polls up to 500 times 50 ms, about 25 s, for text in the tree. Running out of time
  // isn't a failure in itself: the checks here rest on the command answers.
  EXPECT_EQ(shown["tree"]["folders"], json::array());
  EXPECT_EQ(shown["tree"]["connections"], json::array());
  EXPECT_EQ(shown["tree"]["vault"]["status"], "missing");
  EXPECT_EQ(shown["version"], "0.2.2");
  // A rejected command throws a plain string in the page, which the script catches and returns.
  EXPECT_EQ(shown["refused"],
            "invalid args `id` for command `tree_delete`: command tree_delete missing required key id");
  EXPECT_EQ(shown["unknown"], "Command no_such_command not found");
}

TEST_F(App, AFolderSavedThroughThePageIsInTheDataFolder) {
  open();
  json saved = run(R"(
    const id = '67e55044-10b1-426f-9247-bb680e5fe0c8';
    const snap = await ipc.invoke('tree_save_folder', {folder: {id, parentId: null, name: 'Prod'}});
    return snap.folders;
  )");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["name"], "Prod");
  // Read from disk and not through the page, so the folder must have been written by the time the
  // command answered.
  std::ifstream file(desktop->app_dir() / "connections.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The search includes the space after the colon, so it depends on how the file is formatted.
  EXPECT_NE(text.find("\"name\": \"Prod\""), std::string::npos) << text;
}

}  // namespace
