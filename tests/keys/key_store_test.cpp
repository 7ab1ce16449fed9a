#include "core/keys/key_store.hpp"
#include "tests/keys/key_fixtures.hpp"

#include <gtest/gtest.h>
#include "tests/support/error_code.hpp"

namespace hal::keys {
namespace {
using hal::testing::code_of;

Uuid id_with_last_byte(std::uint8_t last) {
  Uuid id = Uuid::random();
  id.bytes.fill(0x11);
  id.bytes[15] = last;
  return id;
}

model::StoredKey named(std::string name, std::string fingerprint) {
  return model::StoredKey{std::move(name), SecretString("pem"), std::nullopt,
                          model::KeyMeta{"ssh-ed25519", std::move(fingerprint), "ssh-ed25519 AAAA", false}};
}

class KeyStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools_ = std::make_unique<testing::ToolFolder>();
    tools_->run("ssh-keygen -q -t ed25519 -N '' -C plain -f plain");
    tools_->run("cp plain protected && ssh-keygen -q -p -P '' -N 'new pass' -a 2 -f protected");
  }
  static void TearDownTestSuite() { tools_.reset(); }
  static std::unique_ptr<testing::ToolFolder> tools_;
  model::KeyMap keys_;
};
std::unique_ptr<testing::ToolFolder> KeyStore::tools_;

TEST_F(KeyStore, ImportStoresTrimmedTextAndPassphraseAsGiven) {
  const std::string text = tools_->read("plain");
  auto id = insert_imported_key(keys_, "  \u00a0work key \t", "\n\n  " + text + "\n\n\n", "");
  ASSERT_TRUE(id.has_value());
  const model::StoredKey& stored = keys_.at(*id);
  EXPECT_EQ(stored.name, "work key");
  EXPECT_EQ(std::string(stored.pem.view()), text);  // ssh-keygen's text already ends in one line feed
  EXPECT_TRUE(stored.pem.view().ends_with("-----\n"));
  EXPECT_FALSE(stored.passphrase.has_value());  // an empty passphrase is none
  EXPECT_EQ(stored.meta.publicKey.substr(stored.meta.publicKey.rfind(' ') + 1), "plain");

  model::KeyMap other;
  auto with_pass = insert_imported_key(other, "k", text, "not needed");
  ASSERT_TRUE(with_pass.has_value());
  ASSERT_TRUE(other.at(*with_pass).passphrase.has_value());
  EXPECT_EQ(other.at(*with_pass).passphrase->view(), "not needed");
  EXPECT_FALSE(other.at(*with_pass).meta.encrypted);
}

TEST_F(KeyStore, TheSameKeyIsRefusedUnderAnyNameOrPassphrase) {
  auto first = insert_imported_key(keys_, "first", tools_->read("plain"), std::nullopt);
  ASSERT_TRUE(first.has_value());
  for (const auto& [file, pass] : {std::pair{"plain", std::optional<std::string_view>{}},
                                   std::pair{"protected", std::optional<std::string_view>{"new pass"}}}) {
    SCOPED_TRACE(file);
    auto again = insert_imported_key(keys_, "second", tools_->read(file), pass);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(code_of(again.error()), "vault.keyDuplicate");
    EXPECT_EQ(again.error().as_user()->params().at("name"), "first");
  }
  EXPECT_EQ(keys_.size(), 1u);
}

TEST_F(KeyStore, FailedAddsChangeNothing) {
  auto blank = insert_imported_key(keys_, " \t ", tools_->read("plain"), std::nullopt);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(code_of(blank.error()), "vault.keyNameRequired");
  auto locked = insert_imported_key(keys_, "k", tools_->read("protected"), std::nullopt);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(code_of(locked.error()), "key.passphraseRequired");
  auto generated_blank = insert_generated_key(keys_, "", "c");
  ASSERT_FALSE(generated_blank.has_value());
  EXPECT_EQ(code_of(generated_blank.error()), "vault.keyNameRequired");
  EXPECT_TRUE(keys_.empty());
}

