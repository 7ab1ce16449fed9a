// The key and backup commands through the dispatcher, over data folders loaded as at start-up (no session bus,
// so no Secret Service), with key files made by ssh-keygen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "core/model/json_reader.hpp"
#include "core/vault/format.hpp"
#include "tests/keys/key_fixtures.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/error_code.hpp"
#include "tests/support/small_tmpfs.hpp"

namespace {

using namespace hal;
using namespace hal::app;
namespace fs = std::filesystem;

// The bytes of a file, unchanged. A file that cannot be opened gives an empty string, so a
// comparison of two such results proves nothing unless one is known to have content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text as a quoted JSON string. Key files need this because their line breaks must be escaped
// inside a payload.
std::string json_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// One data folder with its loaded state and a dispatcher.
class App {
 public:
  // An existing folder is accepted, so a second App on the same folder plays the part of the next
  // program start.
  explicit App(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    auto loaded = load_data_state(dir_, vault::KdfParams{64, 1, 1});
    EXPECT_TRUE(loaded.has_value());
    state_ = std::move(*loaded);
    // The registered commands work on *state_, so the state has to exist first. It is also
    // declared above the dispatcher and therefore destroyed after it.
    d_ = std::make_unique<Dispatcher>(runtime_);
    register_store_commands(*d_, *state_);
    register_key_commands(*d_, *state_);
  }

  std::pair<bool, std::string> call(std::string name, const std::string& payload = "{}") {
    // Waits for the answer, so commands sent through here run one after the other. The request has
    // an empty channel lookup.
    auto r = std::make_shared<Capture>();
    d_->dispatch(Request{std::move(name), json::Value::parse(payload), r, {}});
    return r->get();
  }
  // The reply of a command that must succeed.
  std::string ok(std::string name, const std::string& payload = "{}") {
    auto [good, json] = call(name, payload);
    EXPECT_TRUE(good) << name << ": " << json;
    return json;
  }
  // The rejection of a command that must fail.
  std::string refused(std::string name, const std::string& payload = "{}") {
    auto [good, json] = call(name, payload);
    EXPECT_FALSE(good) << name << ": " << json;
    return json;
  }
  json::Value snapshot() { return json::Value::parse(ok("tree_list")); }
  // For a test that must dispatch a command without waiting for its answer.
  const Dispatcher& dispatcher() const { return *d_; }
  const fs::path& dir() const { return dir_; }
  // For what the replies do not show, such as the known hosts and the saved secrets.
  DataState& state() { return *state_; }

 private:
  fs::path dir_;
  rt::Runtime runtime_{2, 2};
  std::unique_ptr<DataState> state_;
  std::unique_ptr<Dispatcher> d_;
};

// The "parts" of a refusal reduced to their codes and params, for comparison.
std::string codes(const std::string& refusal) {
  const auto v = json::Value::parse(refusal);
  // For example, a read error becomes "file.read path=/no/such/key | (text)": the code, its params
  // as name=value, and a bar between the parts.
  std::string out;
  for (const auto& part : v["parts"]) {
    if (!out.empty()) out += " | ";
    if (part.contains("code")) {
      out += part["code"].get<std::string>();
      for (const auto& [k, val] : part["params"].items()) out += " " + k + "=" + val.get<std::string>();
    } else {
      // The wording of a text part comes from outside the command, so only its presence is
      // compared.
      out += "(text)";
    }
  }
  return out;
}

// The key files are made once for the suite, while each test gets its own root folder and App.
// Nothing a test changes in its vault reaches the next one.
class KeyCommands : public ::testing::Test {
 protected:
  // Runs before the first App is built, so the bus address is already in place when a data folder
  // is loaded.
  static void SetUpTestSuite() {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    tools_ = std::make_unique<keys::testing::ToolFolder>();
    // The first key has no passphrase, the second is protected by "key pass". The low round count
    // of the second keeps its derivation short.
    tools_->run("ssh-keygen -q -t ed25519 -N '' -C plain -f plain");
    tools_->run("ssh-keygen -q -t ed25519 -N 'key pass' -a 2 -C locked -f locked");
  }
  static void TearDownTestSuite() { tools_.reset(); }

