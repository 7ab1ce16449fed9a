// The vault's lifecycle: create, unlock, lock, the re-authorisation window, password change, secrets, the
// remembered key (through an in-memory entry; the real Secret Service is in tests/keyring), failed writes.
#include "core/vault/vault.hpp"

#include "core/log/log.hpp"
#include "tests/vault/fake_keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include "tests/support/error_code.hpp"
#include "tests/support/failing_writes.hpp"
#include "tests/vault/cheap_kdf.hpp"

namespace {
using hal::testing::code_of;

namespace fs = std::filesystem;
using namespace hal::vault;
using halcyra_test::FakeEntry;
using halcyra_test::FakeKeystore;

using halcyra_test::kCheap;

std::optional<std::string> text_of(const std::optional<hal::SecretString>& s) {
  if (!s) return std::nullopt;
  return std::string(s->view());
}
hal::SecretString secret(std::string_view text) { return hal::SecretString(text); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}
std::mutex log_mutex;

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halcyra-vault-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "data" / "vault.bin";
    entry_ = std::make_shared<FakeEntry>();
    log_lines().clear();
    hal::log::uninstall_subscriber();
    ASSERT_TRUE(hal::log::install_subscriber("warn", false, [](std::string_view line) {
      std::lock_guard g(log_mutex);
      log_lines().emplace_back(line);
    }));
  }
  void TearDown() override {
    hal::log::uninstall_subscriber();
    fs::remove_all(dir_);
  }

  // A process start: the vault built from the file and the entry.
  std::unique_ptr<SharedVault> start(bool with_keystore = true) {
    KeystoreSlot slot = with_keystore ? KeystoreSlot(std::make_unique<FakeKeystore>(entry_))
                                      : KeystoreSlot(std::string("keystore.unavailable: no bus"));
    return std::make_unique<SharedVault>(Vault::open(path_, std::move(slot), kCheap, [this] { return now_; }));
  }

  fs::path dir_;
  fs::path path_;
  std::shared_ptr<FakeEntry> entry_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  const hal::Uuid conn_ = hal::Uuid::random();
};

TEST_F(VaultTest, CreateSaveRestartUnlock) {
  auto vault = start();
  EXPECT_EQ(vault->lock()->status(), VaultStatus::Missing);
  ASSERT_EQ(code_of(vault->create("correct horse", false)), "ok");
  EXPECT_EQ(vault->lock()->status(), VaultStatus::Unlocked);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 172);  // the empty payload {"secrets":{},"keys":{}}
  {
    auto v = vault->lock();
    ASSERT_EQ(code_of((*v->unlocked())->set_secret(conn_, secret("hunter2"))), "ok");
    ASSERT_EQ(code_of((*v->unlocked())->set_secret(hal::model::kAnthropicKeyId, secret("sk-ant"))), "ok");
    EXPECT_EQ(text_of(v->secret(conn_)), "hunter2");
    const auto ids = v->secret_ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(ids[0] < ids[1]);
  }
  EXPECT_FALSE(entry_->bytes.has_value());  // remember off
  // A secret far past the size of the last save, escapes in it.
  const hal::Uuid big_id = hal::Uuid::random();
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line \"" + std::to_string(i) + "\"\t\x01\xC3\xA9\n";
  ASSERT_EQ(code_of((*vault->lock()->unlocked())->set_secret(big_id, secret(big))), "ok");

  auto restarted = start();
  {
    auto v = restarted->lock();
    EXPECT_EQ(v->status(), VaultStatus::Locked);
    EXPECT_EQ(text_of(v->secret(conn_)), std::nullopt);
    EXPECT_TRUE(v->secret_ids().empty());
    EXPECT_EQ(code_of(v->unlocked()), "vault.locked");
  }
  EXPECT_EQ(code_of(restarted->unlock("wrong horse", false)), "vault.wrongPassword");
  ASSERT_EQ(code_of(restarted->unlock("correct horse", false)), "ok");
  EXPECT_EQ(text_of(restarted->lock()->secret(conn_)), "hunter2");
  EXPECT_EQ(text_of(restarted->lock()->secret(hal::model::kAnthropicKeyId)), "sk-ant");
  EXPECT_EQ(text_of(restarted->lock()->secret(big_id)), big);
  EXPECT_EQ(code_of(restarted->unlock("correct horse", false)), "vault.notLocked");
}

