#pragma once
// The key store of the unlocked vault, and the bodies of the key commands.
//
// The operations on `vault::UnlockedVault` change its key map by the rules of key_store.hpp and rewrite
// "vault.bin" after each change; a failed rewrite is returned and the change stays in memory. The command
// bodies take one lock at a time (the store lock, then the vault lock, never both) and build their
// `StateSnapshot` reply after releasing them.

#include "core/keys/key_store.hpp"
#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/model/uuid.hpp"
#include "core/model/vault_records.hpp"
#include "core/store/commands.hpp"
#include "core/vault/vault.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace hal::keys {

// ---- The key store of the unlocked vault --------------------------------------------------------------------
// Errors: "vault.keyNameRequired", "vault.keyDuplicate" {name}, the rewrite's.
[[nodiscard]] std::expected<Uuid, Error> add_key(vault::UnlockedVault& vault, std::string_view name, SecretString pem,
                                                 std::optional<SecretString> passphrase, model::KeyMeta meta);
// Errors: those of parse_private_key, then those of add_key.
[[nodiscard]] std::expected<Uuid, Error> import_key(vault::UnlockedVault& vault, std::string_view name,
                                                    std::string_view key_text,
                                                    std::optional<std::string_view> passphrase);
// Errors: those of generate_ssh_key, then those of add_key.
[[nodiscard]] std::expected<Uuid, Error> generate_key(vault::UnlockedVault& vault, std::string_view name,
                                                      std::string_view comment);
// Errors: "vault.keyNameRequired", "vault.keyNotFound", the rewrite's.
[[nodiscard]] std::expected<void, Error> rename_key(vault::UnlockedVault& vault, const Uuid& id, std::string_view name);
// Rewrites "vault.bin" only when a key was removed.
[[nodiscard]] std::expected<void, Error> delete_key(vault::UnlockedVault& vault, const Uuid& id);
[[nodiscard]] std::vector<model::KeyView> key_list(const vault::UnlockedVault& vault);
// A copy of the stored key, only inside the re-authorization window ("vault.reauthRequired", tested first,
// also for a locked or missing vault), else "vault.keyNotFound". The window is neither closed nor extended.
[[nodiscard]] std::expected<model::StoredKey, Error> export_key(vault::Vault& vault, const Uuid& id);

// ---- Command bodies -----------------------------------------------------------------------------------------
using store::SharedStore;
using vault::SharedVault;

// The key text (key_import_text) is read and decoded (a protected key's derivation) without the vault lock; the
// vault is checked to be unlocked before the decoding and again when the key is stored.
[[nodiscard]] std::expected<model::StateSnapshot, Error> vault_key_import(
    SharedVault& vault, SharedStore& store, std::string_view name, const std::optional<SecretString>& pem,
    const std::optional<std::filesystem::path>& path, const std::optional<SecretString>& passphrase);
[[nodiscard]] std::expected<model::StateSnapshot, Error> vault_key_generate(SharedVault& vault, SharedStore& store,
                                                                            std::string_view name,
                                                                            std::string_view comment);
[[nodiscard]] std::expected<model::StateSnapshot, Error> vault_key_rename(SharedVault& vault, SharedStore& store,
                                                                          const Uuid& id, std::string_view name);
// Refused with "key.inUse" {names} while connections use the key, whatever the vault's state.
[[nodiscard]] std::expected<model::StateSnapshot, Error> vault_key_delete(SharedVault& vault, SharedStore& store,
                                                                          const Uuid& id);
// Writes the stored key text to the path (mode 0600; no half-written file on failure); the passphrase is not
// written anywhere.
[[nodiscard]] std::expected<void, Error> vault_key_export(SharedVault& vault, const Uuid& id,
                                                          const std::filesystem::path& path);

}  // namespace hal::keys
