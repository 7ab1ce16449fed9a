// The import commands through the dispatcher, over a data folder loaded as at start-up, with the store's file
// checked after each apply.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "core/runtime/json_file.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/failing_writes.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace hal;
using namespace hal::app;
namespace fs = std::filesystem;

using hal::testing::read_bytes;
using hal::testing::write_bytes;

// Gives each test a fresh data folder with the store and import commands on one dispatcher. The
// store commands are there to set up connections and to read the tree back.
class ImportCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the loading of the data away from the desktop's session bus, so the result does not
    // depend on who runs the test.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // Points the PuTTY source to a folder that does not exist yet, so the sessions of the user
    // running the test cannot turn up in a preview.
    setenv("PUTTYDIR", (tmp_.path() / "putty").c_str(), 1);
    auto loaded = load_data_state(dir(), vault::KdfParams{64, 1, 1});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    state_ = std::move(*loaded);
    d_ = std::make_unique<Dispatcher>(runtime_);
    register_store_commands(*d_, *state_);
    register_import_commands(*d_, *state_);
  }
  // The environment belongs to the whole process, so the variable would otherwise outlast this
  // test and its folder.
  void TearDown() override { unsetenv("PUTTYDIR"); }

  fs::path dir() const { return tmp_.path() / "data"; }
  fs::path store_file() const { return dir() / "connections.json"; }

  std::pair<bool, std::string> call(std::string name, std::string payload = "{}") {
    return call_command(*d_, std::move(name), std::move(payload));
  }
  // For commands that must succeed. A failure is recorded with the reply, and the test goes on
  // with that text.
  std::string ok(std::string name, std::string payload = "{}") {
    auto [good, json] = call(std::move(name), std::move(payload));
    EXPECT_TRUE(good) << json;
    return json;
  }
  // The root folders of the stored file with the given name.
  std::size_t roots_named(std::string_view name) {
    // Reads the file and not the loaded state, so the count tells what was really saved.
    auto tree = read_json_file<model::Tree>(store_file());
    EXPECT_TRUE(tree.has_value());
    std::size_t n = 0;
    // The condition adds 0 or 1. A folder with a parent does not count, even when its name is the
    // same.
    for (const auto& f : tree->data.folders) n += !f.parentId && f.name == name;
    return n;
  }

  // Destroyed from the bottom up: the dispatcher goes before the state its commands refer to, then
  // the runtime, and the folder last.
  hal::testing::TempDir tmp_;
  rt::Runtime runtime_{2, 2};
  std::unique_ptr<DataState> state_;
  std::unique_ptr<Dispatcher> d_;
};

// One bookmark at the top and two in the folder "Lab". The Telnet one is reported as skipped,
// which leaves two items for an import.
constexpr std::string_view kMoba =
    "[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\n"
    "web=#109#0%web.example.org%22%deploy%%-1%-1%%%%%0%0%0%%%-1\r\n"
    "[Bookmarks_1]\r\nSubRep=Lab\r\nImgNum=41\r\n"
    "desk=#91#4%10.0.0.5%3389%admin%0\r\n"
    "tel=#98#1%router%23\r\n";

TEST_F(ImportCommandsTest, SourcesAndPreviewArguments) {
  EXPECT_EQ(ok("import_sources"), R"(["mobaxterm","putty"])");
  // A missing path and a null path mean the same, and this source cannot do without one.
  for (std::string payload : {R"({"source":"mobaxterm"})", R"({"source":"mobaxterm","path":null})"}) {
    EXPECT_EQ(call("import_preview", payload),
              std::make_pair(false, std::string(R"({"parts":[{"code":"import.noFile","params":{}}]})")));
  }
  // PuTTY ignores the path; no sessions folder is an empty preview.
  EXPECT_EQ(ok("import_preview", R"({"source":"putty","path":"/nowhere"})"), R"({"items":[],"skipped":[]})");
  fs::create_directories(tmp_.path() / "putty" / "sessions");
  write_bytes(tmp_.path() / "putty" / "sessions" / "pi", "HostName=pi@10.0.0.9\nPortNumber=22\n");
  EXPECT_EQ(ok("import_preview", R"({"source":"putty","path":"/nowhere"})"),
            R"({"items":[{"folder":[],"name":"pi","protocol":"ssh","host":"10.0.0.9","port":22,"username":"pi",)"
            R"("keyPath":null,"notes":["passwordNotImported"],"duplicate":false}],"skipped":[]})");
  // Arguments that cannot be read refuse the request with the reader's text.
  auto bad_source = call("import_preview", R"({"source":"PuTTY"})");
  // The source names are matched with their case, so "PuTTY" is not "putty".
  EXPECT_FALSE(bad_source.first);
  EXPECT_EQ(
      bad_source.second,
      R"("invalid args `source` for command `import_preview`: unknown variant `PuTTY`, expected `mobaxterm` or `putty`")");
  // The port is above 65535. The refusal names the whole argument "items", not the field within
  // it, and nothing is imported.
  auto bad_port = call("import_apply",
                       R"({"rootName":"r","items":[{"folder":[],"name":"n","protocol":"ssh","host":"h","port":70000,)"
                       R"("username":"","keyPath":null,"notes":[],"duplicate":false}]})");
  EXPECT_FALSE(bad_port.first);
  EXPECT_EQ(bad_port.second,
            R"("invalid args `items` for command `import_apply`: invalid value: integer `70000`, expected u16")");
  // A path that does not exist is no argument error: the command runs and answers with the code,
  // the path and the system's own text.
  const auto missing = (tmp_.path() / "missing.ini").string();
  EXPECT_EQ(call("import_preview", R"({"source":"mobaxterm","path":")" + missing + "\"}").second,
            R"({"parts":[{"code":"file.read","params":{"path":")" + missing +
                R"("}},{"text":"No such file or directory"}]})");
  EXPECT_FALSE(fs::exists(store_file()));  // a preview writes nothing
}

