#pragma once
// The bodies of the vault's commands and of the tree's commands (which save and delete connections together with
// their saved secrets), as plain functions over the vault and the connection store, and the helpers other command
// areas share (saved secrets, the state snapshot).
//
// Lock order: each body holds one lock at a time, except state_snapshot, which takes the vault lock and then the
// store lock. The vault operations that derive a key never hold the vault lock while deriving (vault.hpp).

#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/model/vault_records.hpp"
#include "core/store/commands.hpp"
#include "core/vault/vault.hpp"

#include <expected>
#include <optional>

namespace hal::vault {

using model::Connection;
using model::Folder;
using model::StateSnapshot;
using store::SharedStore;

// The front-end's view: folders, connections, saved-secret ids (without the provider keys), stored keys while
// unlocked, the vault's status and keystore start-up error. Never fails.
[[nodiscard]] StateSnapshot state_snapshot(SharedVault& vault, SharedStore& store);

// The secret saved for the connection, if any.
[[nodiscard]] std::optional<SecretString> saved_secret(SharedVault& vault, const Uuid& id);
// After an open with the remember flag: stores the typed secret ("vault.locked", "vault.missing", write
// failures). Nothing is stored when the flag is off, no secret was typed or the typed text is empty.
[[nodiscard]] std::expected<void, Error> remember_secret(SharedVault& vault, const Uuid& id,
                                                         std::optional<SecretString> secret, bool remember);

// ---- Tree commands (inline) ----------------------------------------------------------------------------------
[[nodiscard]] std::expected<StateSnapshot, Error> tree_list(SharedVault& vault, SharedStore& store);
[[nodiscard]] std::expected<StateSnapshot, Error> tree_save_folder(SharedVault& vault, SharedStore& store,
                                                                   Folder folder);
// Saves the connection; then, with forgetSecret, forgets its saved secret, or else stores a non-empty secret.
// A vault failure is the reply although the connection is saved.
[[nodiscard]] std::expected<StateSnapshot, Error> tree_save_connection(SharedVault& vault, SharedStore& store,
                                                                       Connection connection,
                                                                       std::optional<SecretString> secret,
                                                                       bool forget_secret);
// Deletes a connection or a folder with its contents, then forgets the removed connections' secrets while the
// vault is unlocked; also when the file write failed, since the removal stands in memory.
[[nodiscard]] std::expected<StateSnapshot, Error> tree_delete(SharedVault& vault, SharedStore& store, const Uuid& id);

// ---- Vault commands --------------------------------------------------------------------------------------------
// Inline: the secret while the re-authorisation window is open.
[[nodiscard]] std::expected<SecretString, Error> vault_reveal_secret(SharedVault& vault, const Uuid& connection_id);
// Tasks (each derives a key outside the vault lock).
[[nodiscard]] std::expected<StateSnapshot, Error> vault_create(SharedVault& vault, SharedStore& store,
                                                               const SecretString& password, bool remember);
[[nodiscard]] std::expected<StateSnapshot, Error> vault_unlock(SharedVault& vault, SharedStore& store,
                                                               const SecretString& password, bool remember);
[[nodiscard]] std::expected<void, Error> vault_authorize(SharedVault& vault, const SecretString& password);
[[nodiscard]] std::expected<void, Error> vault_change_password(SharedVault& vault, const SecretString& current,
                                                               const SecretString& next);
// Inline.
[[nodiscard]] std::expected<StateSnapshot, Error> vault_lock(SharedVault& vault, SharedStore& store);
[[nodiscard]] std::expected<StateSnapshot, Error> vault_set_secret(SharedVault& vault, SharedStore& store,
                                                                   const Uuid& connection_id, SecretString secret);
[[nodiscard]] std::expected<StateSnapshot, Error> vault_forget_secret(SharedVault& vault, SharedStore& store,
                                                                      const Uuid& connection_id);

}  // namespace hal::vault
