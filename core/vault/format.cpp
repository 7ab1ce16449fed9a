/*
 * Turns vault contents into an encrypted file image and back, with two layers of keys. Argon2id
 * stretches the password into a key that encrypts the data key, and the data key encrypts the
 * payload. Writing takes a header from wrap_data_key and passes it with the data key to
 * write_vault_file or seal_vault_file. Reading starts with read_header, gets the data key, for
 * instance from unwrap_data_key, then calls decrypt_file_payload. Both encryptions bind the header
 * bytes, so encode_header_block must reproduce them exactly.
 */
#include "core/vault/format.hpp"
#include "core/runtime/window_thread.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cstring>

namespace hal::vault {
namespace {

// Least significant byte first whatever the host's byte order: 65536 (0x00010000) is stored as 00
// 00 01 00.
void put_u32(std::uint8_t* out, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) noexcept {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

const std::uint8_t* bytes_of(std::string_view s) noexcept { return reinterpret_cast<const std::uint8_t*>(s.data()); }

Error crypto_failed() { return UserError("vault.cryptoFailed"); }

}  // namespace

bool kdf_within_bounds(const KdfParams& kdf) noexcept {
  // 1048576 KiB is 1 GiB. Passing here does not mean that Argon2id accepts the set: m_cost 8 with
  // p_cost 2 is within bounds but gives under 8 KiB per lane, so derive_password_key fails later.
  return kdf.m_cost >= 8 && kdf.m_cost <= 1048576 && kdf.t_cost >= 1 && kdf.t_cost <= 10 && kdf.p_cost >= 1 &&
         kdf.p_cost <= 8;
}

std::expected<KeyBytes, Error> derive_password_key(std::string_view password,
                                                   std::span<const std::uint8_t, kSaltSize> salt,
                                                   const KdfParams& kdf) {
  rt::note_slow_work("derive a key (Argon2id)");
  KeyBytes key;
  const int rc = argon2id_hash_raw(kdf.t_cost, kdf.m_cost, kdf.p_cost, password.data(), password.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    return std::unexpected(
        Error(UserError("vault.cryptoFailed")
                  .with_source(Error::platform(std::string("argon2: ") + argon2_error_message(rc)))));
  }
  return key;
}

// The result is associated data as well as file content, so changing an offset or the byte order
// would make existing wraps fail to decrypt. The wrapped key is left out because it is the output
// of the encryption that this block is bound into.
std::array<std::uint8_t, kHeaderBlockSize> encode_header_block(const VaultHeader& header) noexcept {
  std::array<std::uint8_t, kHeaderBlockSize> out{};
  std::memcpy(out.data(), header.salt.data(), kSaltSize);
  put_u32(out.data() + 16, header.kdf.m_cost);
  put_u32(out.data() + 20, header.kdf.t_cost);
  put_u32(out.data() + 24, header.kdf.p_cost);
  std::memcpy(out.data() + 28, header.wrap_nonce.data(), kNonceSize);
  return out;
}

std::expected<VaultHeader, Error> wrap_data_key(std::string_view password, const KeyBytes& data_key,
                                                const KdfParams& kdf) {
  VaultHeader header;
  header.kdf = kdf;
  // Salt, costs and nonce must all be set before encode_header_block runs, since the wrap is bound
  // to that block.
  random_bytes(header.salt);
  random_bytes(header.wrap_nonce);
  auto password_key = derive_password_key(password, header.salt, kdf);
  if (!password_key) return std::unexpected(std::move(password_key.error()));
  const auto ad = encode_header_block(header);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(header.wrapped_key.data(), &written, data_key.data(), data_key.size(),
                                                 ad.data(), ad.size(), nullptr, header.wrap_nonce.data(),
                                                 password_key->data()) != 0 ||
      written != kWrappedKeySize) {
    return std::unexpected(crypto_failed());
  }
  return header;
}

// The tag check is the password check. A wrong password and a damaged salt, nonce or wrapped key
// fail it alike and are all reported as "vault.wrongPassword".
std::expected<KeyBytes, Error> unwrap_data_key(const VaultHeader& header, std::string_view password) {
  auto password_key = derive_password_key(password, header.salt, header.kdf);
  if (!password_key) return std::unexpected(std::move(password_key.error()));
  const auto ad = encode_header_block(header);
  std::array<std::uint8_t, kWrappedKeySize> plain{};
  unsigned long long plain_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.data(), &plain_len, nullptr, header.wrapped_key.data(), header.wrapped_key.size(), ad.data(), ad.size(),
      header.wrap_nonce.data(), password_key->data());
  KeyBytes key;
  const bool ok = rc == 0 && KeyBytes::from(std::span(plain.data(), static_cast<std::size_t>(plain_len)), key);
  wipe(plain);
  if (rc != 0) return std::unexpected(Error(UserError("vault.wrongPassword")));
  if (!ok) return std::unexpected(Error(UserError("vault.badFile")));
  return key;
}

