// End to end: the application itself, with its embedded front-end, under Xvfb and WebKitWebDriver, on a fresh
// data folder.

#include "webdriver.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using hal::testing::Desktop;
using nlohmann::json;

std::string script(const std::string& body) {
  return "const done = arguments[0]; const ipc = window.__HALCYRA_IPC__;\n"
         "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
         "(async () => {\n" + body + "\n})().then(done, (e) => done({scriptError: String(e)}));";
}

class App : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Desktop::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    desktop = std::move(*started);
  }
  void open() {
    auto session = desktop->open({"--automation"}, 30000, HALCYRA_APP);
    ASSERT_TRUE(session.has_value()) << session.error();
  }
  json run(const std::string& body) {
    auto result = desktop->run(script(body));
    EXPECT_TRUE(result.has_value()) << result.error();
    if (!result) return json();
    EXPECT_FALSE(result->is_object() && result->contains("scriptError")) << result->dump();
    return *result;
  }
  std::unique_ptr<Desktop> desktop;
};

TEST_F(App, ShowsTheEmptyTreeAndAnswersItsCommands) {
  open();
  // The splash gives way to the page; the tree was listed at start.
  json shown = run(R"(
    for (let i = 0; i < 100 && !document.querySelector('#tree')?.textContent?.trim(); i++) await sleep(50);
    const tree = await ipc.invoke('tree_list', {});
    const version = await ipc.invoke('plugin:app|version', {});
    let refused = null;
    try { await ipc.invoke('tree_delete', {}); } catch (e) { refused = e; }
    let unknown = null;
    try { await ipc.invoke('no_such_command', {}); } catch (e) { unknown = e; }
    return {tree, version, refused, unknown, title: document.title};
  )");
  EXPECT_EQ(shown["tree"]["folders"], json::array());
  EXPECT_EQ(shown["tree"]["connections"], json::array());
  EXPECT_EQ(shown["tree"]["vault"]["status"], "missing");
  EXPECT_EQ(shown["version"], "0.2.2");
  EXPECT_EQ(shown["refused"], "invalid args `id` for command `tree_delete`: command tree_delete missing required key id");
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
  std::ifstream file(desktop->app_dir() / "connections.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"name\": \"Prod\""), std::string::npos) << text;
}

}  // namespace