  void SetUp() override {
    // An array and not a pointer to the literal, because mkdtemp writes the chosen name over the X
    // letters.
    char tmpl[] = "/tmp/halcyra-keys-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    app_ = std::make_unique<App>(root_ / "data");
  }
  void TearDown() override {
    // The App goes before its folder is removed, so that nothing still works on the files.
    app_.reset();
    fs::remove_all(root_);
  }

  // Leaves the vault unlocked; the tests go on to use it without a vault_unlock.
  void create_vault(App& app, const std::string& password = "correct horse") {
    app.ok("vault_create", R"({"password":)" + json_text(password) + R"(,"remember":false})");
  }
  // Sends the key as text, not as a path. A null passphrase leaves the field out altogether, which
  // is not the same as sending an empty one.
  std::string import_payload(const std::string& name, const std::string& file, const char* passphrase = nullptr) {
    return R"({"name":)" + json_text(name) + R"(,"pem":)" + json_text(tools_->read(file)) +
           (passphrase ? R"(,"passphrase":)" + json_text(passphrase) : std::string()) + "}";
  }
  std::string key_id(App& app, const std::string& name) {
    // Kept in a variable because the loop runs over a part of it; looping over the temporary
    // directly would leave a dangling reference.
    const json::Value snap = app.snapshot();
    for (const auto& k : snap["vaultKeys"]) {
      if (k["name"] == name) return k["id"].get<std::string>();
    }
    // Records the failure and returns an empty id, so the command that uses it will most likely
    // fail as well.
    ADD_FAILURE() << "no key " << name;
    return {};
  }

