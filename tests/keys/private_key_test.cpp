#include "core/keys/private_key.hpp"
#include "core/keys/bcrypt_pbkdf.hpp"
#include "core/keys/openssh_key.hpp"
#include "tests/keys/key_fixtures.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "tests/support/error_code.hpp"

namespace hal::keys {
namespace {
using hal::testing::code_of;

using testing::chomp;
using testing::keygen_fingerprint;
using testing::ToolFolder;

TEST(Blowfish, InitialStateIsTheDigitsOfPi) {
  const BlowfishInit& init = blowfish_init();
  EXPECT_EQ(init.p[0], 0x243F6A88u);
  EXPECT_EQ(init.p[1], 0x85A308D3u);
  EXPECT_EQ(init.p[17], 0x8979FB1Bu);
  EXPECT_EQ(init.s[0][0], 0xD1310BA6u);
  EXPECT_EQ(init.s[1][0], 0x4B7A70E9u);
  EXPECT_EQ(init.s[3][255], 0x3AC372E6u);
}

TEST(BcryptPbkdf, RefusesOutOfBoundArguments) {
  std::vector<std::uint8_t> out(48);
  const std::vector<std::uint8_t> pass{'p'}, salt(16, 1);
  EXPECT_FALSE(bcrypt_pbkdf(pass, salt, 0, out));
  EXPECT_FALSE(bcrypt_pbkdf(pass, {}, 1, out));
  std::vector<std::uint8_t> too_long(1025);
  EXPECT_FALSE(bcrypt_pbkdf(pass, salt, 1, too_long));
  EXPECT_TRUE(bcrypt_pbkdf(pass, salt, 1, out));
}

// One key file, how it is made, and what it must be described as. The RSA files are one generated key written
// again in each form by the tools themselves: generating a 2048-bit key costs a second, in every test process.
struct KeyCase {
  const char* file;
  const char* make;                  // shell command run in the tool folder
  std::optional<std::string> pass;   // the passphrase that opens it
  bool encrypted;                    // the expected meta.encrypted
  bool putty = false;                // the expected public line comes from puttygen, not ssh-keygen
};

const std::vector<KeyCase>& key_cases() {
  static const std::vector<KeyCase> cases{
      {"ed_plain", "ssh-keygen -q -t ed25519 -N '' -C 'ed plain' -f ed_plain", std::nullopt, false},
      {"ed_nocomment", "ssh-keygen -q -t ed25519 -N '' -C '' -f ed_nocomment", std::nullopt, false},
      {"ed_enc", "ssh-keygen -q -t ed25519 -N 'pw one' -C edenc -f ed_enc", "pw one", true},
      {"ed_aes128ctr", "ssh-keygen -q -t ed25519 -N hunter22 -a 2 -Z aes128-ctr -C c -f ed_aes128ctr", "hunter22",
       true},
      {"ed_aes192ctr", "ssh-keygen -q -t ed25519 -N hunter22 -a 2 -Z aes192-ctr -C c -f ed_aes192ctr", "hunter22",
       true},
      {"ed_aes128cbc", "ssh-keygen -q -t ed25519 -N hunter22 -a 2 -Z aes128-cbc -C c -f ed_aes128cbc", "hunter22",
       true},
      {"ed_aes256cbc", "ssh-keygen -q -t ed25519 -N hunter22 -a 2 -Z aes256-cbc -C c -f ed_aes256cbc", "hunter22",
       true},
      {"ed_gcm128", "ssh-keygen -q -t ed25519 -N hunter22 -a 2 -Z aes128-gcm@openssh.com -C c -f ed_gcm128", "hunter22",
       true},
      {"ed_gcm256", "ssh-keygen -q -t ed25519 -N hunter22 -a 2 -Z aes256-gcm@openssh.com -C c -f ed_gcm256", "hunter22",
       true},
      {"ed_chacha", "ssh-keygen -q -t ed25519 -N hunter22 -a 2 -Z chacha20-poly1305@openssh.com -C c -f ed_chacha",
       "hunter22", true},
      {"dsa", "ssh-keygen -q -t dsa -N '' -C dsa -f dsa", std::nullopt, false},
      {"dsa_pem", "ssh-keygen -q -t dsa -m PEM -N '' -f dsa_pem", std::nullopt, false},
      {"p_dsa", "puttygen -t dsa -b 1024 -o p_dsa --new-passphrase empty", std::nullopt, false, true},
      {"rsa_plain", "ssh-keygen -q -t rsa -b 2048 -N '' -C 'rsa key' -f rsa_plain", std::nullopt, false},
      {"rsa_enc",
       "cp rsa_plain rsa_enc && ssh-keygen -q -p -P '' -N hunter22 -a 4 -f rsa_enc && ssh-keygen -q -c -C rsaenc -P hunter22 -f rsa_enc",
       "hunter22", true},
      {"rsa_pem", "cp rsa_plain rsa_pem && ssh-keygen -q -p -P '' -N '' -m PEM -f rsa_pem", std::nullopt, false},
      {"rsa_pem_enc", "cp rsa_plain rsa_pem_enc && ssh-keygen -q -p -P '' -N hunter22 -m PEM -f rsa_pem_enc",
       "hunter22", true},
      {"rsa_p8", "cp rsa_plain rsa_p8 && ssh-keygen -q -p -P '' -N '' -m PKCS8 -f rsa_p8", std::nullopt, false},
      {"rsa_p8_enc", "openssl pkcs8 -topk8 -in rsa_p8 -out rsa_p8_enc -passout pass:hunter22 -v2 aes-256-cbc",
       "hunter22", true},
      {"ec256", "ssh-keygen -q -t ecdsa -b 256 -N '' -C ec256 -f ec256", std::nullopt, false},
      {"ec384_enc", "ssh-keygen -q -t ecdsa -b 384 -N hunter22 -C ec384 -f ec384_enc", "hunter22", true},
      {"ec521_pem", "ssh-keygen -q -t ecdsa -b 521 -m PEM -N '' -f ec521_pem", std::nullopt, false},
      {"ec_pem_enc", "openssl ec -in ec521_pem -out ec_pem_enc -aes256 -passout pass:hunter22 2>/dev/null", "hunter22",
       true},
      {"ec_p8", "ssh-keygen -q -t ecdsa -b 256 -m PKCS8 -N '' -f ec_p8", std::nullopt, false},
      {"p_ed3", "puttygen -t ed25519 -C 'putty ed' -o p_ed3 --new-passphrase empty", std::nullopt, false, true},
      {"p_ed3_crlf", "sed 's/$/\\r/' p_ed3 > p_ed3_crlf", std::nullopt, false, true},
      {"p_ed3_enc", "puttygen -t ed25519 -C 'putty enc' -o p_ed3_enc --new-passphrase pwfile", "hunter22", false, true},
      {"p_ed3_argon2i", "puttygen -t ed25519 -o p_ed3_argon2i --ppk-param kdf=argon2i --new-passphrase pwfile",
       "hunter22", false, true},
      {"p_rsa2_enc", "puttygen rsa_plain --ppk-param version=2 -C r2 -o p_rsa2_enc --new-passphrase pwfile", "hunter22",
       false, true},
      {"p_rsa3", "puttygen rsa_plain -C 'has ENCRYPTED inside' -o p_rsa3 --new-passphrase empty", std::nullopt, true,
       true},
      {"p_ec2", "puttygen -t ecdsa -b 256 --ppk-param version=2 -o p_ec2 --new-passphrase empty", std::nullopt, false,
       true},
      {"p_ec3_enc", "puttygen -t ecdsa -b 384 -o p_ec3_enc --new-passphrase pwfile", "hunter22", false, true},
  };
  return cases;
}

class PrivateKeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools_ = std::make_unique<ToolFolder>();
    tools_->write("empty", "");
    tools_->write("pwfile", "hunter22\n");
    for (const auto& c : key_cases()) tools_->run(c.make);
    tools_->run("chmod 600 *");
  }
  static void TearDownTestSuite() { tools_.reset(); }