TEST_F(VaultTest, CreateAndUnlockRefusals) {
  auto vault = start();
  EXPECT_EQ(code_of(vault->unlock("whatever1", false)), "vault.notLocked");  // no file: not "missing"
  EXPECT_EQ(code_of(vault->lock()->unlocked()), "vault.missing");

  // Length in scalar values: 8 accented letters (16 bytes) pass, 7 four-byte letters (28 bytes) do not.
  auto short_pw = vault->create("\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511", false);
  ASSERT_EQ(code_of(short_pw), "vault.passwordTooShort");
  EXPECT_EQ(short_pw.error().as_user()->params().at("n"), "8");
  EXPECT_EQ(vault->lock()->status(), VaultStatus::Missing);
  ASSERT_EQ(code_of(vault->create("éééééééé", false)), "ok");
  EXPECT_EQ(code_of(vault->create("éééééééé", false)), "vault.exists");
  auto other = start();
  EXPECT_EQ(code_of(other->create("another password", false)), "vault.exists");  // the file exists

  // A damaged file stops an unlock before any derivation.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(132, 'x');
  EXPECT_EQ(code_of(other->unlock("éééééééé", false)), "vault.badFile");
}

TEST_F(VaultTest, ReauthorisationWindow) {
  auto vault = start();
  EXPECT_EQ(code_of(vault->authorize("correct horse")), "vault.missing");
  ASSERT_EQ(code_of(vault->create("correct horse", false)), "ok");
  ASSERT_EQ(code_of((*vault->lock()->unlocked())->set_secret(conn_, secret("hunter2"))), "ok");

  EXPECT_EQ(code_of(vault->lock()->reveal_secret(conn_)), "vault.reauthRequired");  // unlocked is not enough
  EXPECT_EQ(code_of(vault->authorize("wrong horse")), "vault.wrongPassword");
  EXPECT_EQ(code_of(vault->lock()->reveal_secret(conn_)), "vault.reauthRequired");
  ASSERT_EQ(code_of(vault->authorize("correct horse")), "ok");
  EXPECT_EQ(vault->lock()->reveal_secret(conn_)->view(), "hunter2");
  EXPECT_EQ(code_of(vault->lock()->reveal_secret(hal::Uuid::random())), "vault.noSecret");
  // A wrong password later leaves the open window as it was.
  EXPECT_EQ(code_of(vault->authorize("wrong horse")), "vault.wrongPassword");
  now_ += std::chrono::seconds(119);
  EXPECT_EQ(vault->lock()->reveal_secret(conn_)->view(), "hunter2");
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(code_of(vault->lock()->reveal_secret(conn_)), "vault.reauthRequired");

  ASSERT_EQ(code_of(vault->authorize("correct horse")), "ok");
  ASSERT_EQ(code_of(vault->lock()->lock()), "ok");
  EXPECT_EQ(code_of(vault->lock()->reveal_secret(conn_)), "vault.reauthRequired");
  EXPECT_EQ(code_of(vault->authorize("correct horse")), "vault.locked");
  ASSERT_EQ(code_of(vault->unlock("correct horse", false)), "ok");
  EXPECT_EQ(code_of(vault->lock()->reveal_secret(conn_)), "vault.reauthRequired");  // unlock does not open it
}

