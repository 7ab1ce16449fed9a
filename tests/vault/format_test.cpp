// The vault file layout and its cryptography, checked against libsodium and libargon2 used directly from the
// documented offsets, and against a fixture made by an independent writer (tests/data/vault/make_fixture.py).
#include "core/vault/format.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include "tests/support/error_code.hpp"
#include "tests/vault/cheap_kdf.hpp"

namespace {
using hal::testing::code_of;

using namespace hal::vault;

// Cheap costs keep the many derivations of these tests fast; every value is inside the accepted bounds.
using halcyra_test::kCheap;

// The pointer borrows the string's storage, so it is good only while that string lives and is not
// resized.
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Reads from the highest byte down, so the bytes 00 01 00 00 give 256. The cast to an unsigned
// byte keeps values from 0x80 up from spreading their sign into the higher bits. The caller must
// leave four bytes at the offset.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

void set_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A file that cannot be opened gives an empty string and no error, so callers check the size
// before using it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens a file with the typed password the way the readers do: header, unwrap, payload.
std::expected<std::string, hal::Error> open_with_password(const std::string& file, std::string_view password) {
  // Each stage passes its error on unchanged, so the code a test sees tells which stage refused
  // the file.
  auto header = read_header(file, kVaultMagic);
  if (!header) return std::unexpected(std::move(header.error()));
  auto key = unwrap_data_key(*header, password);
  if (!key) return std::unexpected(std::move(key.error()));
  return decrypt_file_payload(file, *key);
}

// The data key is kept beside the file so that a test can decrypt the payload without going
// through the password.
struct Written {
  KeyBytes key;
  std::string file;
};

Written write_sample(std::string_view password, std::string_view plaintext, KdfParams kdf = kCheap) {
  Written w{KeyBytes::random(), {}};
  auto header = wrap_data_key(password, w.key, kdf);
  EXPECT_TRUE(header.has_value());
  auto file = write_vault_file(kVaultMagic, *header, w.key, plaintext);
  EXPECT_TRUE(file.has_value());
  w.file = std::move(*file);
  return w;
}

TEST(VaultFormat, FileWrittenByTheProgramDecryptsWithTheLibrariesFromTheLayout) {
  const std::string password = "pässwörd-long";
  const std::string plaintext = R"({"secrets":{},"keys":{}})";
  // The three costs differ from one another, so two fields written in each other's place would
  // show up at offsets 24, 28 and 32.
  Written w = write_sample(password, plaintext, KdfParams{256, 2, 4});
  const std::string& f = w.file;

  // The payload carries a 16-byte authentication tag after the ciphertext: 132 + 24 + 16 = 172 for
  // this plaintext.
  ASSERT_EQ(f.size(), 132 + plaintext.size() + 16);
  EXPECT_EQ(f.size(), 172u);  // the smallest vault
  EXPECT_EQ(f.substr(0, 8), "ZAVAVEV2");
  EXPECT_EQ(le32(f, 24), 256u);
  EXPECT_EQ(le32(f, 28), 2u);
  EXPECT_EQ(le32(f, 32), 4u);

  // Argon2id version 0x13 of the password with the salt at 8..23.
  std::uint8_t pkey[32];
  // The library takes passes before memory, the reverse of KdfParams, so {256, 2, 4} is passed as
  // 2, 256, 4. The password length is in bytes, and its two accented letters take two bytes each
  // in UTF-8.
  ASSERT_EQ(argon2_hash(2, 256, 4, password.data(), password.size(), u8(f) + 8, 16, pkey, 32, nullptr, 0, Argon2_id,
                        ARGON2_VERSION_13),
            ARGON2_OK);
  // The wrapped key at 60..107, its nonce at 36..59, the header block 8..59 as associated data.
  std::uint8_t data_key[32];
  unsigned long long n = 0;
  // The 48 bytes are the 32-byte key and its 16-byte tag. The 52 bytes of associated data are the
  // salt (16), the costs (12) and the nonce (24), so a change to any of them makes this call fail.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(data_key, &n, nullptr, u8(f) + 60, 48, u8(f) + 8, 52, u8(f) + 36,
                                                       pkey),
            0);
  ASSERT_EQ(n, 32u);
  EXPECT_EQ(std::memcmp(data_key, w.key.data(), 32), 0);
  // The payload at 132.., its nonce at 108..131, bytes 0..107 as associated data.
  std::string plain(f.size() - 132 - 16, '\0');
  // The 108 bytes of associated data are the magic (8), the header block (52) and the wrapped key
  // (48), which ties the payload to everything stored before its nonce.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(plain.data()), &n, nullptr,
                                                       u8(f) + 132, f.size() - 132, u8(f), 108, u8(f) + 108, data_key),
            0);
  EXPECT_EQ(plain, plaintext);
}