  // Static because it is made for the whole suite. The derived suite uses the same member, and its
  // own set-up fills it again.
  static std::unique_ptr<keys::testing::ToolFolder> tools_;
  fs::path root_;
  std::unique_ptr<App> app_;
};
std::unique_ptr<keys::testing::ToolFolder> KeyCommands::tools_;

TEST_F(KeyCommands, NeedTheUnlockedVault) {
  const std::string id = R"("67e55044-10b1-426f-9247-bb680e5fe0c8")";
  // The text serves both as the name of the state and as the expected code. The first round has no
  // vault; the second makes one and locks it.
  for (const char* state : {"vault.missing", "vault.locked"}) {
    SCOPED_TRACE(state);
    if (std::string(state) == "vault.locked") {
      create_vault(*app_);
      app_->ok("vault_lock");
    }
    EXPECT_EQ(codes(app_->refused("vault_key_import", import_payload("k", "plain"))), state);
    EXPECT_EQ(codes(app_->refused("vault_key_generate", R"({"name":"k","comment":"c"})")), state);
    EXPECT_EQ(codes(app_->refused("vault_key_rename", R"({"keyId":)" + id + R"(,"name":"k"})")), state);
    EXPECT_EQ(codes(app_->refused("vault_key_delete", R"({"keyId":)" + id + "}")), state);
    // A pem of blanks counts as no source. This is answered in both rounds, so the source is
    // checked before the state of the vault.
    EXPECT_EQ(codes(app_->refused("vault_key_import", R"({"name":"k","pem":"  "})")), "key.sourceRequired");
    // An export asks for the confirmed password first, and answers so even when there is no vault
    // at all.
    EXPECT_EQ(codes(app_->refused("vault_key_export", R"({"keyId":)" + id + R"(,"path":"/tmp/x"})")),
              "vault.reauthRequired");
  }
}

TEST_F(KeyCommands, ImportGenerateRenameDeleteAndTheirReplies) {
  create_vault(*app_);
  // The name is stored without the blanks around it, as the check on "zeta" shows.
  auto snap = json::Value::parse(app_->ok("vault_key_import", import_payload("  zeta ", "plain")));
  ASSERT_EQ(snap["vaultKeys"].size(), 1u);
  EXPECT_EQ(snap["vaultKeys"][0]["name"], "zeta");
  EXPECT_EQ(snap["vaultKeys"][0]["algorithm"], "ssh-ed25519");
  EXPECT_EQ(snap["vaultKeys"][0]["encrypted"], false);
  // The public line must be the one ssh-keygen wrote, with its comment.
  EXPECT_EQ(snap["vaultKeys"][0]["publicKey"], keys::testing::chomp(tools_->read("plain.pub")));
  // The snapshot goes to the page, so the private text must not be part of it.
  EXPECT_FALSE(snap["vaultKeys"][0].contains("pem"));

  // From a file, protected; then the same key again under another name.
  const std::string path = tools_->path("locked");
  // The same protected file three times: without a passphrase, with a wrong one, and with the
  // right one. The first two have different codes, so the page can tell a question from a mistake.
  EXPECT_EQ(codes(app_->refused("vault_key_import", R"({"name":"x","path":)" + json_text(path) + "}")),
            "key.passphraseRequired");
  EXPECT_EQ(codes(app_->refused("vault_key_import",
                                R"({"name":"x","path":)" + json_text(path) + R"(,"passphrase":"wrong"})")),
            "key.invalid | (text)");
  // An empty pem does not get in the way of the path; the key is read from the file.
  app_->ok("vault_key_import",
           R"({"name":"Alpha","pem":"","path":)" + json_text(path) + R"(,"passphrase":"key pass"})");
  // The key itself is compared, not its name: "again" is new, yet the refusal names the stored key
  // "zeta".
  EXPECT_EQ(codes(app_->refused("vault_key_import", import_payload("again", "plain"))), "vault.keyDuplicate name=zeta");
  EXPECT_EQ(codes(app_->refused("vault_key_import", R"({"name":"x","path":"/no/such/key"})")),
            "file.read path=/no/such/key | (text)");

  snap = json::Value::parse(app_->ok("vault_key_generate", R"({"name":"laptop","comment":"work-laptop"})"));
  std::vector<std::string> names;
  for (const auto& k : snap["vaultKeys"]) names.push_back(k["name"].get<std::string>());
  // The order is by name and not by time: "zeta" came first and stands last. The index used for
  // the laptop key below relies on this.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "laptop", "zeta"}));
  EXPECT_TRUE(snap["vaultKeys"][1]["publicKey"].get<std::string>().ends_with(" work-laptop"));

  const std::string zeta = key_id(*app_, "zeta");
  // A name of blanks is empty once trimmed, and is refused.
  EXPECT_EQ(codes(app_->refused("vault_key_rename", R"({"keyId":")" + zeta + R"(","name":" "})")),
            "vault.keyNameRequired");
  // Another key is already called "Alpha" and the rename still succeeds: names need not be unique,
  // and commands address a key by its id.
  snap = json::Value::parse(app_->ok("vault_key_rename", R"({"keyId":")" + zeta + R"(","name":"Alpha"})"));
  EXPECT_EQ(snap["vaultKeys"][0]["name"], "Alpha");
  EXPECT_EQ(codes(app_->refused("vault_key_rename", R"({"keyId":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n"})")),
            "vault.keyNotFound");

  // Every change is in "vault.bin": a new start unlocks to the same keys.
  const std::string before = slurp(app_->dir() / "vault.bin");
  // Deleting an id that is not there succeeds, whereas renaming one is refused.
  app_->ok("vault_key_delete", R"({"keyId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");  // unknown: no write
  EXPECT_EQ(slurp(app_->dir() / "vault.bin"), before);
  snap = json::Value::parse(app_->ok("vault_key_delete", R"({"keyId":")" + zeta + R"("})"));
  EXPECT_EQ(snap["vaultKeys"].size(), 2u);
  const auto listed = snap["vaultKeys"];
  // Loaded from the same folder while the first App still exists. The two share only the files, so
  // equal lists prove that the changes were saved.
  App again(app_->dir());
  again.ok("vault_unlock", R"({"password":"correct horse","remember":false})");
  EXPECT_EQ(again.snapshot()["vaultKeys"], listed);
}

// A protected PPK whose key derivation takes seconds: while it is derived the dispatcher goes on answering the
// page, also commands that take the vault lock, and the import then lands like any other.
TEST_F(KeyCommands, ASlowKeyDerivationLeavesTheWindowAnswering) {
  // The passphrase is handed over in a file, since puttygen would otherwise ask for it at a
  // terminal.
  tools_->write("slow.pass", "slow pass");
  // Argon2id with 262144 KiB, which is 256 MiB, and six passes makes the derivation slow enough
  // for other commands to be answered meanwhile.
  tools_->run(
      "puttygen -t ed25519 -C slow -o slow.ppk --new-passphrase slow.pass "
      "--ppk-param kdf=argon2id,memory=262144,passes=6 2>/dev/null");
  create_vault(*app_);
  app_->ok("vault_key_generate", R"({"name":"other","comment":""})");
  const std::string other = key_id(*app_, "other");

  // Kept by the test so that it can ask whether the answer has come without waiting for it.
  auto import = std::make_shared<Capture>();
  const std::string payload = R"({"name":"slow","path":)" + json_text(tools_->path("slow.ppk")) +
                              R"(,"passphrase":"slow pass"})";
  // Dispatched directly, because call() would wait for the answer and leave no time to test.
  app_->dispatcher().dispatch(Request{"vault_key_import", json::Value::parse(payload), import, {}});
  auto pending = [&] { return !import->ready(); };
  // A command run on the calling thread would have answered before dispatch() returned.
  ASSERT_TRUE(pending()) << "the import was answered on the dispatching thread";

  // Other commands, two of them under the vault lock, are answered while the derivation runs.
  EXPECT_EQ(app_->snapshot()["vault"]["status"], "unlocked");
  // If the import held the vault lock during the derivation, this rename would have to wait for
  // it.
  app_->ok("vault_key_rename", R"({"keyId":")" + other + R"(","name":"renamed"})");
  app_->ok("snippet_list");
  // Gives the replies above their meaning: had the import ended earlier, they would show nothing
  // about waiting.
  EXPECT_TRUE(pending()) << "the derivation ended before the other commands were answered";

  // Waits for the import. Its reply holds both the new key and the name given meanwhile, so the
  // import added to the vault as it then was and did not write back an older copy.
  auto [good, reply] = import->get();
  ASSERT_TRUE(good) << reply;
  std::vector<std::string> names;
  const json::Value snap = json::Value::parse(reply);
  for (const auto& k : snap["vaultKeys"]) names.push_back(k["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"renamed", "slow"}));
}

TEST_F(KeyCommands, DeleteIsRefusedWhileConnectionsUseTheKey) {
  create_vault(*app_);
  app_->ok("vault_key_generate", R"({"name":"k","comment":""})");
  const std::string id = key_id(*app_, "k");
  // Saves a connection that logs in with the vault key, which it refers to by id only.
  auto save = [&](const char* conn_id, const char* name) {
    app_->ok("tree_save_connection",
             std::string(R"({"connection":{"id":")") + conn_id + R"(","name":")" + name +
                 R"(","protocol":"ssh","host":"h","port":22,"username":"u","sshAuth":{"kind":"vaultKey","keyId":")" +
                 id + R"("}},"forgetSecret":false})");
  };
  save("00000000-0000-4000-8000-000000000002", "db1");
  // The ids run against the order of the names, so the expected "db1, web" cannot come from
  // sorting by id.
  save("00000000-0000-4000-8000-000000000001", "web");
  // The connections can be read without the password, so a locked vault still answers with the
  // users of the key and not with "vault.locked".
  app_->ok("vault_lock");
  EXPECT_EQ(codes(app_->refused("vault_key_delete", R"({"keyId":")" + id + R"("})")), "key.inUse names=db1, web");
}

TEST_F(KeyCommands, ExportNeedsTheConfirmedPasswordAndWritesTheTextOnly) {
  create_vault(*app_);
  app_->ok("vault_key_import", import_payload("k", "locked", "key pass"));
  const std::string id = key_id(*app_, "k");
  const fs::path out = root_ / "exported";
  const std::string payload = R"({"keyId":")" + id + R"(","path":)" + json_text(out.string()) + "}";
  // Locks and unlocks to show that an unlock with the right password does not count as the
  // confirmation an export needs.
  app_->ok("vault_lock");
  app_->ok("vault_unlock", R"({"password":"correct horse","remember":false})");
  EXPECT_EQ(codes(app_->refused("vault_key_export", payload)), "vault.reauthRequired");
  // The refusal comes before the file is created.
  EXPECT_FALSE(fs::exists(out));

  app_->ok("vault_authorize", R"({"password":"correct horse"})");
  EXPECT_EQ(app_->ok("vault_key_export", payload), "null");
  // The key leaves as it came, byte for byte, and so still under its own passphrase.
  EXPECT_EQ(slurp(out), tools_->read("locked"));
  // The vault was given the passphrase at the import; it must not travel with the exported text.
  EXPECT_EQ(slurp(out).find("key pass"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits. What remains is read and write for the owner and nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The confirmation outlasts one export: this second request gets past it and fails on the
  // unknown id.
  EXPECT_EQ(
      codes(app_->refused("vault_key_export", R"({"keyId":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"/tmp/x"})")),
      "vault.keyNotFound");
  // The missing parent folders are not created; the write fails and names the full path.
  const std::string bad = (root_ / "no" / "folder").string();
  EXPECT_EQ(codes(app_->refused("vault_key_export", R"({"keyId":")" + id + R"(","path":)" + json_text(bad) + "}")),
            "file.write path=" + bad + " | (text)");
}

// ---- Backups ------------------------------------------------------------------------------------------------

class Backups : public KeyCommands {
 protected:
  // A vault with a folder, a connection with a saved secret, a secret of its own, two keys and a known host.
  void fill(App& app) {
    // Uses the default password, which the backup tests then give for the restore.
    create_vault(app);
    app.ok("tree_save_folder", R"({"folder":{"id":"00000000-0000-4000-8000-00000000000f","name":"Lab"}})");
    app.ok(
        "tree_save_connection",
        R"({"connection":{"id":"00000000-0000-4000-8000-000000000001","folderId":"00000000-0000-4000-8000-00000000000f",)"
        R"("name":"web","protocol":"ssh","host":"web.example","port":22,"username":"u"},"secret":"s3cret","forgetSecret":false})");
    // No connection with this id is in the tree, so a backup that went through the connections to
    // collect the secrets would lose this one.
    app.ok("vault_set_secret", R"({"connectionId":"00000000-0000-4000-8000-000000000009","secret":"other"})");
    app.ok("vault_key_import", import_payload("plain", "plain"));
    app.ok("vault_key_generate", R"({"name":"gen","comment":"c"})");
    // Written straight into the state, without a command. The fingerprint is plain text that the
    // tests only compare.
    ASSERT_TRUE(app.state().known_hosts.lock()->remember("web.example", 22, "SHA256:web").has_value());
  }
  std::string export_to(App& app, const fs::path& file, const std::string& password = "correct horse") {
    return app.ok("vault_export",
                  R"({"password":)" + json_text(password) + R"(,"path":)" + json_text(file.string()) + "}");
  }
  // The password is the one of the backup file, which need not be that of the vault it is restored
  // into.
  std::string import_payload_of(const fs::path& file, const std::string& password, bool remember = false) {
    return R"({"password":)" + json_text(password) + R"(,"path":)" + json_text(file.string()) + R"(,"remember":)" +
           (remember ? "true" : "false") + "}";
  }
  // Everything a backup carries, read back from a data folder's state.
  static std::string contents(App& app) {
    // Taken before the vault is locked here, because tree_list needs the same lock and would wait
    // for it.
    std::string out = app.ok("tree_list");
    auto guard = app.state().vault.lock();
    auto unlocked = guard->unlocked();
    // The marker makes a vault that is still locked differ from one that is open, even when the
    // trees are equal.
    if (!unlocked) return out + " (not unlocked)";
    for (const Uuid& id : (*unlocked)->secret_ids())
      out += " " + id.to_string() + "=" + std::string((*unlocked)->secret(id)->view());
    // Adds the private key text, which the snapshot leaves out, so equal results cover the keys
    // themselves.
    for (const auto& [id, key] : (*unlocked)->keys()) out += " " + id.to_string() + ":" + std::string(key.pem.view());
    return out;
  }
};

// Goes through the vault's states in turn: none, open with a wrong password, and locked. In the
// last even the right password does not help, as an export works on the open vault only.
TEST_F(Backups, ExportRefusals) {
  const fs::path file = root_ / "b.zoltvault";
  EXPECT_EQ(codes(app_->refused("vault_export", R"({"password":"x","path":)" + json_text(file.string()) + "}")),
            "vault.missing");
  create_vault(*app_);
  EXPECT_EQ(
      codes(app_->refused("vault_export", R"({"password":"wrong password","path":)" + json_text(file.string()) + "}")),
      "vault.wrongPassword");
  app_->ok("vault_lock");
  EXPECT_EQ(
      codes(app_->refused("vault_export", R"({"password":"correct horse","path":)" + json_text(file.string()) + "}")),
      "vault.locked");
  // Checked once at the end for all three refusals.
  EXPECT_FALSE(fs::exists(file));
}

// On a full disk a backup exported again over an earlier one fails with the system's reason and leaves the
// earlier backup whole, with no temporary file left to hold space; so does an exported key.
TEST_F(Backups, OnAFullDiskTheEarlierBackupAndKeyStayWhole) {
  hal::testing::SmallTmpfs full(512);
  // The small file system cannot be mounted everywhere; without it the test is skipped, not
  // failed.
  if (!full.mounted()) GTEST_SKIP() << full.skip_line();
  fill(*app_);
  const fs::path backup = full.path() / "all.zoltvault";
  const fs::path key = full.path() / "plain.key";
  // Both files are written while there is still room, so that the failing exports below have
  // something to overwrite.
  EXPECT_EQ(export_to(*app_, backup), "null");
  app_->ok("vault_authorize", R"({"password":"correct horse"})");
  const std::string key_payload = R"({"keyId":")" + key_id(*app_, "plain") + R"(","path":)" + json_text(key.string()) +
                                  "}";
  EXPECT_EQ(app_->ok("vault_key_export", key_payload), "null");
  const std::string earlier_backup = slurp(backup);
  const std::string earlier_key = slurp(key);
  // A file that could not be read would be empty before and after, and the comparison would pass
  // without a backup.
  ASSERT_FALSE(earlier_backup.empty());

  ASSERT_TRUE(full.fill());
  // Saved in the data folder, which is not on the full disk. The vault now differs from the
  // earlier backup, so a backup that had been replaced would be noticed.
  app_->ok("vault_set_secret", R"({"connectionId":"00000000-0000-4000-8000-00000000000a","secret":"one more"})");
  const std::string refused_backup = app_->refused(
      "vault_export", R"({"password":"correct horse","path":)" + json_text(backup.string()) + "}");
  EXPECT_EQ(codes(refused_backup), "file.write path=" + backup.string() + " | (text)");
  // codes() shortens the reason to "(text)", so the system's message for a full disk is looked for
  // in the whole reply.
  EXPECT_NE(refused_backup.find(hal::testing::os_message(ENOSPC)), std::string::npos) << refused_backup;
  EXPECT_EQ(codes(app_->refused("vault_key_export", key_payload)), "file.write path=" + key.string() + " | (text)");

  EXPECT_EQ(slurp(backup), earlier_backup);
  EXPECT_EQ(slurp(key), earlier_key);
  // "filler" is what used up the space. One more name here would be a temporary file left behind.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(full.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"all.zoltvault", "filler", "plain.key"}));
}

TEST_F(Backups, RoundTripIntoAnEmptyDataFolder) {
  fill(*app_);
  const fs::path file = root_ / "all.zoltvault";
  EXPECT_EQ(export_to(*app_, file), "null");
  const std::string bytes = slurp(file);
  // The first eight bytes name the format, and they alone tell this beginning from that of
  // "vault.bin".
  EXPECT_EQ(bytes.substr(0, 8), "ZOLTBAK1");
  EXPECT_EQ(bytes.substr(8, 100), slurp(app_->dir() / "vault.bin").substr(8, 100));  // the vault's own header
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  App other(root_ / "other");
  // The target folder has no vault yet, so the restore makes one and leaves it unlocked.
  const auto reply = json::Value::parse(other.ok("vault_import", import_payload_of(file, "correct horse")));
  EXPECT_EQ(reply["vault"]["status"], "unlocked");
  EXPECT_EQ(contents(other), contents(*app_));
  // The restored file begins with the vault's mark and not the backup's, so it was written anew
  // and not just copied.
  EXPECT_EQ(slurp(other.dir() / "vault.bin").substr(0, 8), "ZAVAVEV2");
  EXPECT_EQ(other.state().known_hosts.lock()->map(), app_->state().known_hosts.lock()->map());
  // Compared as bytes, so the order and the layout of the stored tree must survive the trip too.
  EXPECT_EQ(slurp(other.dir() / "connections.json"), slurp(app_->dir() / "connections.json"));

  // The restored vault opens with the backup's password at the next start.
  const std::string restored = contents(other);
  // Starts again on the restored folder; what it shows can only come from the files and the
  // password.
  App restarted(root_ / "other");
  restarted.ok("vault_unlock", R"({"password":"correct horse","remember":false})");
  EXPECT_EQ(contents(restarted), restored);
}

TEST_F(Backups, ABackupKeepsThePasswordOfItsTime) {
  fill(*app_);
  const fs::path file = root_ / "old.zoltvault";
  export_to(*app_, file);
  // Changes the vault after the export. The backup already written is not touched, so it refuses
  // the new password and opens with the old one.
  app_->ok("vault_change_password", R"({"current":"correct horse","new":"battery staple"})");
  App other(root_ / "other");
  EXPECT_EQ(codes(other.refused("vault_import", import_payload_of(file, "battery staple"))), "vault.wrongPassword");
  other.ok("vault_import", import_payload_of(file, "correct horse"));
}

TEST_F(Backups, MergesIntoAnUnlockedVaultThatKeepsItsPassword) {
  fill(*app_);
  const fs::path file = root_ / "b.zoltvault";
  export_to(*app_, file);

  // Has its own vault under a different password and, in the lines below, entries that clash with
  // the backup as well as entries of its own.
  App other(root_ / "other");
  create_vault(other, "other password");
  // The same connection id under another name, a connection of its own, the same saved-secret id with another
  // text, a secret of its own, the same key under another id, a host key known with another fingerprint.
  other.ok("tree_save_connection",
           R"({"connection":{"id":"00000000-0000-4000-8000-000000000001","name":"old web","protocol":"ssh","host":"h",)"
           R"("port":22,"username":"u"},"secret":"local","forgetSecret":false})");
  other.ok("tree_save_connection",
           R"({"connection":{"id":"00000000-0000-4000-8000-000000000002","name":"mine","protocol":"ssh","host":"h",)"
           R"("port":22,"username":"u"},"secret":"kept","forgetSecret":false})");
  other.ok("vault_key_import", import_payload("local copy", "plain"));
  ASSERT_TRUE(other.state().known_hosts.lock()->remember("web.example", 22, "SHA256:local").has_value());

  // The password asked for is the backup's, although the vault that receives the data has another.
  EXPECT_EQ(codes(other.refused("vault_import", import_payload_of(file, "other password"))), "vault.wrongPassword");
  const auto snap = json::Value::parse(other.ok("vault_import", import_payload_of(file, "correct horse")));
  std::vector<std::string> names;
  for (const auto& c : snap["connections"]) names.push_back(c["name"].get<std::string>());
  // For the same id the backup wins: "web" takes the place of "old web". A connection that the
  // backup does not know stays.
  EXPECT_EQ(names, (std::vector<std::string>{"web", "mine"}));
  // A merge goes by key id: the local copy stays beside the two keys of the backup, although one
  // of them is the same key. A plain import would refuse it as a duplicate.
  EXPECT_EQ(snap["vaultKeys"].size(), 3u);  // two with one fingerprint
  // Known hosts go the other way: the local fingerprint stays and the backup's is dropped.
  EXPECT_EQ(other.state().known_hosts.lock()->map().at("web.example:22"), "SHA256:local");
  {
    // Held inside a block so that it is released before the commands below, which work on the same
    // vault.
    auto guard = other.state().vault.lock();
    auto* u = *guard->unlocked();
    Uuid web = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    Uuid mine = *Uuid::parse("00000000-0000-4000-8000-000000000002");
    // Secrets follow the rule for connections: the text from the backup replaces "local", and
    // "kept" has no counterpart and stays.
    EXPECT_EQ(u->secret(web)->view(), "s3cret");
    EXPECT_EQ(u->secret(mine)->view(), "kept");
  }
  other.ok("vault_lock");
  // The merged keys open with the vault's own password, so they were saved under it and not under
  // the backup's.
  other.ok("vault_unlock", R"({"password":"other password","remember":false})");
  EXPECT_EQ(other.snapshot()["vaultKeys"].size(), 3u);
}

TEST_F(Backups, RestoreRefusals) {
  fill(*app_);
  const fs::path file = root_ / "b.zoltvault";
  export_to(*app_, file);
  const std::string good = slurp(file);
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // when the path is returned.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    return root_ / name;
  };
  std::string damaged = good;
  // Flips the lowest bit of the last byte. Length and header stay as they were, so the file is
  // taken for a backup and its password is accepted; the decryption is what fails.
  damaged.back() = static_cast<char>(damaged.back() ^ 1);

  App other(root_ / "other");
  // A vault file has the same header and the same password, but not the mark of a backup.
  EXPECT_EQ(codes(other.refused("vault_import", import_payload_of(app_->dir() / "vault.bin", "correct horse"))),
            "backup.badFile");
  // Cut to its first 132 bytes the file still begins like a backup, but it is refused as no backup
  // at all and not as a failed decryption.
  EXPECT_EQ(
      codes(other.refused("vault_import", import_payload_of(write("short", good.substr(0, 132)), "correct horse"))),
      "backup.badFile");
  EXPECT_EQ(codes(other.refused("vault_import", import_payload_of(root_ / "none", "correct horse"))),
            "file.read path=" + (root_ / "none").string() + " | (text)");
  // None of the refused restores may leave a vault behind, or the next attempt would find one and
  // ask for its password.
  EXPECT_FALSE(fs::exists(other.dir() / "vault.bin"));

  create_vault(other, "other password");
  other.ok("vault_lock");
  // The vault is locked here too, yet the damage is what gets reported: the backup is opened
  // before the vault's state is looked at.
  EXPECT_EQ(codes(other.refused("vault_import", import_payload_of(write("damaged", damaged), "correct horse"))),
            "vault.decryptFailed");
  // A sound file with the right password is still refused, because its secrets cannot be put into
  // a vault that is locked.
  EXPECT_EQ(codes(other.refused("vault_import", import_payload_of(file, "correct horse"))),
            "vault.unlockBeforeRestore");
  // The tree could be written without the vault's password, but a refused restore does not bring
  // in a part of the backup.
  EXPECT_EQ(other.snapshot()["connections"].size(), 0u);
}

// Builds a backup by hand whose payload has no member for keys. It uses the vault's own header and
// data key, so the vault's password opens it.
TEST_F(Backups, APayloadWithoutKeysRestoresNoKeys) {
  create_vault(*app_);
  std::string bytes;
  {
    // The block ends the lock on the vault once the bytes are made.
    auto guard = app_->state().vault.lock();
    auto* u = *guard->unlocked();
    auto file = vault::write_vault_file(
        vault::kBackupMagic, u->header(), u->data_key(),
        R"({"tree":{"folders":[],"connections":[]},"knownHosts":{"h:22":"SHA256:x"},"secrets":{}})");
    ASSERT_TRUE(file.has_value());
    bytes = *file;
  }
  std::ofstream(root_ / "nokeys", std::ios::binary) << bytes;
  App other(root_ / "other");
  const auto snap = json::Value::parse(other.ok("vault_import", import_payload_of(root_ / "nokeys", "correct horse")));
  EXPECT_EQ(snap["vault"]["status"], "unlocked");
  // The missing member is read as an empty list and not as damage, while the known host from the
  // same payload arrives.
  EXPECT_TRUE(snap["vaultKeys"].empty());
  EXPECT_EQ(other.state().known_hosts.lock()->map().at("h:22"), "SHA256:x");
}

}  // namespace