TEST_F(VaultTest, ChangePassword) {
  auto vault = start();
  ASSERT_EQ(code_of(vault->create("first password", true)), "ok");
  ASSERT_EQ(code_of((*vault->lock()->unlocked())->set_secret(conn_, secret("hunter2"))), "ok");
  EXPECT_EQ(code_of(vault->change_password("wrong password", "short")), "vault.passwordTooShort");
  EXPECT_EQ(code_of(vault->change_password("wrong password", "second password")), "vault.wrongPassword");
  const VaultHeader before = (*vault->lock()->unlocked())->header();
  ASSERT_EQ(code_of(vault->change_password("first password", "second password")), "ok");
  EXPECT_NE((*vault->lock()->unlocked())->header().salt, before.salt);
  EXPECT_EQ(text_of(vault->lock()->secret(conn_)), "hunter2");

  // The remembered key still opens the file after the change.
  auto restarted = start();
  EXPECT_EQ(restarted->lock()->status(), VaultStatus::Unlocked);
  EXPECT_EQ(text_of(restarted->lock()->secret(conn_)), "hunter2");

  auto typed = start(false);
  EXPECT_EQ(code_of(typed->unlock("first password", false)), "vault.wrongPassword");
  EXPECT_EQ(code_of(typed->unlock("second password", false)), "ok");

  auto locked = start(false);
  EXPECT_EQ(code_of(locked->change_password("second password", "third password")), "vault.locked");
}

TEST_F(VaultTest, RememberedKey) {
  auto vault = start();
  ASSERT_EQ(code_of(vault->create("correct horse", true)), "ok");
  ASSERT_TRUE(entry_->bytes.has_value());
  EXPECT_EQ(entry_->bytes->size(), 32u);
  {
    auto v = vault->lock();
    const auto key = (*v->unlocked())->data_key().span();
    EXPECT_EQ(*entry_->bytes, std::vector<std::uint8_t>(key.begin(), key.end()));
  }
  EXPECT_EQ(start()->lock()->status(), VaultStatus::Unlocked);

  // Unlock with remember off removes the entry; the next start is locked.
  auto second = start();
  ASSERT_EQ(code_of(second->lock()->lock()), "ok");
  EXPECT_FALSE(entry_->bytes.has_value());  // lock removed it
  EXPECT_EQ(start()->lock()->status(), VaultStatus::Locked);
  ASSERT_EQ(code_of(second->unlock("correct horse", true)), "ok");
  EXPECT_TRUE(entry_->bytes.has_value());
  ASSERT_EQ(code_of(second->lock()->lock()), "ok");
  ASSERT_EQ(code_of(second->unlock("correct horse", false)), "ok");
  EXPECT_FALSE(entry_->bytes.has_value());
  EXPECT_TRUE(log_lines().empty());

  // A remembered value of the wrong length, or one that does not open the file: locked, a warning, entry kept.
  entry_->bytes = std::vector<std::uint8_t>(31, 7);
  EXPECT_EQ(start()->lock()->status(), VaultStatus::Locked);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_lines()[0].find("chave lembrada não abre o cofre: vault.badFile"), std::string::npos) << log_lines()[0];
  entry_->bytes = std::vector<std::uint8_t>(32, 7);
  EXPECT_EQ(start()->lock()->status(), VaultStatus::Locked);
  ASSERT_EQ(log_lines().size(), 2u);
  EXPECT_NE(log_lines()[1].find("vault.decryptFailed"), std::string::npos);
  EXPECT_EQ(entry_->bytes->size(), 32u);

  // A failing store: ignored without a log at start, logged by create/unlock, returned by lock.
  entry_->fail = true;
  EXPECT_EQ(start()->lock()->status(), VaultStatus::Locked);
  EXPECT_EQ(log_lines().size(), 2u);
  auto failing = start();
  ASSERT_EQ(code_of(failing->unlock("correct horse", true)), "ok");
  ASSERT_EQ(log_lines().size(), 3u);
  EXPECT_NE(log_lines()[2].find("cofre do sistema: keystore.failed: the store is out of order"), std::string::npos);
  EXPECT_EQ(code_of(failing->lock()->lock()), "keystore.failed");
  EXPECT_EQ(failing->lock()->status(), VaultStatus::Locked);
}

