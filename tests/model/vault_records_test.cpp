// The vault and backup payloads, stored keys, the trust maps and the state snapshot.
#include "core/model/vault_records.hpp"

#include <gtest/gtest.h>

#include "tests/model/json_cases.hpp"

namespace {

using hal::Uuid;
using hal::test::JsonCase;
using hal::test::read_ok;
using hal::test::slice_error;
using namespace hal::model;
using namespace std::string_literals;

// The two ids differ in their first byte, so kLow sorts before kHigh although its last digit is
// larger. Each is 36 characters long, and the columns in the expected messages below depend on
// that.
const std::string kLow = "00000000-0000-4000-8000-000000000001";
const std::string kHigh = "ffffffff-0000-4000-8000-000000000000";
// Spliced into larger inputs, so its length of 100 characters also counts towards expected
// columns. In the case without a name, 18 characters before it and one closing brace after it give
// column 119.
const std::string kMeta =
    R"({"algorithm":"ssh-ed25519","fingerprint":"SHA256:x","publicKey":"ssh-ed25519 AAAA","encrypted":true})";

// Dereferences the parse result without a check, so it may only be given well-formed ids such as
// the constants above.
Uuid id(const std::string& text) { return *Uuid::parse(text); }

TEST(VaultRecords, PayloadReading) {
  // This payload has the full form with its keys left out. As a bare map it would be refused,
  // because "secrets" is not a UUID.
  VaultData empty = *read_vault_payload(R"({"secrets":{}})");
  EXPECT_TRUE(empty.secrets.empty());
  EXPECT_TRUE(empty.keys.empty());
  // A bare secrets map, also an empty one, is a vault without stored keys.
  VaultData bare = *read_vault_payload("{\"" + kLow + "\":\"pw\"}");
  ASSERT_EQ(bare.secrets.size(), 1u);
  EXPECT_EQ(bare.secrets.at(id(kLow)).view(), "pw");
  EXPECT_TRUE(bare.keys.empty());
  // The full form fails here for want of "secrets", and the second reading then accepts the text
  // as an empty map.
  EXPECT_TRUE(read_vault_payload("{}"));
  // Neither form: the second reading's error.
  auto keys_only = read_vault_payload(R"({"keys":{}})");
  ASSERT_FALSE(keys_only);
  EXPECT_EQ(keys_only.error().text(), "UUID parsing failed: invalid character: found `k` at 0 at line 1 column 7");
  // Reading the full form directly gives its own error, which read_vault_payload replaces with
  // that of the bare map. Someone looking into a refused payload sees only the complaint about the
  // UUID.
  EXPECT_EQ(slice_error<VaultData>(R"({"keys":{}})"), "missing field `secrets` at line 1 column 11");

  // A repeated id is accepted. In the sequence form the keys may be left out but the secrets may
  // not, so [{}] is read and [] is refused. Within a stored key, meta and its encrypted flag are
  // required, and null does not stand for false.
  const JsonCase cases[] = {
      {"{\"secrets\":{\"" + kLow + "\":\"a\",\"" + kLow + "\":\"b\"}}", "<ok>"},
      {R"({"secrets":{"nope":"a"}})", "UUID parsing failed: invalid character: found `n` at 0 at line 1 column 18"},
      {"{\"secrets\":{\"" + kLow + "\":7}}", "invalid type: integer `7`, expected a string at line 1 column 52"},
      {"{\"secrets\":{},\"keys\":{\"" + kLow + "\":{\"name\":\"k\",\"pem\":\"P\"}}}",
       "missing field `meta` at line 1 column 83"},
      {"{\"secrets\":{},\"keys\":{\"" + kLow +
           "\":{\"name\":\"k\",\"pem\":\"P\",\"meta\":{\"algorithm\":\"a\","
           "\"fingerprint\":\"f\",\"publicKey\":\"p\"}}}}",
       "missing field `encrypted` at line 1 column 141"},
      {"{\"secrets\":{},\"keys\":{\"" + kLow +
           "\":{\"name\":\"k\",\"pem\":\"P\",\"meta\":{\"algorithm\":\"a\","
           "\"fingerprint\":\"f\",\"publicKey\":\"p\",\"encrypted\":null}}}}",
       "invalid type: null, expected a boolean at line 1 column 157"},
      {"[]", "invalid length 0, expected struct VaultData with 2 elements at line 1 column 2"},
      {"[{}]", "<ok>"},
      {R"({"secrets":{}} x)", "trailing characters at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error<VaultData>(c.input), c.expected) << c.input;
  // Of two secrets under one id, the later one wins.
  EXPECT_EQ(read_ok<VaultData>(cases[0].input).secrets.at(id(kLow)).view(), "b");
}

TEST(VaultRecords, StoredKeys) {
  // The passphrase may be absent or null. In a sequence, the length in the message is the position
  // of the first required element that is missing, not the number given: ["k","P"] takes the
  // default passphrase for position 2, fails on meta at position 3, and so reports 3 just like
  // ["k","P",null].
  const JsonCase cases[] = {
      {R"({"name":"k","pem":"P","meta":)" + kMeta + "}", "<ok>"},
      {R"({"name":"k","pem":"P","passphrase":null,"meta":)" + kMeta + "}", "<ok>"},
      {R"(["k","P"])", "invalid length 3, expected struct StoredKey with 4 elements at line 1 column 9"},
      {R"(["k","P",null])", "invalid length 3, expected struct StoredKey with 4 elements at line 1 column 14"},
      {R"(["k","P",null,["a","f","p",false]])", "<ok>"},
      {R"(["k","P",null,["a","f","p"]])",
       "invalid length 3, expected struct KeyMeta with 4 elements at line 1 column 27"},
      {R"({"pem":"P","meta":)" + kMeta + "}", "missing field `name` at line 1 column 119"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error<StoredKey>(c.input), c.expected) << c.input;
  StoredKey key = read_ok<StoredKey>(cases[0].input);
  EXPECT_FALSE(key.passphrase);
  // An absent passphrase is written as an explicit null, which reads back as absent.
  EXPECT_EQ(hal::json::serialize(key), R"({"name":"k","pem":"P","passphrase":null,"meta":)" + kMeta + "}");
  key.passphrase = hal::SecretString("pass");
  EXPECT_EQ(read_ok<StoredKey>(hal::json::serialize(key)), key);
}

TEST(VaultRecords, PayloadWritesInIdOrder) {
  VaultData data;
  // The higher id goes in first in both maps, so the expected text can only match if the order
  // comes from the ids and not from insertion.
  data.secrets.emplace(id(kHigh), hal::SecretString("z\n"));
  data.secrets.emplace(id(kLow), hal::SecretString("a"));
  StoredKey key{"work", hal::SecretString("-----BEGIN-----\nAAA\n"), hal::SecretString("pp"),
                KeyMeta{"ssh-ed25519", "SHA256:x", "ssh-ed25519 AAAA", true}};
  data.keys.emplace(id(kHigh), key);
  data.keys.emplace(id(kLow), key);
  const std::string stored_key = R"({"name":"work","pem":"-----BEGIN-----\nAAA\n","passphrase":"pp","meta":)" + kMeta +
                                 "}";
  const std::string golden = "{\"secrets\":{\"" + kLow + "\":\"a\",\"" + kHigh + "\":\"z\\n\"},\"keys\":{\"" + kLow +
                             "\":" + stored_key + ",\"" + kHigh + "\":" + stored_key + "}}";
  EXPECT_EQ(hal::json::serialize(data), golden);
  EXPECT_EQ(read_ok<VaultData>(golden), data);

  // The wiping writer gives the same text, however often its buffer grows.
  for (int i = 0; i < 200; ++i) data.secrets.emplace(Uuid::random(), hal::SecretString(std::string(97, 'k')));
  std::string wiped = hal::json::serialize_wiping(data);
  EXPECT_EQ(wiped, hal::json::serialize(data));
  // The serialized string holds the secrets in plain text and its own destructor does not clear
  // it, so the caller has to wipe it after use.
  hal::wipe(wiped);
}

TEST(VaultRecords, Backup) {
  const std::string tree = R"({"folders":[],"connections":[]})";
  // Stored keys are left out of the input and come back as an empty map, which is then written
  // out. The hosts are given in reverse order to show that they are written sorted.
  Backup b = read_ok<Backup>(R"({"tree":)" + tree + R"(,"knownHosts":{"b:22":"F2","a:22":"F1"},"secrets":{}})");
  EXPECT_TRUE(b.keys.empty());
  EXPECT_EQ(
      hal::json::serialize(b),
      R"({"tree":{"folders":[],"connections":[]},"knownHosts":{"a:22":"F1","b:22":"F2"},"secrets":{},"keys":{}})");
  // Only the keys have a default: a sequence of three elements is complete, while one of two lacks
  // the secrets. An error inside the tree is reported where the tree object ends, at column 22,
  // and not at the end of the backup.
  const JsonCase cases[] = {
      {R"({"tree":)" + tree + R"(,"secrets":{}})", "missing field `knownHosts` at line 1 column 53"},
      {R"({"tree":{"folders":[]},"knownHosts":{},"secrets":{}})", "missing field `connections` at line 1 column 22"},
      {"[" + tree + ",{}]", "invalid length 2, expected struct Backup with 4 elements at line 1 column 36"},
      {"[" + tree + ",{},{}]", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error<Backup>(c.input), c.expected) << c.input;
}

TEST(VaultRecords, TrustMaps) {
  EXPECT_EQ(trust_key("Server.EXAMPLE", 22), "server.example:22");
  // Only ASCII letters are lowered in a trust key: C3 84 stays as it is while B becomes b. Using
  // the full Unicode lower-casing here would give C3 A4, and entries already stored under the old
  // key would no longer match.
  EXPECT_EQ(trust_key("\xc3\x84"
                      "B",
                      3389),
            "\xc3\x84"
            "b:3389");
  EXPECT_TRUE(parse_trust_map("{}")->empty());
  // The host b:22 is given twice, and its later fingerprint z replaces x without an error.
  auto m = parse_trust_map(R"({"b:22":"x","a:22":"y","b:22":"z"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(hal::json::serialize(*m), R"({"a:22":"y","b:22":"z"})");
  EXPECT_EQ(hal::json::serialize_pretty(*m), "{\n  \"a:22\": \"y\",\n  \"b:22\": \"z\"\n}");
  // A value of the wrong type is refused, so null does not count as an empty map. The error for
  // null points past the word, at column 4, while the one for [] points before the bracket, at
  // column 0.
  EXPECT_EQ(parse_trust_map("null").error().text(), "invalid type: null, expected a map at line 1 column 4");
  EXPECT_EQ(parse_trust_map("[]").error().text(), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(parse_trust_map(R"({"a:22":1})").error().text(),
            "invalid type: integer `1`, expected a string at line 1 column 9");
}

TEST(VaultRecords, StateSnapshot) {
  // The two constant ids are filtered out and the rest is sorted, whatever the order of the input.
  // A vault holding nothing but those two therefore yields an empty list.
  EXPECT_EQ(saved_secret_ids(std::vector<Uuid>{id(kHigh), kOpenaiKeyId, id(kLow), kAnthropicKeyId}),
            (std::vector<Uuid>{id(kLow), id(kHigh)}));
  EXPECT_TRUE(saved_secret_ids(std::vector<Uuid>{kAnthropicKeyId, kOpenaiKeyId}).empty());
  // The ids are pinned as text because entries are found by them. With a changed constant, an
  // entry stored under the former id would no longer be filtered out and would appear among the
  // saved secrets.
  EXPECT_EQ(kAnthropicKeyId.to_string(), "5a4f4c54-a1a1-4000-8000-000000000001");
  EXPECT_EQ(kOpenaiKeyId.to_string(), "5a4f4c54-a1a1-4000-8000-000000000002");

  // PRIVATE and PASS are markers that would be easy to spot if secret text reached the snapshot.
  StoredKey key{"work", hal::SecretString("PRIVATE"), hal::SecretString("PASS"),
                KeyMeta{"ssh-ed25519", "SHA256:x", "ssh-ed25519 AAAA", true}};
  StateSnapshot snap;
  snap.folders.push_back(Folder{id(kLow), std::nullopt, "f"});
  snap.savedSecrets = {id(kHigh)};
  // The view takes the id, the name and the fields of meta, and leaves out the key text and the
  // passphrase. A field added to it becomes part of the snapshot text compared below.
  snap.vaultKeys.push_back(KeyView::of(id(kLow), key));
  snap.vault = VaultState{VaultStatus::Unlocked, std::nullopt};
  const std::string text = hal::json::serialize(snap);
  EXPECT_EQ(text, "{\"folders\":[{\"id\":\"" + kLow +
                      "\",\"parentId\":null,\"name\":\"f\"}],\"connections\":[],"
                      "\"savedSecrets\":[\"" +
                      kHigh + "\"],\"vaultKeys\":[{\"id\":\"" + kLow +
                      "\",\"name\":\"work\",\"algorithm\":\"ssh-ed25519\",\"fingerprint\":\"SHA256:x\","
                      "\"publicKey\":\"ssh-ed25519 AAAA\",\"encrypted\":true}],"
                      "\"vault\":{\"status\":\"unlocked\",\"keystoreError\":null}}");
  // The comparison above already fixes the whole text. This check still guards the key text if
  // someone updates the expected string to match a new output.
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(hal::json::serialize(VaultState{VaultStatus::Missing, "no store"}),
            R"({"status":"missing","keystoreError":"no store"})");
}

}  // namespace
