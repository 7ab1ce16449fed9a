// The hop credential of a saved connection, from its authentication choice, the typed secret and the vault.

#include <gtest/gtest.h>

#include "core/ssh/credentials.hpp"
#include "tests/support/sshd.hpp"

namespace hal::ssh {
namespace {

// Fixture for the tests below. Members are built in declaration order, so dir exists before the
// vault path is derived from it. The connection leaves sshAuth at its default, which the first
// test shows to mean a password.
struct Credentials : ::testing::Test {
  test::TempDir dir;
  vault::SharedVault vault{vault::Vault::open(dir.path() / "vault.bin", std::string("keystore.unavailable: test"),
                                              vault::KdfParams{64, 1, 1})};
  model::Connection connection{.id = Uuid::random(), .name = "db", .host = "db.lan", .port = 2222, .username = "ops"};

  // A failed ASSERT_TRUE leaves only this function, so the calling test would still go on.
  void create_vault() { ASSERT_TRUE(vault.create("correct horse battery", false)); }
  // Reduces a result to one comparable string: "ok", or the code of the error's first part, which
  // must be a coded one.
  static std::string code(const std::expected<SshCredential, Error>& r) {
    return r ? "ok" : std::string(error_parts(r.error())[0].as_coded()->code);
  }
};

TEST_F(Credentials, PasswordFromTheTypedSecretElseTheSavedOne) {
  // No vault has been created yet, but a password login reports the missing password, not
  // vault.missing.
  EXPECT_EQ(code(resolve_credentials(vault, connection, std::nullopt)), "auth.passwordRequired");
  // An empty typed secret counts as none.
  EXPECT_EQ(code(resolve_credentials(vault, connection, SecretString(""))), "auth.passwordRequired");
  auto typed = resolve_credentials(vault, connection, SecretString("typed"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(std::get<PasswordCredential>(*typed).password.view(), "typed");

  create_vault();
  // The secret is filed under the connection's id, the only link between the two.
  ASSERT_TRUE((*vault.lock()->unlocked())->set_secret(connection.id, SecretString("saved")));
  auto saved = resolve_credentials(vault, connection, std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_EQ(std::get<PasswordCredential>(*saved).password.view(), "saved");
  // The typed secret wins over the saved one.
  EXPECT_EQ(std::get<PasswordCredential>(*resolve_credentials(vault, connection, SecretString("t"))).password.view(),
            "t");

  // This moves the credential out of saved, so the checks that read it come first.
  const auto hop = hop_of(connection, std::move(*saved));
  EXPECT_EQ(format_hop_label(hop), "ops@db.lan:2222");
}

TEST_F(Credentials, KeyFileTakesTheSecretAsPassphrase) {
  connection.sshAuth = model::SshAuthKey{"~/.ssh/id_ed25519"};
  auto bare = resolve_credentials(vault, connection, std::nullopt);
  ASSERT_TRUE(bare);
  // The tilde comes back unexpanded, and a missing passphrase is no error here.
  EXPECT_EQ(std::get<KeyFileCredential>(*bare).path, "~/.ssh/id_ed25519");
  EXPECT_FALSE(std::get<KeyFileCredential>(*bare).passphrase);
  auto with = resolve_credentials(vault, connection, SecretString("phrase"));
  ASSERT_TRUE(with);
  EXPECT_EQ(std::get<KeyFileCredential>(*with).passphrase->view(), "phrase");
}

// Takes one vault through its states in order: absent, open without the key, open with it, locked.
TEST_F(Credentials, VaultKeyNeedsTheUnlockedVaultAndTheKey) {
  const auto key_id = Uuid::random();
  connection.sshAuth = model::SshAuthVaultKey{key_id};
  EXPECT_EQ(code(resolve_credentials(vault, connection, std::nullopt)), "vault.missing");
  create_vault();
  // A typed secret does not stand in for the absent key.
  EXPECT_EQ(code(resolve_credentials(vault, connection, SecretString("ignored"))), "vault.keyNotFound");
  (*vault.lock()->unlocked())
      ->keys()
      .emplace(key_id, model::StoredKey{"k", SecretString("PEM TEXT"), SecretString("pass"), {}});
  auto found = resolve_credentials(vault, connection, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(std::get<VaultKeyCredential>(*found).pem.view(), "PEM TEXT");
  EXPECT_EQ(std::get<VaultKeyCredential>(*found).passphrase->view(), "pass");
  // The outer lock() gives access to the vault and the inner one locks it; the stored key is then
  // refused.
  ASSERT_TRUE(vault.lock()->lock());
  EXPECT_EQ(code(resolve_credentials(vault, connection, std::nullopt)), "vault.locked");
}

}  // namespace
}  // namespace hal::ssh