std::expected<void, Error> seal_vault_file(const Magic& magic, const VaultHeader& header, const KeyBytes& data_key,
                                           std::string& buffer) {
  ensure_sodium();
  // Without 16 spare bytes the resize below would reallocate and leave an unwiped copy of the
  // plaintext in freed memory.
  if (buffer.size() < kPayloadOffset || buffer.capacity() - buffer.size() < kTagSize) {
    internal_fault("a vault buffer without its header or tag room");
  }
  // Taken before the resize: with 20 bytes of plaintext the buffer has 152 bytes, plain_size is 20
  // and the sealed file is 168.
  const std::size_t plain_size = buffer.size() - kPayloadOffset;
  buffer.resize(buffer.size() + kTagSize);  // within the capacity: the plaintext is not copied
  auto* p = reinterpret_cast<std::uint8_t*>(buffer.data());
  // Bytes 0 to 107 must be final before the encryption, which reads them as associated data.
  std::memcpy(p, magic.data(), magic.size());
  const auto block = encode_header_block(header);
  std::memcpy(p + kHeaderBlockOffset, block.data(), block.size());
  std::memcpy(p + kHeaderBlockOffset + kHeaderBlockSize, header.wrapped_key.data(), kWrappedKeySize);
  std::uint8_t* nonce = p + kPayloadAdSize;
  random_bytes(std::span(nonce, kNonceSize));
  const KeyBytes key = data_key;  // the copy used for this encryption, zeroed on return
  unsigned long long written = 0;
  // libsodium encrypts in place when the message and the ciphertext start at the same byte.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(p + kPayloadOffset, &written, p + kPayloadOffset, plain_size, p,
                                                 kPayloadAdSize, nullptr, nonce, key.data()) != 0 ||
      written != plain_size + kTagSize) {
    wipe(buffer);
    return std::unexpected(crypto_failed());
  }
  return {};
}

std::expected<std::string, Error> write_vault_file(const Magic& magic, const VaultHeader& header,
                                                   const KeyBytes& data_key, std::string_view plaintext) {
  std::string out;
  // The exact final size, so the append does not reallocate and seal_vault_file finds its tag
  // room.
  out.reserve(kPayloadOffset + plaintext.size() + kTagSize);
  out.assign(kPayloadOffset, '\0');
  out.append(plaintext);
  if (auto sealed = seal_vault_file(magic, header, data_key, out); !sealed)
    return std::unexpected(std::move(sealed.error()));
  return out;
}

std::expected<std::string, Error> decrypt_payload(std::span<const std::uint8_t> associated_data,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> ciphertext, const KeyBytes& data_key) {
  ensure_sodium();
  // The second test also keeps the subtraction below from wrapping around; a ciphertext of exactly
  // 16 bytes stands for an empty plaintext.
  if (nonce.size() != kNonceSize || ciphertext.size() < kTagSize) {
    return std::unexpected(Error(UserError("vault.decryptFailed")));
  }
  std::string plain(ciphertext.size() - kTagSize, '\0');
  const KeyBytes key = data_key;
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(plain.data()), &plain_len, nullptr,
                                                 ciphertext.data(), ciphertext.size(), associated_data.data(),
                                                 associated_data.size(), nonce.data(), key.data()) != 0) {
    wipe(plain);
    return std::unexpected(Error(UserError("vault.decryptFailed")));
  }
  plain.resize(static_cast<std::size_t>(plain_len));
  return plain;
}

std::expected<VaultHeader, Error> read_header(std::string_view file, const Magic& magic) {
  // The size test comes first so that memcmp and the reads below stay inside the file. A file of
  // 133 bytes passes here and is refused by decrypt_payload, its payload being shorter than a tag.
  if (file.size() <= kPayloadOffset || std::memcmp(file.data(), magic.data(), magic.size()) != 0) {
    return std::unexpected(Error(UserError("vault.badFile")));
  }
  const std::uint8_t* p = bytes_of(file) + kHeaderBlockOffset;
  VaultHeader header;
  std::memcpy(header.salt.data(), p, kSaltSize);
  header.kdf = {get_u32(p + 16), get_u32(p + 20), get_u32(p + 24)};
  // Checked before the costs reach Argon2id, so a file cannot demand more than 1 GiB, 10 passes or
  // 8 lanes.
  if (!kdf_within_bounds(header.kdf)) return std::unexpected(Error(UserError("vault.badKdf")));
  std::memcpy(header.wrap_nonce.data(), p + 28, kNonceSize);
  std::memcpy(header.wrapped_key.data(), p + kHeaderBlockSize, kWrappedKeySize);
  return header;
}

// Needs a file that read_header accepted: with fewer than 132 bytes the spans would reach past its
// end and the size subtraction would wrap around.
std::expected<std::string, Error> decrypt_file_payload(std::string_view file, const KeyBytes& data_key) {
  const std::uint8_t* p = bytes_of(file);
  return decrypt_payload(std::span(p, kPayloadAdSize), std::span(p + kPayloadAdSize, kNonceSize),
                         std::span(p + kPayloadOffset, file.size() - kPayloadOffset), data_key);
}

}  // namespace hal::vault
