#pragma once
// Private-key text as the key store takes it: decoding (OpenSSH plain or protected, PKCS#8 plain or
// encrypted, PKCS#1 RSA and SEC1 EC keys in PEM with or without the legacy encryption, PuTTY key files of
// versions 2 and 3), the description kept beside a stored key, and new Ed25519 keys in the OpenSSH format.
//
// libssh reads the OpenSSH and PEM forms. Protected OpenSSH keys are decrypted here (the libssh reader
// does not give the comment), PuTTY files are decoded here; both are then handed to libssh as a plain
// OpenSSH key, so every decoded key is a libssh key.

#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/model/vault_records.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct ssh_key_struct;

namespace hal::keys {

// What is known of a key without its passphrase: algorithm ("ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256",
// ...), fingerprint ("SHA256:" and the unpadded base64 of the SHA-256 of the public-key blob), publicKey
// ("<algorithm> <base64 blob>[ <comment>]"), encrypted (the text is protected by a passphrase).
using model::KeyMeta;

// A decoded private key: a libssh key (which wipes its secret material when freed) and its comment.
class PrivateKey {
 public:
  PrivateKey(ssh_key_struct* key, std::string comment) noexcept : key_(key), comment_(std::move(comment)) {}
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  ~PrivateKey();

  // The libssh key (ssh_key), owned by this object.
  [[nodiscard]] ssh_key_struct* get() const noexcept { return key_; }
  // Empty when the key has none (PEM and PKCS#8 keys never have one).
  [[nodiscard]] const std::string& comment() const noexcept { return comment_; }

 private:
  ssh_key_struct* key_;
  std::string comment_;
};

// Decodes key text with an optional passphrase (used only when the text is protected). The error's text
// says what failed; it carries no code.
[[nodiscard]] std::expected<PrivateKey, Error> decode_private_key(std::string_view text,
                                                                  std::optional<std::string_view> passphrase);

// Whether the text counts as protected by a passphrase: it contains "ENCRYPTED", or it is an OpenSSH key
// whose cipher is not "none".
[[nodiscard]] bool key_text_encrypted(std::string_view text);

struct ParsedKey {
  PrivateKey key;
  KeyMeta meta;
};

// Decodes and describes key text. Errors: "key.passphraseRequired" (protected, no passphrase given; no
// source), "key.invalid" (any other decoding failure, a wrong passphrase included; source: the failure),
// "key.exportPublic" (the public key cannot be written; source: the failure).
[[nodiscard]] std::expected<ParsedKey, Error> parse_private_key(std::string_view text,
                                                                std::optional<std::string_view> passphrase);

// A new Ed25519 key in the OpenSSH format without passphrase, and its description.
struct GeneratedKey {
  SecretString text;  // the OpenSSH private-key text
  KeyMeta meta;
};

// Errors: "key.generate", "key.encode" (a comment too long for the format), and those of parse_private_key.
[[nodiscard]] std::expected<GeneratedKey, Error> generate_ssh_key(std::string_view comment);

}  // namespace hal::keys
