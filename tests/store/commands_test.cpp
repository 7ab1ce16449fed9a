// The tree, vault and snippet command bodies over real stores and a real vault file, with their exact replies.
#include "core/store/commands.hpp"
#include "core/vault/commands.hpp"

#include "tests/store/fixture.hpp"
#include "tests/support/failing_writes.hpp"

namespace {

using namespace halcyra_test;
using namespace hal::store;
using namespace hal::vault;
using hal::SecretString;

// Every test starts with an empty tree and a vault file that does not exist yet, so vault commands
// report vault.missing until vault_create has run. The stores sit behind pointers because their
// paths depend on dir_, which is known only once SetUp runs.
class CommandsTest : public DataFolder {
 protected:
  void SetUp() override {
    // Must come first: it fills dir_, and both file paths below are built from it.
    DataFolder::SetUp();
    store_ = std::make_unique<SharedStore>(dir_ / "connections.json", Tree{});
    // The keystore message given here comes back word for word as keystoreError in the snapshots.
    vault_ = std::make_unique<SharedVault>(
        Vault::open(dir_ / "vault.bin", std::string("keystore.unavailable: no bus"), KdfParams{64, 1, 1}));
  }
  std::string snapshot_json() { return hal::json::serialize(state_snapshot(*vault_, *store_)); }
  // Copies the secret into a plain string so a test can compare it with a literal; nullopt means
  // the vault handed out nothing for this id.
  std::optional<std::string> saved(int id) {
    auto s = saved_secret(*vault_, id_of(id));
    return s ? std::optional<std::string>(std::string(s->view())) : std::nullopt;
  }

