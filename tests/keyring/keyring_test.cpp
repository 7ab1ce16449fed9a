// The remembered-key entry against a real Secret Service (gnome-keyring-daemon on a private session bus), and
// the start-up probe without any session bus.
#include "platform/keyring/secret_service.hpp"

#include "core/vault/vault.hpp"

#include "tests/keyring/peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using hal::keyring::init_os_keystore;
using hal::keyring::OsKeystore;

// Shares one Secret Service among the tests of the suite, so entries left by one test are visible
// to the next.
class SecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new halcyra_test::SecretServicePeer;
    std::string why;
    // A failed start is only recorded here. SetUp then fails each test with the stored reason,
    // before its body runs.
    started_ = peer_->start(why);
    why_ = why;
  }
  static void TearDownTestSuite() {
    peer_->stop();
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << why_; }

  static inline halcyra_test::SecretServicePeer* peer_ = nullptr;
  static inline bool started_ = false;
  static inline std::string why_;
};

// Builds a 32-byte key whose pattern depends on the first byte: 1 gives 1, 8, 15, then the fixed 0
// and 255, then 36. Keys with different first bytes differ, so a replaced entry can be told from
// the old one.
std::vector<std::uint8_t> key_bytes(std::uint8_t first) {
  std::vector<std::uint8_t> k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i * 7);
  k[3] = 0x00;  // raw bytes, not text
  k[4] = 0xFF;
  return k;
}

std::vector<std::uint8_t> as_vector(const hal::vault::StoredSecret& s) { return {s.bytes().begin(), s.bytes().end()}; }

TEST_F(SecretServiceTest, EntryHoldsRawBytesAndIsReplacedAndRemoved) {
  auto service = init_os_keystore();
  ASSERT_TRUE(service.has_value()) << service.error().display();
  OsKeystore entry(*service, "com.halcyradesk.app", "vault-key");

  // A missing entry is a success holding an empty optional, not an error. Callers have two levels
  // to check, hence the double dereference further down.
  auto none = entry.get();
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(entry.set(key_bytes(1)).has_value());
  auto got = entry.get();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(as_vector(**got), key_bytes(1));

  // Setting the entry again must replace the stored bytes, not add a second item that a lookup
  // might miss.
  ASSERT_TRUE(entry.set(key_bytes(9)).has_value());
  EXPECT_EQ(as_vector(**entry.get()), key_bytes(9));

  // Another entry is another item; a second handle on the same names finds the same one.
  OsKeystore other(*service, "com.halcyradesk.app", "other-user");
  EXPECT_FALSE(other.get()->has_value());
  OsKeystore same(*service, "com.halcyradesk.app", "vault-key");
  EXPECT_EQ(as_vector(**same.get()), key_bytes(9));

  ASSERT_TRUE(entry.remove().has_value());
  EXPECT_FALSE(entry.get()->has_value());
  EXPECT_TRUE(entry.remove().has_value());  // missing counts as done
}

// The vault's remembered key across restarts, with the real store behind it.
TEST_F(SecretServiceTest, RememberedVaultKeySurvivesARestartButNotALock) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/halcyra-vault-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  auto service = init_os_keystore();
  ASSERT_TRUE(service.has_value());
  // Stands for a program start: a new vault object over the same file and the same keyring entry.
  // Whatever carries over between calls comes from those two.
  auto start = [&] {
    return std::make_unique<hal::vault::SharedVault>(
        hal::vault::Vault::open(dir / "vault.bin",
                                std::make_unique<OsKeystore>(*service, std::string(hal::keyring::kAppService),
                                                             std::string(hal::keyring::kVaultKeyUser)),
                                hal::vault::KdfParams{64, 1, 1}));
  };
  const hal::Uuid id = hal::Uuid::random();
  {
    // The block ends the first run. The vault object is destroyed before the next one opens the
    // file.
    auto vault = start();
    ASSERT_TRUE(vault->create("correct horse", true).has_value());
    ASSERT_TRUE((*vault->lock()->unlocked())->set_secret(id, hal::SecretString("hunter2")).has_value());
  }
  {
    auto vault = start();
    // No password was given in this run, so the unlocked state can only come from the key
    // remembered at creation.
    EXPECT_EQ(vault->lock()->status(), hal::vault::VaultStatus::Unlocked);
    EXPECT_EQ(vault->lock()->secret(id)->view(), "hunter2");
    // The first lock() gives access to the shared vault, the second locks the vault itself.
    // Locking also drops the remembered key, as the next start shows.
    ASSERT_TRUE(vault->lock()->lock().has_value());
  }
  EXPECT_EQ(start()->lock()->status(), hal::vault::VaultStatus::Locked);
  {
    auto vault = start();
    ASSERT_TRUE(vault->unlock("correct horse", true).has_value());
  }
  EXPECT_EQ(start()->lock()->status(), hal::vault::VaultStatus::Unlocked);
  {
    auto vault = start();
    ASSERT_TRUE(vault->lock()->lock().has_value());
    // Unlocking with false opens the vault for this run only, so the start after it is locked
    // again.
    ASSERT_TRUE(vault->unlock("correct horse", false).has_value());
  }
  EXPECT_EQ(start()->lock()->status(), hal::vault::VaultStatus::Locked);
  std::filesystem::remove_all(dir);
}

TEST(SecretServiceUnavailable, StartUpProbeFailsWithoutASessionBus) {
  // In this style the child runs the test binary anew instead of continuing from a bare fork,
  // which matters if the process already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The bus address is changed in the child process only, so other tests keep their session bus.
  // The exit codes tell which check failed: 10 for an unexpected success, 11 for a wrong error
  // code, 12 for a missing or empty cause. Passing takes both exit code 0 and "cause: " on stderr.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        auto service = init_os_keystore();
        if (service.has_value()) std::exit(10);
        const hal::UserError* user = service.error().as_user();
        if (user == nullptr || user->code() != "keystore.unavailable") std::exit(11);
        if (service.error().cause() == nullptr || service.error().cause()->display().empty()) std::exit(12);
        std::fprintf(stderr, "cause: %s\n", service.error().cause()->display().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "cause: ");
}

}  // namespace