TEST(VaultFormat, OpensAFileMadeByAnIndependentWriter) {
  const std::string file = read_file(std::string(HALCYRA_TEST_DATA) + "/vault/fixture.bin");
  ASSERT_GT(file.size(), 132u);
  auto header = read_header(file, kVaultMagic);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->kdf, (KdfParams{64, 2, 2}));
  auto key = unwrap_data_key(*header, "correct horse 8");
  ASSERT_TRUE(key.has_value()) << key.error().display();
  // The fixture's data key is the byte run 32 to 63, so a shifted or reordered key would be
  // noticed.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(key->data()[i], 32 + i);
  auto plain = decrypt_file_payload(file, *key);
  ASSERT_TRUE(plain.has_value());
  // The length counts bytes, not characters: the accented letter takes two, which brings the
  // expected prefix to exactly 60.
  EXPECT_EQ(plain->substr(0, 60), "{\"secrets\":{\"00000000-0000-4000-8000-000000000001\":\"s3cr\u00e9t\"");
  EXPECT_EQ(code_of(unwrap_data_key(*header, "correct horse 9").error()), "vault.wrongPassword");
}

// read_header is given no password, so these refusals cannot depend on a derived key.
TEST(VaultFormat, HeaderChecksComeBeforeAnyDerivation) {
  Written w = write_sample("password", "{}");
  struct Case {
    const char* what;
    std::string file;
    const char* code;
  };
  std::string foreign = w.file;
  foreign[7] = '3';
  const Case cases[] = {
      {"132 bytes", w.file.substr(0, 132), "vault.badFile"},
      {"empty", "", "vault.badFile"},
      {"other magic", foreign, "vault.badFile"},
  };
  for (const auto& c : cases) {
    auto h = read_header(c.file, kVaultMagic);
    ASSERT_FALSE(h.has_value()) << c.what;
    EXPECT_EQ(code_of(h.error()), c.code) << c.what;
  }
  // The same intact bytes are refused when the other magic is asked for, so a vault file is not
  // taken for a backup.
  EXPECT_EQ(code_of(read_header(w.file, kBackupMagic).error()), "vault.badFile");
  // One byte past the 132 fixed ones is enough for the header to be read, although such a payload
  // is too short to hold its tag; that is left to the decryption.
  EXPECT_TRUE(read_header(w.file.substr(0, 133), kVaultMagic).has_value());
}

TEST(VaultFormat, CostBounds) {
  Written w = write_sample("password", "{}");
  struct Case {
    std::size_t offset;
    std::uint32_t value;
    bool accepted;
  };
  // Each bound is tried on both sides: the last accepted value and its neighbour outside. Only the
  // header is read, so the row with 1048576 KiB of memory costs the test nothing.
  const Case cases[] = {{24, 8, true}, {24, 1048576, true}, {24, 7, false}, {24, 1048577, false},
                        {28, 1, true}, {28, 10, true},      {28, 0, false}, {28, 11, false},
                        {32, 1, true}, {32, 8, true},       {32, 0, false}, {32, 9, false}};
  for (const auto& c : cases) {
    std::string f = w.file;
    set_le32(f, c.offset, c.value);
    auto h = read_header(f, kVaultMagic);
    EXPECT_EQ(h.has_value(), c.accepted) << c.offset << "=" << c.value;
    if (!c.accepted) {
      EXPECT_EQ(code_of(h.error()), "vault.badKdf") << c.offset << "=" << c.value;
    }
  }
}

// Argon2 needs at least 8 KiB for each lane, so 8 KiB with 2 lanes falls short of the 16 required.
// Each value is inside its own bounds, which is why read_header accepts the pair and the error
// appears only when the key is derived.
TEST(VaultFormat, TooLittleMemoryPerLaneFailsInTheDerivation) {
  Written w = write_sample("password", "{}");
  std::string f = w.file;
  set_le32(f, 24, 8);
  set_le32(f, 32, 2);
  auto h = read_header(f, kVaultMagic);
  ASSERT_TRUE(h.has_value());
  auto key = unwrap_data_key(*h, "password");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(code_of(key.error()), "vault.cryptoFailed");
  ASSERT_NE(key.error().cause(), nullptr);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(key.error().cause()->display().rfind("argon2: ", 0), 0u) << key.error().cause()->display();

  // Wrapping derives a key as well, so the same pair of costs is refused when a header is made.
  auto wrapped = wrap_data_key("password", KeyBytes::random(), KdfParams{8, 1, 2});
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(code_of(wrapped.error()), "vault.cryptoFailed");
}