  static std::string text(const std::string& file) { return tools_->read(file); }

  // The public line and the SHA-256 fingerprint that the tools give for a key file.
  static std::pair<std::string, std::string> expected(const KeyCase& c) {
    const std::string pub = std::string(c.file) + ".expected.pub";
    if (c.putty) {
      tools_->run("puttygen " + std::string(c.file) + " -O public-openssh -o " + pub +
                  (c.pass ? " --old-passphrase pwfile" : ""));
    } else {
      tools_->run("ssh-keygen -y -P '" + c.pass.value_or("") + "' -f " + c.file + " > " + pub);
    }
    return {chomp(tools_->read(pub)), keygen_fingerprint(*tools_, pub)};
  }

  static std::unique_ptr<ToolFolder> tools_;
};
std::unique_ptr<ToolFolder> PrivateKeyFiles::tools_;

TEST_F(PrivateKeyFiles, DescribesEveryFormAsTheToolsDo) {
  for (const auto& c : key_cases()) {
    SCOPED_TRACE(c.file);
    const auto [public_line, fingerprint] = expected(c);
    auto parsed = parse_private_key(text(c.file), c.pass);
    ASSERT_TRUE(parsed.has_value()) << code_of(parsed.error()) << ": "
                                    << (parsed.error().as_user() && parsed.error().as_user()->source()
                                            ? parsed.error().as_user()->source()->display()
                                            : "");
    EXPECT_EQ(parsed->meta.publicKey, public_line);
    EXPECT_EQ(parsed->meta.fingerprint, fingerprint);
    EXPECT_EQ(parsed->meta.fingerprint.size(), 7u + 43u);
    EXPECT_EQ(parsed->meta.algorithm, public_line.substr(0, public_line.find(' ')));
    EXPECT_EQ(parsed->meta.encrypted, c.encrypted);
  }
}

