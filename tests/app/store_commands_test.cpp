// The tree, vault and snippet commands through the dispatcher, over a data folder loaded as at start-up (with no
// session bus, so without a Secret Service).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "tests/support/capture.hpp"

namespace {

using namespace hal;
using namespace hal::app;
namespace fs = std::filesystem;

// Each test gets its own temporary data folder, and nothing is loaded until it calls start(). That
// lets a test load the same folder twice, or plant broken files before loading. Commands go
// through call() or ok(), which return the reply as JSON text to be compared literally.
class StoreCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address must be in place before load_data_state runs, or the keystore part of the
    // replies would depend on the desktop session running the tests.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/halcyra-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Also serves as a restart: a second call replaces the state and builds a new dispatcher,
  // because the commands are registered against one particular DataState.
  void start() {
    auto loaded = load_data_state(dir_, vault::KdfParams{64, 1, 1});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    state_ = std::move(*loaded);
    d_ = std::make_unique<Dispatcher>(runtime_);
    register_store_commands(*d_, *state_);
  }

  // Returns the success flag with the reply or error as JSON text. The Capture is shared because
  // the request keeps one reference while this function reads the result through the other.
  std::pair<bool, std::string> call(std::string name, std::string payload = "{}") {
    auto r = std::make_shared<Capture>();
    d_->dispatch(Request{std::move(name), json::Value::parse(payload), r, {}});
    return r->get();
  }
  // A failed command is recorded without ending the test, and its error text is returned, so the
  // caller's own comparison fails with it as well.
  std::string ok(std::string name, std::string payload = "{}") {
    auto [good, json] = call(std::move(name), std::move(payload));
    EXPECT_TRUE(good) << json;
    return json;
  }

  // Members are destroyed in reverse order: the dispatcher goes first, then the state its commands
  // were registered with, and the runtime last.
  rt::Runtime runtime_{2, 2};
  fs::path dir_;
  std::unique_ptr<DataState> state_;
  std::unique_ptr<Dispatcher> d_;
};

// Holds only some of a connection's fields, so the listing in the first test shows which defaults
// fill the rest.
constexpr const char* kConn =
    R"({"id":"00000000-0000-4000-8000-00000000000a","name":"web","protocol":"ssh","host":"10.0.0.1","port":22,)"
    R"("username":"root"})";

TEST_F(StoreCommandsTest, TreeCommandsAndTheirReplies) {
  start();
  const std::string vault_state = R"("vault":{"status":"missing","keystoreError":"keystore.unavailable: )";
  // The string stops inside the keystore error because the wording after the code is left open.
  // rfind with position 0 can match only at the start, which makes it a prefix check.
  std::string empty = ok("tree_list");
  EXPECT_EQ(empty.rfind(R"({"folders":[],"connections":[],"savedSecrets":[],"vaultKeys":[],)" + vault_state, 0), 0u)
      << empty;

  // No vault exists yet, so the secret cannot be stored and the command fails. The connection
  // itself is kept all the same, as the listing below proves, with defaults such as an 800 pixel
  // height and 9600 baud filled in.
  auto saved = call("tree_save_connection",
                    std::string(R"({"connection":)") + kConn + R"(,"secret":"pw","forgetSecret":false})");
  EXPECT_FALSE(saved.first);
  EXPECT_EQ(saved.second, R"({"parts":[{"code":"vault.missing","params":{}}]})");
  std::string listed = ok("tree_list");
  EXPECT_NE(
      listed.find(R"("connections":[{"id":"00000000-0000-4000-8000-00000000000a","folderId":null,"name":"web",)"
                  R"("protocol":"ssh","host":"10.0.0.1","port":22,"username":"root","sshAuth":{"kind":"password"},)"
                  R"("rdp":{"width":1280,"height":800,"domain":null},"jumpHostId":null,"tunnels":[],)"
                  R"("serial":{"baudRate":9600,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"}}])"),
      std::string::npos)
      << listed;

  // Without forgetSecret the request is refused before anything happens.
  auto refused = call("tree_save_connection", std::string(R"({"connection":)") + kConn + "}");
  EXPECT_FALSE(refused.first);
  EXPECT_NE(refused.second.find("forgetSecret"), std::string::npos) << refused.second;

  // The parent id ending in 9 belongs to no folder, which is refused even though the folder itself
  // is well formed.
  auto bad = call("tree_save_folder", R"({"folder":{"id":"00000000-0000-4000-8000-000000000001","parentId":)"
                                      R"("00000000-0000-4000-8000-000000000009","name":"x"}})");
  EXPECT_EQ(bad.second, R"({"parts":[{"code":"store.parentMissing","params":{}}]})");
  // A destination of two spaces counts as empty. The error names the tunnel by its listening port,
  // 9000, and not by its destination port, 1.
  auto tunnel = call("tree_save_connection",
                     R"({"connection":{"id":"00000000-0000-4000-8000-00000000000b","name":"t","protocol":"ssh",)"
                     R"("host":"h","port":22,"username":"u","tunnels":[{"kind":"local","listenPort":9000,)"
                     R"("destHost":"  ","destPort":1}]},"forgetSecret":false})");
  EXPECT_EQ(tunnel.second, R"({"parts":[{"code":"tunnel.badDest","params":{"port":"9000"}}]})");

  // The empty connection list shows two things: the deletion worked, and the connection with the
  // bad tunnel was never stored.
  std::string deleted = ok("tree_delete", R"({"id":"00000000-0000-4000-8000-00000000000a"})");
  EXPECT_EQ(deleted.rfind(R"({"folders":[],"connections":[],)", 0), 0u) << deleted;
}