  std::unique_ptr<SharedStore> store_;
  std::unique_ptr<SharedVault> vault_;
};

SecretString text(std::string_view s) { return SecretString(s); }

// Follows one snapshot through the vault's states: missing, unlocked with secrets, then locked.
TEST_F(CommandsTest, SnapshotForm) {
  // A missing vault is not an error for the snapshot: it is reported in the status field beside
  // empty lists.
  EXPECT_EQ(snapshot_json(), R"({"folders":[],"connections":[],"savedSecrets":[],"vaultKeys":[],)"
                             R"("vault":{"status":"missing","keystoreError":"keystore.unavailable: no bus"}})");
  ASSERT_EQ(code_of(tree_save_folder(*vault_, *store_, folder(1, {}, "Lab"))), "ok");
  ASSERT_EQ(code_of(vault_create(*vault_, *store_, text("correct horse"), false)), "ok");
  // No connection has id 7, yet it is listed below: savedSecrets follows the vault and not the
  // tree.
  ASSERT_EQ(code_of(vault_set_secret(*vault_, *store_, id_of(7), text("pw"))), "ok");
  // This secret lives under a fixed id that belongs to no connection. The snapshot below lists
  // neither this id nor a vault key for it, only id 7.
  ASSERT_EQ(code_of(vault_set_secret(*vault_, *store_, hal::model::kOpenaiKeyId, text("sk"))), "ok");
  EXPECT_EQ(snapshot_json(),
            R"({"folders":[{"id":"00000000-0000-4000-8000-000000000001","parentId":null,"name":"Lab"}],)"
            R"("connections":[],"savedSecrets":["00000000-0000-4000-8000-000000000007"],"vaultKeys":[],)"
            R"("vault":{"status":"unlocked","keystoreError":"keystore.unavailable: no bus"}})");
  ASSERT_EQ(code_of(vault_lock(*vault_, *store_)), "ok");
  auto locked = state_snapshot(*vault_, *store_);
  // A locked vault gives no ids although the secret for 7 was stored, so an empty list under lock
  // does not mean that nothing is saved.
  EXPECT_TRUE(locked.savedSecrets.empty());
  EXPECT_EQ(locked.vault.status, hal::model::VaultStatus::Locked);
}

// A save has a tree part and a vault part. The tree part goes first and is kept when the vault
// part fails, so an error code from the vault does not mean the connection was lost.
TEST_F(CommandsTest, SaveConnectionWithSecrets) {
  // An empty secret leaves the vault alone, even a missing one.
  ASSERT_EQ(code_of(tree_save_connection(*vault_, *store_, conn(1, "a"), text(""), false)), "ok");
  ASSERT_EQ(code_of(tree_save_connection(*vault_, *store_, conn(1, "a"), std::nullopt, false)), "ok");
  // The connection passes the tree's checks, so the only complaint is about the password, which
  // has no vault to go to.
  EXPECT_EQ(code_of(tree_save_connection(*vault_, *store_, conn(2, "b"), text("pw"), false)), "vault.missing");
  EXPECT_EQ(find_connection(*store_, id_of(2), Protocol::Ssh)->name, "b");  // saved all the same

  ASSERT_EQ(code_of(vault_create(*vault_, *store_, text("correct horse"), false)), "ok");
  ASSERT_EQ(code_of(vault_lock(*vault_, *store_)), "ok");
  EXPECT_EQ(code_of(tree_save_connection(*vault_, *store_, conn(2, "b2"), text("pw"), false)), "vault.locked");
  // Forgetting needs an open vault too, even though no secret was ever stored for connection 2.
  EXPECT_EQ(code_of(tree_save_connection(*vault_, *store_, conn(2, "b2"), std::nullopt, true)), "vault.locked");
  ASSERT_EQ(code_of(vault_unlock(*vault_, *store_, text("correct horse"), false)), "ok");
  auto stored = tree_save_connection(*vault_, *store_, conn(2, "b2"), text("pw"), false);
  ASSERT_EQ(code_of(stored), "ok");
  // The reply carries the new snapshot, so a caller sees the stored id without asking again.
  EXPECT_EQ(stored->savedSecrets, std::vector<hal::Uuid>{id_of(2)});
  EXPECT_EQ(saved(2), "pw");
  // forgetSecret wins over a given secret.
  ASSERT_EQ(code_of(tree_save_connection(*vault_, *store_, conn(2, "b2"), text("new"), true)), "ok");
  EXPECT_EQ(saved(2), std::nullopt);
  // A failed check does not touch the vault.
  EXPECT_EQ(code_of(tree_save_connection(*vault_, *store_, conn(3, "loop", Protocol::Ssh, 3), text("pw"), false)),
            "conn.jumpLoop");
  // The vault is unlocked at this point, so the password would be here if it had been stored
  // before the jump check failed.
  EXPECT_EQ(saved(3), std::nullopt);
}

// Deleting treats the vault as a side task: the removal is carried out whether or not the secrets
// can be forgotten with it.
TEST_F(CommandsTest, DeleteForgetsSecrets) {
  ASSERT_EQ(code_of(vault_create(*vault_, *store_, text("correct horse"), false)), "ok");
  ASSERT_EQ(code_of(tree_save_folder(*vault_, *store_, folder(1))), "ok");
  auto inside = conn(2, "in");
  inside.folderId = id_of(1);
  ASSERT_EQ(code_of(tree_save_connection(*vault_, *store_, inside, text("pw2"), false)), "ok");
  // Connection 3 stays outside the folder, so it outlives the first delete and serves for the
  // failed write later.
  ASSERT_EQ(code_of(tree_save_connection(*vault_, *store_, conn(3, "out"), text("pw3"), false)), "ok");

  // Locked: the folder goes, the secrets stay.
  ASSERT_EQ(code_of(vault_lock(*vault_, *store_)), "ok");
  // Unlike a save with a secret, this answers ok under lock instead of vault.locked.
  auto deleted = tree_delete(*vault_, *store_, id_of(1));
  ASSERT_EQ(code_of(deleted), "ok");
  EXPECT_TRUE(deleted->folders.empty());
  ASSERT_EQ(code_of(vault_unlock(*vault_, *store_, text("correct horse"), false)), "ok");
  // Connection 2 left with its folder, but its secret is still in the vault after unlocking.
  EXPECT_EQ(saved(2), "pw2");

  // A failed write of the tree: the removal stands in memory, and its secret is forgotten all the same.
  fs::rename(dir_ / "connections.json", dir_ / "connections.saved");
  // A folder with something in it cannot be replaced by a file, so the write to this path fails.
  // The real file was moved aside first to make room.
  fs::create_directories(dir_ / "connections.json" / "x");
  auto failed = tree_delete(*vault_, *store_, id_of(3));
  EXPECT_EQ(code_of(failed), "file.write");
  // The lookup reads memory, where the connection is gone although the write failed.
  EXPECT_EQ(code_of(find_connection(*store_, id_of(3), Protocol::Ssh)), "conn.notFound");
  EXPECT_EQ(saved(3), std::nullopt);
  // The folder has to go before the rename, since a file cannot be renamed onto a folder.
  fs::remove_all(dir_ / "connections.json");
  fs::rename(dir_ / "connections.saved", dir_ / "connections.json");

  // An unknown id is no error. The list is empty because 2 left with folder 1 and 3 was removed in
  // spite of the failed write.
  auto unchanged = tree_delete(*vault_, *store_, id_of(99));
  ASSERT_EQ(code_of(unchanged), "ok");
  EXPECT_TRUE(unchanged->connections.empty());
}

// Takes the helpers through a missing, an unlocked and a locked vault in turn; later steps rely on
// the secret and the password set by earlier ones.
TEST_F(CommandsTest, SharedHelpers) {
  ASSERT_EQ(code_of(tree_save_connection(*vault_, *store_, conn(1, "desk", Protocol::Rdp), std::nullopt, false)), "ok");
  EXPECT_EQ(code_of(find_connection(*store_, id_of(1), Protocol::Ssh)), "conn.notFound");  // like a missing one
  EXPECT_EQ(find_connection(*store_, id_of(1), Protocol::Rdp)->name, "desk");

  EXPECT_EQ(code_of(remember_secret(*vault_, id_of(1), text("pw"), true)), "vault.missing");
  // With the last argument false nothing is to be remembered, so the missing vault does not
  // matter.
  EXPECT_EQ(code_of(remember_secret(*vault_, id_of(1), text("pw"), false)), "ok");
  ASSERT_EQ(code_of(vault_create(*vault_, *store_, text("correct horse"), false)), "ok");
  ASSERT_EQ(code_of(remember_secret(*vault_, id_of(1), text("pw"), true)), "ok");
  EXPECT_EQ(saved(1), "pw");
  ASSERT_EQ(code_of(remember_secret(*vault_, id_of(1), text(""), true)), "ok");  // no secret: nothing replaced
  EXPECT_EQ(saved(1), "pw");

  // Being unlocked is not enough to show a secret: the password must be given again through
  // vault_authorize, and a wrong one grants nothing.
  EXPECT_EQ(code_of(vault_reveal_secret(*vault_, id_of(1))), "vault.reauthRequired");
  EXPECT_EQ(code_of(vault_authorize(*vault_, text("wrong horse"))), "vault.wrongPassword");
  ASSERT_EQ(code_of(vault_authorize(*vault_, text("correct horse"))), "ok");
  EXPECT_EQ(vault_reveal_secret(*vault_, id_of(1))->view(), "pw");
  EXPECT_EQ(code_of(vault_reveal_secret(*vault_, id_of(2))), "vault.noSecret");
  // Forgetting a secret that is not there succeeds, while revealing it is an error.
  EXPECT_EQ(code_of(vault_forget_secret(*vault_, *store_, id_of(2))), "ok");
  EXPECT_EQ(code_of(vault_change_password(*vault_, text("correct horse"), text("short"))), "vault.passwordTooShort");
  // The refused change just above left the old password in force, so it is still accepted here.
  ASSERT_EQ(code_of(vault_change_password(*vault_, text("correct horse"), text("battery staple"))), "ok");
  ASSERT_EQ(code_of(vault_lock(*vault_, *store_)), "ok");
  EXPECT_EQ(code_of(vault_set_secret(*vault_, *store_, id_of(1), text("x"))), "vault.locked");
  EXPECT_EQ(code_of(vault_unlock(*vault_, *store_, text("correct horse"), false)), "vault.wrongPassword");
  EXPECT_EQ(code_of(vault_unlock(*vault_, *store_, text("battery staple"), false)), "ok");
}

TEST_F(CommandsTest, Snippets) {
  SharedSnippets snippets(dir_ / "snippets.json", std::vector<hal::model::Snippet>{});
  // The name is trimmed when saved: " ls " becomes "ls".
  auto saved_list = snippet_save(snippets, {id_of(1), " ls ", "ls -la", false});
  ASSERT_EQ(code_of(saved_list), "ok");
  EXPECT_EQ(saved_list->at(0).name, "ls");
  EXPECT_EQ(code_of(snippet_save(snippets, {id_of(2), "x", " ", false})), "snippet.commandEmpty");
  {
    // Writes fail only while this object lives, so the block keeps the failure to a single save.
    const hal::testing::FailingWrites failing;
    EXPECT_EQ(code_of(snippet_save(snippets, {id_of(2), "pwd", "pwd", true})), "file.write");
  }
  EXPECT_EQ(snippet_list(snippets).size(), 2u);  // the change is visible
  EXPECT_EQ(snippet_delete(snippets, id_of(1))->size(), 1u);
}

TEST_F(CommandsTest, SaveTextFile) {
  ASSERT_EQ(code_of(save_text_file(dir_ / "out.txt", "first, longer text")), "ok");
  // The second text is shorter, so leftovers of the first would show if the file were written over
  // without being cut.
  ASSERT_EQ(code_of(save_text_file(dir_ / "out.txt", "second")), "ok");
  EXPECT_EQ(DataFolder::slurp(dir_ / "out.txt"), "second");
  // Missing parent folders are not created; the error names the full target path and keeps the
  // underlying cause.
  auto missing = save_text_file(dir_ / "no" / "such" / "out.txt", "x");
  EXPECT_EQ(code_of(missing), "file.write");
  EXPECT_EQ(param_of(missing, "path"), (dir_ / "no" / "such" / "out.txt").string());
  ASSERT_NE(missing.error().cause(), nullptr);
}

}  // namespace
