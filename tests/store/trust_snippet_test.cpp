// The two trust stores and the snippet store: their rules and their files.
#include "core/store/snippet_store.hpp"
#include "core/store/trust_store.hpp"

#include "core/runtime/json_file.hpp"
#include "tests/store/fixture.hpp"
#include "tests/support/failing_writes.hpp"

namespace {

using namespace halcyra_test;
using hal::store::SnippetStore;
using hal::store::TrustCheck;
using hal::store::TrustStore;
using Outcome = TrustCheck::Outcome;

// Adds nothing to the base; the separate class gives these tests their own suite name.
class TrustStoreTest : public DataFolder {};
class SnippetStoreTest : public DataFolder {};

// One store is carried through the whole test, so each expected map includes the entries of the
// steps before.
TEST_F(TrustStoreTest, KeysChecksAndFile) {
  TrustStore store(dir_ / "known_hosts.json", {});
  EXPECT_EQ(store.check("Host.Example", 22, "SHA256:a").outcome, Outcome::Unknown);
  ASSERT_EQ(code_of(store.remember("Host.Example", 22, "SHA256:a")), "ok");
  EXPECT_EQ(store.check("host.example", 22, "SHA256:a").outcome, Outcome::Trusted);
  // The port is part of the key, so a host trusted on 22 is unknown on 2222.
  EXPECT_EQ(store.check("host.example", 2222, "SHA256:a").outcome, Outcome::Unknown);
  const auto changed = store.check("HOST.EXAMPLE", 22, "sha256:a");  // fingerprints compare exactly
  EXPECT_EQ(changed.outcome, Outcome::Changed);
  // A changed key comes with the stored fingerprint, so that both can be shown.
  EXPECT_EQ(changed.expected, "SHA256:a");
  ASSERT_EQ(code_of(store.remember("ÉCOLE.example", 3389, "fp-é")), "ok");
  // The literal is split because a hex escape takes in every hex digit that follows: the c of
  // "cole" would become part of it. The two bytes are a capital É in UTF-8.
  EXPECT_TRUE(
      store.map().contains("\xC3\x89"
                           "cole.example:3389"));  // only A to Z are lowered
  EXPECT_EQ(DataFolder::slurp(dir_ / "known_hosts.json"),
            "{\n  \"host.example:22\": \"SHA256:a\",\n  \"\xC3\x89"
            "cole.example:3389\": \"fp-é\"\n}");
  // remember replaces the stored fingerprint, whereas the merge below leaves an existing one
  // alone.
  ASSERT_EQ(code_of(store.remember("host.example", 22, "SHA256:b")), "ok");
  EXPECT_EQ(store.check("host.example", 22, "SHA256:b").outcome, Outcome::Trusted);

  // merge keeps stored entries, takes incoming keys as they are, and writes even when nothing is added.
  ASSERT_EQ(code_of(store.merge({{"host.example:22", "other"}, {"New:1", "n"}})), "ok");
  EXPECT_EQ(store.map().at("host.example:22"), "SHA256:b");
  EXPECT_EQ(store.map().at("New:1"), "n");
  // With the file gone, its return proves that the empty merge wrote it.
  fs::remove(dir_ / "known_hosts.json");
  ASSERT_EQ(code_of(store.merge({})), "ok");
  auto loaded = hal::read_json_file_with(dir_ / "known_hosts.json", hal::model::parse_trust_map);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->data, store.map());

  TrustStore empty(dir_ / "rdp_trust.json", {});
  ASSERT_EQ(code_of(empty.merge({})), "ok");
  EXPECT_EQ(DataFolder::slurp(dir_ / "rdp_trust.json"), "{}");
}

// The entry counts at once in memory, even if it never reached the disk.
TEST_F(TrustStoreTest, FailedWriteKeepsTheEntry) {
  TrustStore store(dir_ / "known_hosts.json", {});
  // Declared outside the block so that the result outlasts the forced failure.
  std::expected<void, hal::Error> r;
  {
    const hal::testing::FailingWrites failing;
    r = store.remember("h", 22, "fp");
  }
  EXPECT_EQ(code_of(r), "file.write");
  // The error names the temporary file and not known_hosts.json. It lies in the same folder, and
  // it is gone again after the failure.
  const fs::path temp = param_of(r, "path");
  EXPECT_EQ(temp.parent_path(), dir_);
  EXPECT_TRUE(temp.filename().string().starts_with("known_hosts.")) << temp;
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(store.check("h", 22, "fp").outcome, Outcome::Trusted);
}

hal::model::Snippet snippet(int id, std::string name, std::string command) {
  return hal::model::Snippet{id_of(id), std::move(name), std::move(command), true};
}

// Snippets are told apart by id alone, and a refused one changes neither the list nor the file.
TEST_F(SnippetStoreTest, RulesAndFile) {
  SnippetStore store(dir_ / "snippets.json", {});
  struct Case {
    hal::model::Snippet s;
    const char* code;
  };
  // U+2003 is a wide space, so a name made of it counts as empty just like one of plain blanks.
  const Case cases[] = {
      {snippet(1, " \u2003 ", " "), "snippet.nameEmpty"},  // the name is judged first
      {snippet(1, "ok", " \t"), "snippet.commandEmpty"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(store.save(c.s)), c.code);
  // Neither building the store nor a refused save creates the file.
  EXPECT_FALSE(fs::exists(dir_ / "snippets.json"));
  ASSERT_EQ(code_of(store.save(snippet(1, "  list  ", "  ls -la  "))), "ok");
  ASSERT_EQ(code_of(store.save(snippet(2, "list", "ls"))), "ok");  // same name, other id: both kept
  ASSERT_EQ(code_of(store.save(snippet(1, "long list", "ls -l"))), "ok");
  ASSERT_EQ(store.snippets().size(), 2u);
  // The second save of id 1 takes the old position, ahead of id 2.
  EXPECT_EQ(store.snippets()[0].name, "long list");  // replaced in place
  EXPECT_EQ(DataFolder::slurp(dir_ / "snippets.json"),
            "[\n  {\n    \"id\": \"00000000-0000-4000-8000-000000000001\",\n    \"name\": \"long list\",\n"
            "    \"command\": \"ls -l\",\n    \"enter\": true\n  },\n  {\n    \"id\": "
            "\"00000000-0000-4000-8000-000000000002\",\n    \"name\": \"list\",\n    \"command\": \"ls\",\n"
            "    \"enter\": true\n  }\n]");
  ASSERT_EQ(code_of(store.save(snippet(3, "  padded  ", "  kept  "))), "ok");
  EXPECT_EQ(store.snippets()[2].name, "padded");
  // Only the name is trimmed; blanks in a command are kept as typed, though a command of nothing
  // else is refused.
  EXPECT_EQ(store.snippets()[2].command, "  kept  ");

  fs::remove(dir_ / "snippets.json");
  ASSERT_EQ(code_of(store.remove(id_of(99))), "ok");  // unknown id: unchanged list, file rewritten
  EXPECT_EQ(store.snippets().size(), 3u);
  EXPECT_TRUE(fs::exists(dir_ / "snippets.json"));
  ASSERT_EQ(code_of(store.remove(id_of(1))), "ok");
  ASSERT_EQ(code_of(store.remove(id_of(2))), "ok");
  ASSERT_EQ(code_of(store.remove(id_of(3))), "ok");
  // Removing the last snippet leaves a file with an empty list rather than no file.
  EXPECT_EQ(DataFolder::slurp(dir_ / "snippets.json"), "[]");
}

}  // namespace
