#pragma once
// The SSH key store: the stored keys of the unlocked vault (id -> StoredKey, ascending id order) and the rules
// for adding, importing, generating, renaming, deleting and listing them, and the connections that use a key.
//
// The functions over a `model::KeyMap` change the map only; the caller rewrites "vault.bin" after a change.

#include "core/keys/private_key.hpp"
#include "core/model/connection.hpp"
#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/model/uuid.hpp"
#include "core/model/vault_records.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hal::keys {

// Adds a key under a new random id: the name trimmed of Unicode white space ("vault.keyNameRequired" when
// nothing is left), refused when a stored key has the same fingerprint ("vault.keyDuplicate" {name: the
// stored key's name}). Nothing changes on failure.
[[nodiscard]] std::expected<Uuid, Error> insert_key(model::KeyMap& keys, std::string_view name, SecretString pem,
                                                    std::optional<SecretString> passphrase, model::KeyMeta meta);

// Key text ready to be stored: trimmed of white space with one line feed appended, the passphrase (an empty one
// counts as none) and the decoded key's description. Decoding a protected key derives its key (Argon2 for PPK,
// bcrypt_pbkdf for OpenSSH keys), which a file can make take seconds: nothing is locked here.
struct ImportedKey {
  SecretString text;
  std::optional<SecretString> passphrase;
  model::KeyMeta meta;
};
// Errors: those of parse_private_key.
[[nodiscard]] std::expected<ImportedKey, Error> decode_imported_key(std::string_view key_text,
                                                                    std::optional<std::string_view> passphrase);

// Imports key text: stored trimmed of white space with one line feed appended; an empty passphrase counts as
// none, another is stored unchanged (also for a key that needs none). Errors: those of parse_private_key,
// then those of insert_key.
[[nodiscard]] std::expected<Uuid, Error> insert_imported_key(model::KeyMap& keys, std::string_view name,
                                                             std::string_view key_text,
                                                             std::optional<std::string_view> passphrase);

// Generates a new Ed25519 key with the comment (unchanged) and stores it without passphrase. Errors: those of
// generate_ssh_key, then those of insert_key.
[[nodiscard]] std::expected<Uuid, Error> insert_generated_key(model::KeyMap& keys, std::string_view name,
                                                              std::string_view comment);

// Renames: "vault.keyNameRequired" (tested first), "vault.keyNotFound".
[[nodiscard]] std::expected<void, Error> rename_stored_key(model::KeyMap& keys, const Uuid& id, std::string_view name);

// Removes the key; false when there was none.
bool erase_key(model::KeyMap& keys, const Uuid& id);

// The names of the connections whose SSH authentication is the stored key `id`, in list order.
[[nodiscard]] std::vector<std::string> key_users(std::span<const model::Connection> connections, const Uuid& id);

// The key text of an import: `pem` as given when it is present and not blank; else the whole file at `path`
// as UTF-8 text ("file.read" {path}, also for text that is not UTF-8); with neither, "key.sourceRequired".
[[nodiscard]] std::expected<SecretString, Error> key_import_text(const std::optional<std::string_view>& pem,
                                                                 const std::optional<std::filesystem::path>& path);

// The "key.inUse" refusal of a delete: {names: the names joined by ", "}.
[[nodiscard]] Error key_in_use_error(std::span<const std::string> names);

}  // namespace hal::keys