TEST_F(VaultTest, WithoutCredentialStore) {
  auto vault = start(false);
  ASSERT_NE(vault->lock()->keystore_error(), nullptr);
  EXPECT_EQ(*vault->lock()->keystore_error(), "keystore.unavailable: no bus");
  ASSERT_EQ(code_of(vault->create("correct horse", true)), "ok");
  EXPECT_EQ(code_of(vault->lock()->lock()), "ok");
  EXPECT_EQ(code_of(vault->unlock("correct horse", true)), "ok");
  EXPECT_EQ(entry_->gets, 0);
  EXPECT_FALSE(entry_->bytes.has_value());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(VaultTest, ForgettingNothingWritesNothing) {
  auto vault = start();
  ASSERT_EQ(code_of(vault->create("correct horse", false)), "ok");
  ASSERT_EQ(code_of((*vault->lock()->unlocked())->set_secret(conn_, secret("hunter2"))), "ok");
  const std::string before = slurp(path_);
  const hal::Uuid unknown[] = {hal::Uuid::random()};
  ASSERT_EQ(code_of((*vault->lock()->unlocked())->forget_secrets(unknown)), "ok");
  EXPECT_EQ(slurp(path_), before);  // a rewrite would have a new payload nonce
  const hal::Uuid known[] = {conn_, hal::Uuid::random()};
  ASSERT_EQ(code_of((*vault->lock()->unlocked())->forget_secrets(known)), "ok");
  EXPECT_NE(slurp(path_), before);
  EXPECT_EQ(text_of(vault->lock()->secret(conn_)), std::nullopt);
}

TEST_F(VaultTest, FailedWrites) {
  // The data folder's place is taken by a regular file: create fails and the vault stays missing.
  std::ofstream(dir_ / "data") << "not a folder";
  auto vault = start();
  auto created = vault->create("correct horse", true);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().as_user(), nullptr);  // the bare error of creating the folder
  EXPECT_EQ(vault->lock()->status(), VaultStatus::Missing);
  EXPECT_FALSE(entry_->bytes.has_value());
  fs::remove(dir_ / "data");

  ASSERT_EQ(code_of(vault->create("correct horse", false)), "ok");
  // The temporary file cannot be written: the change stays in memory, the file keeps the old state.
  {
    const hal::testing::FailingWrites failing;
    auto set = (*vault->lock()->unlocked())->set_secret(conn_, secret("hunter2"));
    ASSERT_EQ(code_of(set), "file.write");
    const fs::path temp = set.error().as_user()->params().at("path");
    EXPECT_EQ(temp.parent_path(), dir_ / "data");
    EXPECT_TRUE(temp.filename().string().starts_with("vault.") && temp.extension() == ".tmp") << temp;
    EXPECT_EQ(text_of(vault->lock()->secret(conn_)), "hunter2");
    auto change = vault->change_password("correct horse", "second password");
    EXPECT_EQ(code_of(change), "file.write");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator()), 1);  // vault.bin alone
  auto typed = start(false);
  ASSERT_EQ(code_of(typed->unlock("correct horse", false)), "ok");  // the old file, the old password
  EXPECT_EQ(text_of(typed->lock()->secret(conn_)), std::nullopt);

  const hal::Uuid none[] = {hal::Uuid::random()};
  ASSERT_EQ(code_of((*vault->lock()->unlocked())->set_secret(none[0], secret("x"))), "ok");  // carries both changes
  auto again = start(false);
  EXPECT_EQ(code_of(again->unlock("correct horse", false)), "vault.wrongPassword");
  ASSERT_EQ(code_of(again->unlock("second password", false)), "ok");
  EXPECT_EQ(text_of(again->lock()->secret(conn_)), "hunter2");
}

TEST_F(VaultTest, PayloadForms) {
  const KeyBytes key = KeyBytes::random();
  auto header = wrap_data_key("correct horse", key, kCheap);
  ASSERT_TRUE(header.has_value());
  const std::string id = "00000000-0000-4000-8000-000000000009";
  struct Case {
    std::string payload;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"secrets":{}})", "ok"},
      {R"({")" + id + R"(":"bare"})", "ok"},
      {R"({"keys":{}})", "vault.badFile"},
      {"[1,2]", "vault.badFile"},
  };
  for (const auto& c : cases) {
    auto file = write_vault_file(kVaultMagic, *header, key, c.payload);
    ASSERT_TRUE(file.has_value());
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << *file;
    auto vault = start(false);
    auto unlocked = vault->unlock("correct horse", false);
    ASSERT_EQ(code_of(unlocked), c.outcome) << c.payload;
    if (!unlocked) {
      ASSERT_NE(unlocked.error().cause(), nullptr);  // the second reader's error
      continue;
    }
    auto v = vault->lock();
    EXPECT_TRUE((*v->unlocked())->keys().empty());
    if (c.payload.find("bare") != std::string::npos) {
      EXPECT_EQ(text_of(v->secret(*hal::Uuid::parse(id))), "bare");
    }
  }
}