TEST_F(ImportCommandsTest, PreviewThenApplyTwice) {
  const auto file = tmp_.path() / "sessions.mxtsessions";
  write_bytes(file, kMoba);
  // The host is saved with a leading blank and capitals, yet the preview below marks
  // "web.example.org" as a duplicate, so the comparison ignores both.
  ok("tree_save_connection",
     R"({"connection":{"id":"00000000-0000-4000-8000-00000000000a","name":"old","protocol":"ssh",)"
     R"("host":" WEB.example.org","port":22,"username":"deploy"},"forgetSecret":false})");
  const std::string preview = ok("import_preview", R"({"source":"mobaxterm","path":")" + file.string() + "\"}");
  EXPECT_NE(
      preview.find(
          R"("name":"web","protocol":"ssh","host":"web.example.org","port":22,"username":"deploy","keyPath":null,"notes":["passwordNotImported"],"duplicate":true})"),
      std::string::npos)
      << preview;
  EXPECT_NE(preview.find(R"("skipped":[{"folder":["Lab"],"name":"tel","kind":"Telnet","reason":"unsupportedType"}])"),
            std::string::npos)
      << preview;
  // The items go back as the front-end sends them: the preview's own JSON.
  const std::string items = preview.substr(preview.find('['), preview.find(R"(,"skipped")") - preview.find('['));
  // A duplicate is marked but not left out, and a root of the same name is not reused. Each round
  // therefore adds one more root with all the items below it.
  for (int round = 1; round <= 2; ++round) {
    const std::string snapshot = ok("import_apply",
                                    R"({"items":)" + items + R"(,"rootName":"  Imported from MobaXterm "})");
    // The blanks around the root name are gone in the reply, and the null parent shows that the
    // folder is a root.
    EXPECT_NE(snapshot.find(R"("parentId":null,"name":"Imported from MobaXterm")"), std::string::npos) << snapshot;
    EXPECT_EQ(roots_named("Imported from MobaXterm"), static_cast<std::size_t>(round));
  }
  auto tree = read_json_file<model::Tree>(store_file());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->data.folders.size(), 4u);      // two roots, two "Lab"
  EXPECT_EQ(tree->data.connections.size(), 5u);  // the old one and two copies of each item
}

// Keeps the file and the tree list from before the import, makes the write fail, and compares
// both. A retry with the same payload must then succeed.
TEST_F(ImportCommandsTest, FailedApplyChangesNothingAndRetries) {
  ok("tree_save_folder", R"({"folder":{"id":"00000000-0000-4000-8000-0000000000f1","parentId":null,"name":"mine"}})");
  const std::string before_file = read_bytes(store_file());
  const std::string before_list = ok("tree_list");
  const std::string apply =
      R"({"rootName":"Imported from PuTTY","items":[{"folder":["F"],"name":"n","protocol":"ssh","host":"h","port":22,)"
      R"("username":"","keyPath":"/k","notes":["passwordNotImported"],"duplicate":false}]})";
  // The store's temporary file cannot be written: the write fails.
  std::pair<bool, std::string> failed;
  {
    // In force until the end of the block, so the saves further down work again.
    const hal::testing::FailingWrites failing;
    failed = call("import_apply", apply);
  }
  EXPECT_FALSE(failed.first);
  // rfind from position 0 tests the beginning only. The path and the reason that follow are left
  // open.
  EXPECT_EQ(failed.second.rfind(R"({"parts":[{"code":"file.write","params":{"path":")", 0), 0u) << failed.second;
  // The list shows the state in memory and the file the state on disk; a failed write may change
  // neither.
  EXPECT_EQ(ok("tree_list"), before_list);
  EXPECT_EQ(read_bytes(store_file()), before_file);
  // A later save of something else does not carry the failed import along.
  ok("tree_save_folder", R"({"folder":{"id":"00000000-0000-4000-8000-0000000000f1","parentId":null,"name":"mine2"}})");
  // Had the failed import stayed in memory, the save just made would have written it out with the
  // renamed folder.
  EXPECT_EQ(roots_named("Imported from PuTTY"), 0u);
  ok("import_apply", apply);
  EXPECT_EQ(roots_named("Imported from PuTTY"), 1u);
  // The item's "keyPath" is stored as a login by key file. The raw string contains the line breaks
  // and the indent of the file, so a change of the layout breaks this check too.
  EXPECT_NE(read_bytes(store_file()).find(R"("sshAuth": {
        "kind": "key",
        "path": "/k")"),
            std::string::npos);
}

}  // namespace