TEST_F(PrivateKeyFiles, ProtectedKeysNeedTheirPassphrase) {
  struct Refusal {
    const char* file;
    std::optional<std::string> pass;
    const char* code;
  };
  const std::vector<Refusal> refusals{
      {"ed_enc", std::nullopt, "key.passphraseRequired"},
      {"ed_enc", "wrong", "key.invalid"},
      {"ed_chacha", "wrong", "key.invalid"},
      {"ed_gcm256", "wrong", "key.invalid"},
      {"rsa_p8_enc", std::nullopt, "key.passphraseRequired"},
      {"rsa_p8_enc", "wrong", "key.invalid"},
      {"rsa_pem_enc", std::nullopt, "key.passphraseRequired"},
      {"rsa_pem_enc", "wrong", "key.invalid"},
      {"ec_pem_enc", std::nullopt, "key.passphraseRequired"},
      // A protected PuTTY file does not count as encrypted: without its passphrase it is merely invalid.
      {"p_ed3_enc", std::nullopt, "key.invalid"},
      {"p_ed3_enc", "wrong", "key.invalid"},
      {"p_rsa2_enc", std::nullopt, "key.invalid"},
      {"p_rsa2_enc", "wrong", "key.invalid"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.file) + " with " + r.pass.value_or("(none)"));
    auto parsed = parse_private_key(text(r.file), r.pass);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(code_of(parsed.error()), r.code);
    const UserError* user = parsed.error().as_user();
    ASSERT_NE(user, nullptr);
    // "key.invalid" shows the decoder's failure as a second part; "key.passphraseRequired" shows none.
    EXPECT_EQ(user->source() != nullptr, std::string(r.code) == "key.invalid");
  }
}

TEST_F(PrivateKeyFiles, UnprotectedKeysIgnoreAGivenPassphrase) {
  for (const char* file : {"ed_plain", "rsa_pem", "rsa_p8", "p_ed3"}) {
    SCOPED_TRACE(file);
    auto parsed = parse_private_key(text(file), "unused");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->meta.encrypted);
  }
}

TEST_F(PrivateKeyFiles, DamagedTextIsInvalid) {
  std::string ppk = text("p_ed3");
  const auto mac = ppk.find("Private-MAC: ") + 13;
  ppk[mac] = ppk[mac] == '0' ? '1' : '0';
  std::string openssh = text("ed_plain");
  openssh.erase(openssh.find('\n') + 10, 8);  // cut into the base64 body
  const std::vector<std::pair<const char*, std::string>> texts{
      {"empty", ""},
      {"random text", "hello, this is not a key\n"},
      {"a public key", text("ed_plain.pub")},
      {"a PuTTY file with a bad MAC", ppk},
      {"a cut OpenSSH key", openssh},
      {"a cut PEM key", text("rsa_pem").substr(0, 200)},
  };
  for (const auto& [what, t] : texts) {
    SCOPED_TRACE(what);
    auto parsed = parse_private_key(t, std::nullopt);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(code_of(parsed.error()), "key.invalid");
  }
}