TEST_F(KeyStore, GeneratedKeysHaveNoPassphrase) {
  auto id = insert_generated_key(keys_, "laptop", "work-laptop");
  ASSERT_TRUE(id.has_value());
  const model::StoredKey& stored = keys_.at(*id);
  EXPECT_FALSE(stored.passphrase.has_value());
  EXPECT_TRUE(stored.meta.publicKey.ends_with(" work-laptop"));
  EXPECT_TRUE(stored.pem.view().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(insert_generated_key(keys_, "laptop", "work-laptop").has_value());  // a new key, a new fingerprint
  EXPECT_EQ(keys_.size(), 2u);
}

TEST_F(KeyStore, ListSortsByLowerCasedNameThenId) {
  struct Order {
    std::uint8_t upper_a_id;  // the id of 'A'; 'a' has 0x50, 'b' 0x01
    std::vector<std::string> names;
  };
  for (const Order& o : {Order{0x40, {"A", "a", "b"}}, Order{0x60, {"a", "A", "b"}}}) {
    model::KeyMap keys;
    keys.emplace(id_with_last_byte(0x01), named("b", "f1"));
    keys.emplace(id_with_last_byte(o.upper_a_id), named("A", "f2"));
    keys.emplace(id_with_last_byte(0x50), named("a", "f3"));
    std::vector<std::string> names;
    for (const auto& view : model::list_keys(keys)) names.push_back(view.name);
    EXPECT_EQ(names, o.names);
  }
  model::KeyMap keys;
  keys.emplace(id_with_last_byte(0x01), named("\xC3\x84rger", "f1"));  // Ärger
  keys.emplace(id_with_last_byte(0x02), named("zeta", "f2"));
  const auto views = model::list_keys(keys);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].name, "zeta");
  EXPECT_EQ(views[1].fingerprint, "f1");
  EXPECT_TRUE(model::list_keys({}).empty());
}

TEST_F(KeyStore, RenameAndErase) {
  const Uuid a = id_with_last_byte(1);
  const Uuid b = id_with_last_byte(2);
  keys_.emplace(a, named("one", "f1"));
  keys_.emplace(b, named("two", "f2"));
  ASSERT_TRUE(rename_stored_key(keys_, a, "  two ").has_value());  // names need not be unique
  EXPECT_EQ(keys_.at(a).name, "two");
  const Uuid unknown = id_with_last_byte(3);
  EXPECT_EQ(code_of(rename_stored_key(keys_, unknown, "x").error()), "vault.keyNotFound");
  EXPECT_EQ(code_of(rename_stored_key(keys_, unknown, "  ").error()), "vault.keyNameRequired");
  EXPECT_FALSE(erase_key(keys_, unknown));
  EXPECT_TRUE(erase_key(keys_, a));
  EXPECT_EQ(keys_.size(), 1u);
}

TEST(KeyUsers, NamesTheConnectionsInListOrder) {
  const Uuid key = Uuid::random();
  auto connection = [](std::string name, model::SshAuth auth) {
    model::Connection c;
    c.id = Uuid::random();
    c.name = std::move(name);
    c.sshAuth = std::move(auth);
    return c;
  };
  const std::vector<model::Connection> connections{
      connection("db1", model::SshAuth::VaultKey{key}), connection("other", model::SshAuth::VaultKey{Uuid::random()}),
      connection("pw", model::SshAuth::Password{}),     connection("file", model::SshAuth::Key{"/home/u/.ssh/id"}),
      connection("web", model::SshAuth::VaultKey{key}),
  };
  const auto users = key_users(connections, key);
  EXPECT_EQ(users, (std::vector<std::string>{"db1", "web"}));
  const Error refusal = key_in_use_error(users);
  EXPECT_EQ(code_of(refusal), "key.inUse");
  EXPECT_EQ(refusal.as_user()->params().at("names"), "db1, web");
  EXPECT_TRUE(key_users(connections, Uuid::random()).empty());
}

}  // namespace
}  // namespace hal::keys

namespace hal::keys {
namespace {

TEST(KeyImportText, PemFirstThenTheFile) {
  testing::ToolFolder dir;
  dir.write("key", "file text\n");
  dir.write("latin1", "caf\xE9\n");
  const std::filesystem::path file = dir.path("key");
  auto code = [](const std::expected<SecretString, Error>& r) {
    return r ? std::string("ok") : std::string(r.error().as_user()->code());
  };
  EXPECT_EQ(key_import_text("  pasted \n", file)->view(), "  pasted \n");  // passed on untrimmed
  EXPECT_EQ(key_import_text(" \n\t", file)->view(), "file text\n");        // a blank pem reads the path
  EXPECT_EQ(key_import_text(std::nullopt, file)->view(), "file text\n");
  EXPECT_EQ(code(key_import_text(std::nullopt, std::nullopt)), "key.sourceRequired");
  EXPECT_EQ(code(key_import_text("   ", std::nullopt)), "key.sourceRequired");
  for (const char* name : {"missing", "latin1"}) {
    SCOPED_TRACE(name);
    auto read = key_import_text(std::nullopt, std::filesystem::path(dir.path(name)));
    ASSERT_EQ(code(read), "file.read");
    EXPECT_EQ(read.error().as_user()->params().at("path"), dir.path(name));
  }
}

}  // namespace
}  // namespace hal::keys
