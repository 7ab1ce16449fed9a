// Restoring a backup on a computer without a vault: the remembered key follows the remember flag, and a vault
// file that cannot be written leaves the vault missing.
#include "core/vault/backup.hpp"
#include "tests/vault/fake_keystore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include "tests/vault/cheap_kdf.hpp"

namespace {

using namespace hal;
using namespace hal::vault;
namespace fs = std::filesystem;

using halcyra_test::kCheap;

class RestoreIntoMissing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halcyra-backup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SharedVault source(Vault::open(dir_ / "source.bin", std::string("none"), kCheap));
    ASSERT_TRUE(source.create("correct horse", false).has_value());
    auto guard = source.lock();
    auto made = export_backup(*guard, "correct horse", model::Tree{}, model::TrustMap{{"h:22", "SHA256:x"}});
    ASSERT_TRUE(made.has_value());
    backup_ = std::move(*made);
    data_key_ = (*guard->unlocked())->data_key();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string backup_;
  KeyBytes data_key_;
};

TEST_F(RestoreIntoMissing, RemembersTheKeyOnlyWhenAsked) {
  for (bool remember : {true, false}) {
    SCOPED_TRACE(remember);
    const fs::path path = dir_ / (remember ? "a.bin" : "b.bin");
    auto entry = std::make_shared<halcyra_test::FakeEntry>();
    entry->bytes = std::vector<std::uint8_t>{1, 2, 3};  // an old remembered key
    Vault vault = Vault::open(path, std::make_unique<halcyra_test::FakeKeystore>(entry), kCheap);
    auto restored = restore_backup(vault, "correct horse", backup_, remember);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->knownHosts.at("h:22"), "SHA256:x");
    EXPECT_TRUE(vault.is_unlocked());
    EXPECT_TRUE(fs::exists(path));
    if (remember) {
      ASSERT_TRUE(entry->bytes.has_value());
      EXPECT_TRUE(std::equal(entry->bytes->begin(), entry->bytes->end(), data_key_.data(), data_key_.data() + 32));
    } else {
      EXPECT_FALSE(entry->bytes.has_value());
    }
  }
}

TEST_F(RestoreIntoMissing, AFailedVaultWriteLeavesTheVaultMissing) {
  // The vault's folder is a regular file, so "vault.bin" cannot be written (even by root).
  std::ofstream(dir_ / "plain-file") << "x";
  Vault vault = Vault::open(dir_ / "plain-file" / "vault.bin", std::string("none"), kCheap);
  ASSERT_EQ(vault.status(), VaultStatus::Missing);
  auto restored = restore_backup(vault, "correct horse", backup_, false);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(vault.status(), VaultStatus::Missing);
}

}  // namespace