TEST_F(VaultTest, StoredKeysKeepANullPassphrase) {
  auto vault = start();
  ASSERT_EQ(code_of(vault->create("correct horse", false)), "ok");
  {
    auto v = vault->lock();
    auto& keys = (*v->unlocked())->keys();
    keys[hal::Uuid::random()] = hal::model::StoredKey{
        "work", secret("PEM\n"), std::nullopt, {"ssh-ed25519", "SHA256:x", "pk", false}};
    ASSERT_EQ(code_of((*v->unlocked())->save()), "ok");
    const std::string json = hal::json::serialize(hal::model::VaultData{{}, keys});
    EXPECT_NE(json.find(R"("passphrase":null,"meta":{"algorithm":"ssh-ed25519")"), std::string::npos) << json;
  }
  auto typed = start(false);
  ASSERT_EQ(code_of(typed->unlock("correct horse", false)), "ok");
  auto v = typed->lock();
  ASSERT_EQ((*v->unlocked())->keys().size(), 1u);
  EXPECT_EQ((*v->unlocked())->keys().begin()->second.pem.view(), "PEM\n");
}

// A "vault.bin" made by an independent writer (tests/data/vault/make_fixture.py) opens with its contents.
TEST_F(VaultTest, OpensTheIndependentFixture) {
  fs::create_directories(path_.parent_path());
  fs::copy_file(fs::path(HALCYRA_TEST_DATA) / "vault" / "fixture.bin", path_);
  auto vault = start(false);
  ASSERT_EQ(code_of(vault->unlock("correct horse 8", false)), "ok");
  auto v = vault->lock();
  EXPECT_EQ(text_of(v->secret(*hal::Uuid::parse("00000000-0000-4000-8000-000000000001"))), "s3cr\u00e9t");
  EXPECT_EQ(text_of(v->secret(hal::model::kAnthropicKeyId)), "sk-ant");
  const hal::model::StoredKey* key = (*v->unlocked())->key(*hal::Uuid::parse("11111111-2222-4333-8444-555555555555"));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->name, "work");
  EXPECT_FALSE(key->passphrase.has_value());
  EXPECT_EQ(key->meta.algorithm, "ssh-ed25519");
  EXPECT_EQ(key->pem.view(), "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  // Saving keeps the file's header (its two-lane cost) and the contents.
  ASSERT_EQ(code_of((*v->unlocked())->save()), "ok");
  EXPECT_EQ(slurp(path_).substr(0, 108), slurp(fs::path(HALCYRA_TEST_DATA) / "vault" / "fixture.bin").substr(0, 108));
}

// A key derivation never holds the vault lock: while one runs, other requests take the lock again and again.
TEST_F(VaultTest, DerivationDoesNotHoldTheLock) {
  auto vault = std::make_unique<SharedVault>(Vault::open(path_, std::string("none"), KdfParams{32768, 3, 1}));
  // How often the lock could be taken while the operation ran on another thread.
  auto takes_while = [&](auto operation) {
    std::atomic<bool> done = false;
    std::thread worker([&] {
      EXPECT_EQ(code_of(operation()), "ok");
      done = true;
    });
    int taken = 0;
    while (!done) {
      {
        auto v = vault->lock();
        if (!done) ++taken;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    return taken;
  };
  EXPECT_GT(takes_while([&] { return vault->create("correct horse", false); }), 10);
  EXPECT_GT(takes_while([&] { return vault->authorize("correct horse"); }), 10);
  EXPECT_GT(takes_while([&] { return vault->change_password("correct horse", "second horse"); }), 10);
  ASSERT_EQ(code_of(vault->lock()->lock()), "ok");
  EXPECT_GT(takes_while([&] { return vault->unlock("second horse", false); }), 10);
}

}  // namespace
