#pragma once
// The bytes of "vault.bin" (and of vault backups, which use the same layout with their own magic) and the
// cryptography around them. All numbers are little-endian:
//
//   offset  size  field
//        0     8  magic ("ZAVAVEV2" for the vault, "ZOLTBAK1" for backups)
//        8    16  Argon2id salt
//       24     4  m_cost (KiB)          accepted 8 .. 1048576
//       28     4  t_cost (passes)       accepted 1 .. 10
//       32     4  p_cost (lanes)        accepted 1 .. 8
//       36    24  wrap nonce            XChaCha20-Poly1305 nonce of the key wrap
//       60    48  wrapped data key      32 bytes of ciphertext, then the 16-byte tag
//      108    24  payload nonce         new on every write
//      132  rest  payload               ciphertext of the JSON payload, then the 16-byte tag
//
// The header block (bytes 8..59) is the associated data of the key wrap; bytes 0..107 are the associated
// data of the payload. The password key is Argon2id (version 0x13) of the password's UTF-8 bytes and the salt,
// 32 bytes, no secret, no associated data. Every operation is stateless.

#include "core/model/error.hpp"
#include "core/vault/secure.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace hal::vault {

using Magic = std::array<char, 8>;
inline constexpr Magic kVaultMagic{'Z', 'A', 'V', 'A', 'V', 'E', 'V', '2'};
inline constexpr Magic kBackupMagic{'Z', 'O', 'L', 'T', 'B', 'A', 'K', '1'};

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kWrappedKeySize = kKeySize + kTagSize;  // 48
inline constexpr std::size_t kHeaderBlockSize = kSaltSize + 12 + kNonceSize;  // 52
inline constexpr std::size_t kHeaderBlockOffset = 8;
inline constexpr std::size_t kPayloadAdSize = 8 + kHeaderBlockSize + kWrappedKeySize;  // 108
inline constexpr std::size_t kPayloadOffset = kPayloadAdSize + kNonceSize;  // 132

// The Argon2id cost of one file.
struct KdfParams {
  std::uint32_t m_cost = 65536;  // KiB
  std::uint32_t t_cost = 3;      // passes
  std::uint32_t p_cost = 1;      // lanes
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};
// The cost of every new wrap.
inline constexpr KdfParams kDefaultKdf{65536, 3, 1};

[[nodiscard]] bool kdf_within_bounds(const KdfParams& kdf) noexcept;

// What follows the magic up to the payload nonce.
struct VaultHeader {
  std::array<std::uint8_t, kSaltSize> salt{};
  KdfParams kdf;
  std::array<std::uint8_t, kNonceSize> wrap_nonce{};
  std::array<std::uint8_t, kWrappedKeySize> wrapped_key{};
  friend bool operator==(const VaultHeader&, const VaultHeader&) = default;
};

// Argon2id of the password. "vault.cryptoFailed" with the cause "argon2: <its error text>" when Argon2id
// rejects the parameters (for instance fewer than 8 KiB per lane).
[[nodiscard]] std::expected<KeyBytes, Error> derive_password_key(std::string_view password,
                                                                 std::span<const std::uint8_t, kSaltSize> salt,
                                                                 const KdfParams& kdf);

// Salt, the three costs as 4-byte little-endian numbers, the wrap nonce.
[[nodiscard]] std::array<std::uint8_t, kHeaderBlockSize> encode_header_block(const VaultHeader& header) noexcept;

// A new header: a fresh salt and wrap nonce, and the data key encrypted under the password key.
[[nodiscard]] std::expected<VaultHeader, Error> wrap_data_key(std::string_view password, const KeyBytes& data_key,
                                                              const KdfParams& kdf);

// The data key of the header: "vault.wrongPassword" when the wrap does not decrypt, "vault.cryptoFailed" when
// the derivation fails.
[[nodiscard]] std::expected<KeyBytes, Error> unwrap_data_key(const VaultHeader& header, std::string_view password);

// The whole file content: magic, header, a fresh payload nonce and the encrypted plaintext.
[[nodiscard]] std::expected<std::string, Error> write_vault_file(const Magic& magic, const VaultHeader& header,
                                                                 const KeyBytes& data_key, std::string_view plaintext);
// The same in place, without a copy of the contents: `buffer` holds kPayloadOffset bytes of any value, then
// the plaintext, and has room for kTagSize more bytes; it becomes the file content. On a failure it is wiped.
[[nodiscard]] std::expected<void, Error> seal_vault_file(const Magic& magic, const VaultHeader& header,
                                                         const KeyBytes& data_key, std::string& buffer);

// The plaintext of the payload, or "vault.decryptFailed". The caller wipes it.
[[nodiscard]] std::expected<std::string, Error> decrypt_payload(std::span<const std::uint8_t> associated_data,
                                                                std::span<const std::uint8_t> nonce,
                                                                std::span<const std::uint8_t> ciphertext,
                                                                const KeyBytes& data_key);

// The first reading steps of a file, before any key derivation: "vault.badFile" when the file is 132 bytes or
// shorter or its magic differs, "vault.badKdf" when a cost lies outside its bounds; else the header.
[[nodiscard]] std::expected<VaultHeader, Error> read_header(std::string_view file, const Magic& magic);

// Decrypts the payload of a file whose header read_header accepted, with the data key. The caller wipes it.
[[nodiscard]] std::expected<std::string, Error> decrypt_file_payload(std::string_view file, const KeyBytes& data_key);

}  // namespace hal::vault