TEST_F(PrivateKeyFiles, DecodedKeyCarriesTheComment) {
  auto key = decode_private_key(text("ed_enc"), "pw one");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->comment(), "edenc");
  EXPECT_NE(key->get(), nullptr);
  auto pem = decode_private_key(text("rsa_pem"), std::nullopt);
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(pem->comment(), "");
}

TEST(GeneratedKey, IsAnOpensshKeyTheToolsAccept) {
  ToolFolder tools;
  auto generated = generate_ssh_key("work-laptop");
  ASSERT_TRUE(generated.has_value());
  const std::string key_text(generated->text.view());
  EXPECT_EQ(generated->meta.algorithm, "ssh-ed25519");
  EXPECT_FALSE(generated->meta.encrypted);
  EXPECT_TRUE(generated->meta.publicKey.ends_with(" work-laptop"));

  tools.write("gen", key_text);
  tools.run("chmod 600 gen");
  EXPECT_EQ(chomp(tools.run("ssh-keygen -y -f gen")), generated->meta.publicKey);
  tools.write("gen.pub", generated->meta.publicKey + "\n");
  EXPECT_EQ(keygen_fingerprint(tools, "gen.pub"), generated->meta.fingerprint);
}

TEST(GeneratedKey, HasTheExactLayout) {
  auto generated = generate_ssh_key("c");
  ASSERT_TRUE(generated.has_value());
  const std::string key_text(generated->text.view());
  ASSERT_TRUE(key_text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(key_text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  EXPECT_EQ(key_text.find('\r'), std::string::npos);
  // Base64 lines of 70 characters, the last one possibly shorter.
  std::vector<std::string> lines;
  std::size_t at = key_text.find('\n') + 1;
  const std::size_t body_end = key_text.rfind("-----END");
  while (at < body_end) {
    const std::size_t nl = key_text.find('\n', at);
    lines.push_back(key_text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u);
  EXPECT_LE(lines.back().size(), 70u);

  // The container: no cipher, no KDF, one key; the private section: equal check integers, the seed followed
  // by the public key, the comment, padding 1, 2, 3...
  const auto container = OpensshContainer::read(key_text);
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(container->cipher(), "none");
  EXPECT_EQ(container->kdf(), "none");
  auto section = container->private_section(std::nullopt);
  ASSERT_TRUE(section.has_value());
  WireReader r(section->bytes());
  const auto check1 = r.uint32();
  EXPECT_EQ(check1, r.uint32());
  EXPECT_EQ(r.text(), "ssh-ed25519");
  const auto pk = r.string();
  const auto sk = r.string();
  ASSERT_TRUE(pk && sk);
  ASSERT_EQ(pk->size(), 32u);
  ASSERT_EQ(sk->size(), 64u);
  EXPECT_TRUE(std::equal(pk->begin(), pk->end(), sk->begin() + 32));
  EXPECT_EQ(r.text(), "c");
  const Bytes padding = r.rest();
  EXPECT_EQ(section->size() % 8, 0u);
  for (std::size_t i = 0; i < padding.size(); ++i) EXPECT_EQ(padding[i], i + 1);
  // The public blob of the container is the one of the private section.
  WireReader pub(container->public_blob());
  EXPECT_EQ(pub.text(), "ssh-ed25519");
  const auto pub_pk = pub.string();
  ASSERT_TRUE(pub_pk);
  EXPECT_TRUE(std::equal(pub_pk->begin(), pub_pk->end(), pk->begin(), pk->end()));
}

TEST(GeneratedKey, EveryKeyIsNewAndAnEmptyCommentLeavesNoBlank) {
  std::set<std::string> fingerprints;
  for (int i = 0; i < 4; ++i) {
    auto generated = generate_ssh_key("");
    ASSERT_TRUE(generated.has_value());
    EXPECT_EQ(generated->meta.publicKey.find(' '), generated->meta.publicKey.rfind(' '));
    fingerprints.insert(generated->meta.fingerprint);
  }
  EXPECT_EQ(fingerprints.size(), 4u);
}

}  // namespace
}  // namespace hal::keys