// The steps build on one another: create, store, authorize, change the password, lock, restart,
// unlock. Moving one changes the state that later expectations rely on.
TEST_F(StoreCommandsTest, VaultCommandsAndARestart) {
  start();
  EXPECT_EQ(call("vault_create", R"({"password":"correct horse"})").first, false);  // remember is required
  EXPECT_NE(ok("vault_create", R"({"password":"correct horse","remember":false})").find(R"("status":"unlocked")"),
            std::string::npos);
  // The same request failed with vault.missing in the test above; with an unlocked vault the
  // secret is stored too.
  ok("tree_save_connection", std::string(R"({"connection":)") + kConn + R"(,"secret":"pw","forgetSecret":false})");
  EXPECT_NE(ok("tree_list").find(R"("savedSecrets":["00000000-0000-4000-8000-00000000000a"])"), std::string::npos);
  // An unlocked vault is not enough to reveal a secret: the password must first be given again
  // through vault_authorize.
  EXPECT_EQ(call("vault_reveal_secret", R"({"connectionId":"00000000-0000-4000-8000-00000000000a"})").second,
            R"({"parts":[{"code":"vault.reauthRequired","params":{}}]})");
  EXPECT_EQ(ok("vault_authorize", R"({"password":"correct horse"})"), "null");
  EXPECT_EQ(ok("vault_reveal_secret", R"({"connectionId":"00000000-0000-4000-8000-00000000000a"})"), R"("pw")");
  // The current password is right, so only the length can fail: "short" has 5 characters and the
  // error reports the minimum, 8.
  EXPECT_EQ(call("vault_change_password", R"({"current":"correct horse","new":"short"})").second,
            R"({"parts":[{"code":"vault.passwordTooShort","params":{"n":"8"}}]})");
  EXPECT_EQ(ok("vault_change_password", R"({"current":"correct horse","new":"battery staple"})"), "null");
  // A locked vault lists no saved secrets, although one was stored above.
  EXPECT_NE(ok("vault_lock").find(R"("savedSecrets":[],"vaultKeys":[],"vault":{"status":"locked")"), std::string::npos);
  EXPECT_EQ(call("vault_set_secret", R"({"connectionId":"00000000-0000-4000-8000-00000000000a","secret":"x"})").second,
            R"({"parts":[{"code":"vault.locked","params":{}}]})");

  // A restart loads the same folder: the connection is there, the vault locked until its new password.
  state_.reset();
  // No command may be dispatched between the reset and this call, since the old dispatcher's
  // commands were registered with the state just destroyed.
  start();
  EXPECT_NE(ok("tree_list").find(R"("name":"web")"), std::string::npos);
  // Refusing the old password after a reload shows that the change reached the disk. The failed
  // attempt leaves the vault locked, so the next one can succeed.
  EXPECT_EQ(call("vault_unlock", R"({"password":"correct horse","remember":true})").second,
            R"({"parts":[{"code":"vault.wrongPassword","params":{}}]})");
  EXPECT_NE(ok("vault_unlock", R"({"password":"battery staple","remember":true})").find(R"("status":"unlocked")"),
            std::string::npos);
  // Even the right password is refused once the vault is open.
  EXPECT_EQ(call("vault_unlock", R"({"password":"battery staple","remember":false})").second,
            R"({"parts":[{"code":"vault.notLocked","params":{}}]})");
  // Forgetting a secret needs no vault_authorize, unlike revealing one: none has been given since
  // the restart.
  EXPECT_NE(ok("vault_forget_secret", R"({"connectionId":"00000000-0000-4000-8000-00000000000a"})")
                .find(R"("savedSecrets":[])"),
            std::string::npos);
}

