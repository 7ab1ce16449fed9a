/*
 * Changes, lists and exports the keys of an unlocked vault, in two layers. The lower functions
 * expect the caller to hold the vault lock; they leave the rules to the key map functions and pass
 * the result through `saved`. The upper ones take the shared vault, do what they can before
 * locking it, and run a lower function through on_unlocked, which also builds the reply. Export
 * differs: it copies the key out under the lock and replies with no snapshot.
 */
#include "core/keys/key_commands.hpp"

#include "core/vault/commands.hpp"

#include "core/runtime/private_file.hpp"

namespace hal::keys {
namespace {

// Saves after a change; the change stays in memory when the save fails.
template <class T>
std::expected<T, Error> saved(vault::UnlockedVault& vault, std::expected<T, Error> changed) {
  // `changed` was computed before this call, so the map already holds the change. A refused change
  // returns here without rewriting the file.
  if (!changed) return changed;
  if (auto ok = vault.save(); !ok) return std::unexpected(std::move(ok.error()));
  return changed;
}

// Runs `op` on the unlocked vault under the vault lock ("vault.locked", "vault.missing"), then replies the
// snapshot with the lock released.
template <class Op>
std::expected<model::StateSnapshot, Error> on_unlocked(SharedVault& vault, SharedStore& store, Op op) {
  {
    auto guard = vault.lock();
    auto unlocked = guard->unlocked();
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    // Only failure matters here: the new id that some operations return is dropped, as the reply
    // is the whole snapshot.
    auto done = op(**unlocked);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return vault::state_snapshot(vault, store);
}

}  // namespace

std::expected<Uuid, Error> add_key(vault::UnlockedVault& vault, std::string_view name, SecretString pem,
                                   std::optional<SecretString> passphrase, model::KeyMeta meta) {
  return saved(vault, insert_key(vault.keys(), name, std::move(pem), std::move(passphrase), std::move(meta)));
}

std::expected<Uuid, Error> import_key(vault::UnlockedVault& vault, std::string_view name, std::string_view key_text,
                                      std::optional<std::string_view> passphrase) {
  return saved(vault, insert_imported_key(vault.keys(), name, key_text, passphrase));
}

std::expected<Uuid, Error> generate_key(vault::UnlockedVault& vault, std::string_view name, std::string_view comment) {
  return saved(vault, insert_generated_key(vault.keys(), name, comment));
}

std::expected<void, Error> rename_key(vault::UnlockedVault& vault, const Uuid& id, std::string_view name) {
  return saved(vault, rename_stored_key(vault.keys(), id, name));
}

// An unknown id counts as success and writes nothing, unlike in rename_key, where it is an error.
std::expected<void, Error> delete_key(vault::UnlockedVault& vault, const Uuid& id) {
  if (!erase_key(vault.keys(), id)) return {};
  return vault.save();
}

std::vector<model::KeyView> key_list(const vault::UnlockedVault& vault) { return model::list_keys(vault.keys()); }

std::expected<model::StoredKey, Error> export_key(vault::Vault& vault, const Uuid& id) {
  if (!vault.reauthorized()) return std::unexpected(UserError("vault.reauthRequired"));
  auto unlocked = vault.unlocked();
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  // Points to the vault's own entry, so the caller gets a copy that it can keep after giving up
  // the lock.
  const model::StoredKey* key = (*unlocked)->key(id);
  if (key == nullptr) return std::unexpected(UserError("vault.keyNotFound"));
  return *key;
}

std::expected<model::StateSnapshot, Error> vault_key_import(SharedVault& vault, SharedStore& store,
                                                            std::string_view name,
                                                            const std::optional<SecretString>& pem,
                                                            const std::optional<std::filesystem::path>& path,
                                                            const std::optional<SecretString>& passphrase) {
  // Runs before any look at the vault, so a missing source or unreadable file is reported even
  // when the vault is locked.
  auto key_text = key_import_text(pem ? std::optional(pem->view()) : std::nullopt, path);
  if (!key_text) return std::unexpected(std::move(key_text.error()));
  // A locked or missing vault refuses the import before the key is decoded, whatever the key.
  {
    auto guard = vault.lock();
    if (auto unlocked = guard->unlocked(); !unlocked) return std::unexpected(std::move(unlocked.error()));
  }
  // The decoding derives a protected key's key, for as long as the file asks: without the vault lock.
  auto decoded = decode_imported_key(key_text->view(), passphrase ? std::optional(passphrase->view()) : std::nullopt);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The vault may have been locked during the decoding, so on_unlocked tests it again. add_key
  // takes the decoded parts as they are; import_key would decode a second time, under the lock.
  return on_unlocked(vault, store, [&](vault::UnlockedVault& u) {
    return add_key(u, name, std::move(decoded->text), std::move(decoded->passphrase), std::move(decoded->meta));
  });
}

std::expected<model::StateSnapshot, Error> vault_key_generate(SharedVault& vault, SharedStore& store,
                                                              std::string_view name, std::string_view comment) {
  // Unlike the import, the key is made inside the callback: the vault lock is held meanwhile, and
  // a locked vault fails before any key is generated.
  return on_unlocked(vault, store, [&](vault::UnlockedVault& u) { return generate_key(u, name, comment); });
}

std::expected<model::StateSnapshot, Error> vault_key_rename(SharedVault& vault, SharedStore& store, const Uuid& id,
                                                            std::string_view name) {
  return on_unlocked(vault, store, [&](vault::UnlockedVault& u) { return rename_key(u, id, name); });
}

std::expected<model::StateSnapshot, Error> vault_key_delete(SharedVault& vault, SharedStore& store, const Uuid& id) {
  std::vector<std::string> users;
  {
    auto guard = store.lock();
    // The names are copies, so they can go into the error after the store lock is released.
    users = key_users(guard->tree().connections, id);
  }
  if (!users.empty()) return std::unexpected(key_in_use_error(users));
  return on_unlocked(vault, store, [&](vault::UnlockedVault& u) { return delete_key(u, id); });
}

std::expected<void, Error> vault_key_export(SharedVault& vault, const Uuid& id, const std::filesystem::path& path) {
  // Declared outside the block so that the copy outlives the guard and the file is written without
  // the vault lock. Every refusal returns before the path is touched.
  std::optional<model::StoredKey> key;
  {
    auto guard = vault.lock();
    auto found = export_key(*guard, id);
    if (!found) return std::unexpected(std::move(found.error()));
    key.emplace(std::move(*found));
  }
  return write_private_file(path, key->pem.view());
}

}  // namespace hal::keys