// Every bit from byte 8 on, with the typed password and with the data key held.
TEST(VaultFormat, FlippedBits) {
  Written w = write_sample("password", R"({"secrets":{}})");
  // Starts after the magic, since a change there would already be refused by read_header.
  for (std::size_t byte = 8; byte < w.file.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string f = w.file;
      f[byte] = static_cast<char>(f[byte] ^ (1 << bit));
      auto h = read_header(f, kVaultMagic);
      if (!h) {
        // Only the costs, at 24 to 35, have bounds to break. A flip in the salt, a nonce or
        // encrypted bytes must get past the header and be caught by the decryption.
        ASSERT_GE(byte, 24u);
        ASSERT_LT(byte, 36u);
        continue;  // a cost pushed out of its bounds
      }
      // For example, bit 4 of byte 25 turns a memory cost of 64 into 4160, and bit 3 of byte 28
      // turns one pass into 9.
      if (h->kdf.m_cost > 4096 || h->kdf.t_cost > 4) continue;  // within bounds but slow; covered by the rest
      // Bytes 8 to 107 all take part in unwrapping the data key, so a flip there looks the same as
      // a wrong password. From 108 on the key still unwraps and the payload is what fails.
      const char* with_password = byte < 108 ? "vault.wrongPassword" : "vault.decryptFailed";
      auto opened = open_with_password(f, "password");
      ASSERT_FALSE(opened.has_value()) << byte << ":" << bit;
      if (h->kdf.m_cost < 8 * h->kdf.p_cost) {
        EXPECT_EQ(code_of(opened.error()), "vault.cryptoFailed");
      } else {
        EXPECT_EQ(code_of(opened.error()), with_password) << byte << ":" << bit;
      }
      // With the key already held nothing is unwrapped, yet flips before byte 108 must still fail,
      // because those bytes are associated data of the payload.
      auto with_key = decrypt_file_payload(f, w.key);
      ASSERT_FALSE(with_key.has_value()) << byte << ":" << bit;
      EXPECT_EQ(code_of(with_key.error()), "vault.decryptFailed");
    }
  }
  // The magic is associated data too.
  std::string f = w.file;
  auto h = read_header(f, kVaultMagic);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(decrypt_file_payload(f, w.key).has_value());
}

TEST(VaultFormat, RewritesShareTheHeaderAndDifferFromThePayloadNonceOn) {
  const KeyBytes key = KeyBytes::random();
  auto header = wrap_data_key("password", key, kCheap);
  ASSERT_TRUE(header.has_value());
  // Both writes reuse one header and so need no new derivation; only the payload nonce is drawn
  // again, which makes equal content encrypt to different bytes.
  auto a = write_vault_file(kVaultMagic, *header, key, "same content");
  auto b = write_vault_file(kVaultMagic, *header, key, "same content");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->substr(0, 108), b->substr(0, 108));
  EXPECT_NE(a->substr(108, 24), b->substr(108, 24));
  EXPECT_NE(a->substr(132), b->substr(132));
  EXPECT_EQ(*open_with_password(*a, "password"), "same content");
  EXPECT_EQ(*open_with_password(*b, "password"), "same content");

  // Two wraps of the same key under the same password differ in salt and nonce.
  auto again = wrap_data_key("password", key, kCheap);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->salt, header->salt);
  EXPECT_NE(again->wrap_nonce, header->wrap_nonce);
  // Each header carries the salt and nonce it was wrapped with, so the new one leads back to the
  // same data key.
  EXPECT_EQ(*unwrap_data_key(*again, "password"), key);
}

TEST(VaultFormat, HeaderBlockIsInFileOrder) {
  VaultHeader h;
  for (std::size_t i = 0; i < 16; ++i) h.salt[i] = static_cast<std::uint8_t>(i);
  // Four different bytes in the memory cost reveal the byte order: little-endian puts 0x04 first
  // and 0x01 last.
  h.kdf = {0x01020304, 5, 6};
  for (std::size_t i = 0; i < 24; ++i) h.wrap_nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto block = encode_header_block(h);
  // Positions in the block are 8 less than in the file, which has the magic in front: the memory
  // cost at 16 here is at 24 there, and the nonce at 28 is at 36.
  EXPECT_EQ(block[15], 15);
  EXPECT_EQ(block[16], 0x04);
  EXPECT_EQ(block[19], 0x01);
  EXPECT_EQ(block[20], 5);
  EXPECT_EQ(block[24], 6);
  EXPECT_EQ(block[28], 0xA0);
  EXPECT_EQ(block[51], 0xA0 + 23);
}

}  // namespace