TEST_F(StoreCommandsTest, SnippetsAndTextFiles) {
  start();
  EXPECT_EQ(ok("snippet_list"), "[]");
  // The name is trimmed before it is stored, " ls " becoming "ls", and the reply is the whole list
  // after the change.
  EXPECT_EQ(ok("snippet_save", R"({"snippet":{"id":"00000000-0000-4000-8000-000000000001","name":" ls ",)"
                               R"("command":"ls -la","enter":true}})"),
            R"([{"id":"00000000-0000-4000-8000-000000000001","name":"ls","command":"ls -la","enter":true}])");
  // A name of one space is empty once trimmed, so it is refused.
  EXPECT_EQ(call("snippet_save", R"({"snippet":{"id":"00000000-0000-4000-8000-000000000002","name":" ",)"
                                 R"("command":"x","enter":true}})")
                .second,
            R"({"parts":[{"code":"snippet.nameEmpty","params":{}}]})");
  // An empty list also confirms that the refused second snippet was not kept.
  EXPECT_EQ(ok("snippet_delete", R"({"id":"00000000-0000-4000-8000-000000000001"})"), "[]");

  // The path is pasted into the JSON unescaped, which works because the temporary path has no
  // quotes or backslashes.
  const std::string target = (dir_ / "out.txt").string();
  EXPECT_EQ(ok("save_text_file", R"({"path":")" + target + R"(","contents":"hello"})"), "null");
  // The folder "none" does not exist and saving does not create it. The error starts with a coded
  // part holding the path, followed by a text part whose wording is left open.
  const std::string missing = (dir_ / "none" / "out.txt").string();
  auto failed = call("save_text_file", R"({"path":")" + missing + R"(","contents":"hello"})");
  EXPECT_EQ(
      failed.second.rfind(R"({"parts":[{"code":"file.write","params":{"path":")" + missing + R"("}},{"text":)", 0), 0u)
      << failed.second;
}

// Loading must fail as a whole, with an error naming the file, and not carry on with empty data in
// its place.
TEST_F(StoreCommandsTest, StartStopsOnAnUnreadableOrBrokenFile) {
  struct Case {
    const char* file;
    std::function<void(const fs::path&)> make;
    const char* code;
  };
  // Three files hold valid JSON of the wrong shape, such as a number for an id, and give
  // file.parse. For rdp_trust.json, creating a child folder turns the path itself into a
  // directory, so reading fails before any parsing and gives file.read.
  const Case cases[] = {
      {"connections.json", [](const fs::path& p) { std::ofstream(p) << R"({"folders":[],"connections":[{"id":1}]})"; },
       "file.parse"},
      {"known_hosts.json", [](const fs::path& p) { std::ofstream(p) << R"({"h:22":1})"; }, "file.parse"},
      {"rdp_trust.json", [](const fs::path& p) { fs::create_directories(p / "x"); }, "file.read"},
      {"snippets.json", [](const fs::path& p) { std::ofstream(p) << "[{}]"; }, "file.parse"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / c.file;
    c.make(p);
    auto loaded = load_data_state(dir_);
    ASSERT_FALSE(loaded.has_value()) << c.file;
    ASSERT_NE(loaded.error().as_user(), nullptr) << c.file;
    EXPECT_EQ(loaded.error().as_user()->code(), c.code) << c.file;
    EXPECT_EQ(loaded.error().as_user()->params().at("path"), p.string());
    // Without this the next case could stop on the previous file. It takes remove_all because one
    // case leaves a directory with a child in it.
    fs::remove_all(p);
  }
}

}  // namespace
