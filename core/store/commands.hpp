#pragma once
// The bodies of the tree, vault and snippet commands, as plain functions over the stores and the vault, and the
// helpers other command areas share (finding a saved connection, saved secrets, the state snapshot).
//
// Lock order: each body holds one lock at a time, except state_snapshot, which takes the vault lock and then the
// store lock. The vault operations that derive a key never hold the vault lock while deriving (vault.hpp).

#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/model/vault_records.hpp"
#include "core/store/connection_store.hpp"
#include "core/runtime/locked.hpp"
#include "core/store/snippet_store.hpp"
#include "core/vault/vault.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace hal::store {

using SharedStore = hal::Locked<ConnectionStore>;
using SharedSnippets = hal::Locked<SnippetStore>;
using model::StateSnapshot;
using vault::SharedVault;

// The front-end's view: folders, connections, saved-secret ids (without the provider keys), stored keys while
// unlocked, the vault's status and keystore start-up error. Never fails.
[[nodiscard]] StateSnapshot state_snapshot(SharedVault& vault, SharedStore& store);

// A copy of the saved connection of that protocol, else "conn.notFound".
[[nodiscard]] std::expected<Connection, Error> find_connection(SharedStore& store, const Uuid& id,
                                                               model::Protocol protocol);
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

// ---- Snippet commands (inline) ---------------------------------------------------------------------------------
[[nodiscard]] std::vector<model::Snippet> snippet_list(SharedSnippets& snippets);
[[nodiscard]] std::expected<std::vector<model::Snippet>, Error> snippet_save(SharedSnippets& snippets,
                                                                             model::Snippet snippet);
[[nodiscard]] std::expected<std::vector<model::Snippet>, Error> snippet_delete(SharedSnippets& snippets,
                                                                               const Uuid& id);

// ---- Files -----------------------------------------------------------------------------------------------------
// Writes the text to the path in place (no temporary file, no folders made): "file.write" {path}.
[[nodiscard]] std::expected<void, Error> save_text_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace hal::store
