#pragma once
// PuTTY key files (".ppk", format versions 2 and 3): the header lines, the private blob's decryption
// (version 2: SHA-1 key derivation; version 3: Argon2; both AES-256-CBC with a zero or derived IV) and
// the MAC check (HMAC-SHA-1 or HMAC-SHA-256), and the key's fields rewritten in the order of the OpenSSH
// private-key format.

#include "core/keys/wire.hpp"
#include "core/model/error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace hal::keys {

inline constexpr std::string_view kPpkPrefix = "PuTTY-User-Key-File-";

struct PpkKey {
  std::string algorithm;
  std::string comment;
  SecretBytes public_blob;
  // The key's fields as an OpenSSH private section carries them after the algorithm name.
  SecretBytes openssh_fields;
};

// Decodes a PuTTY key file. The passphrase is used only when the file says it is encrypted; an encrypted
// file without one, a wrong passphrase (the MAC does not match), an unknown version, cipher, key
// derivation or algorithm, or a damaged file fails with a message that says which.
[[nodiscard]] std::expected<PpkKey, Error> decode_ppk(std::string_view text,
                                                      std::optional<std::string_view> passphrase);

}  // namespace hal::keys
