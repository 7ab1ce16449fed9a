/*
 * Carries out the vault and tree commands: a body makes its change, returns the first error as it
 * came, and otherwise most often replies with a fresh `state_snapshot`. That function takes the
 * vault and store locks itself, so a body's own guards must be gone before it is called; they live
 * in inner blocks or as temporaries of one statement. Operations that take a password are called
 * on the `SharedVault` itself, the others through a guard.
 */
#include "core/vault/commands.hpp"

#include <utility>
#include <vector>

namespace hal::vault {

StateSnapshot state_snapshot(SharedVault& vault, SharedStore& store) {
  StateSnapshot snap;
  // Both guards are held to the end, so connections and saved-secret ids describe the same moment.
  // Code that needs both locks must keep this order, or two threads could each wait for the other.
  auto v = vault.lock();
  auto s = store.lock();
  snap.folders = s->tree().folders;
  snap.connections = s->tree().connections;
  const auto ids = v->secret_ids();
  snap.savedSecrets = model::saved_secret_ids(ids);
  // A locked or missing vault is no failure here: the error is dropped and the key list stays
  // empty.
  if (auto unlocked = v->unlocked()) {
    snap.vaultKeys = model::list_keys((*unlocked)->keys());
  }
  snap.vault.status = v->status();
  // The pointer is null when there is no error; the text is copied while the vault guard is held.
  if (const std::string* error = v->keystore_error()) snap.vault.keystoreError = *error;
  return snap;
}

std::optional<SecretString> saved_secret(SharedVault& vault, const Uuid& id) { return vault.lock()->secret(id); }

// The early return comes before the vault is looked at, so a locked vault is an error only when
// there is a text to store.
std::expected<void, Error> remember_secret(SharedVault& vault, const Uuid& id, std::optional<SecretString> secret,
                                           bool remember) {
  // An empty typed text is no secret: storing it would replace a saved secret with nothing.
  if (!remember || !secret || secret->empty()) return {};
  auto v = vault.lock();
  auto unlocked = v->unlocked();
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  return (*unlocked)->set_secret(id, std::move(*secret));
}

std::expected<StateSnapshot, Error> tree_list(SharedVault& vault, SharedStore& store) {
  return state_snapshot(vault, store);
}

std::expected<StateSnapshot, Error> tree_save_folder(SharedVault& vault, SharedStore& store, Folder folder) {
  // The guard is a temporary that ends with the initialiser, so the store is free again when the
  // snapshot locks it.
  if (auto ok = store.lock()->save_folder(std::move(folder)); !ok) return std::unexpected(std::move(ok.error()));
  return state_snapshot(vault, store);
}

std::expected<StateSnapshot, Error> tree_save_connection(SharedVault& vault, SharedStore& store, Connection connection,
                                                         std::optional<SecretString> secret, bool forget_secret) {
  // Copied first, because the connection is moved into the store before the vault step needs its
  // id.
  const Uuid id = connection.id;
  if (auto ok = store.lock()->save_connection(std::move(connection)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // With neither a forget request nor a typed text the vault is not touched, so a connection can
  // be saved while it is locked.
  if (forget_secret || (secret && !secret->empty())) {
    auto v = vault.lock();
    auto unlocked = v->unlocked();
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    const Uuid ids[] = {id};
    // Forgetting wins: with the flag set and a text typed, the saved secret goes and the typed one
    // is not stored.
    auto changed = forget_secret ? (*unlocked)->forget_secrets(ids) : (*unlocked)->set_secret(id, std::move(*secret));
    if (!changed) return std::unexpected(std::move(changed.error()));
  }
  return state_snapshot(vault, store);
}

std::expected<StateSnapshot, Error> tree_delete(SharedVault& vault, SharedStore& store, const Uuid& id) {
  std::vector<Uuid> removed;
  std::optional<Error> write_failure;
  {
    auto s = store.lock();
    // The ids removed in memory, whatever the write gives: a failed write keeps the removal.
    std::vector<Uuid> ids_before;
    // Noted before the removal because a failed `remove` returns only an error, not the ids it
    // took out.
    ids_before.reserve(s->tree().connections.size());
    for (const auto& c : s->tree().connections) ids_before.push_back(c.id);
    auto result = s->remove(id);
    if (result) {
      removed = std::move(*result);
    } else {
      write_failure = std::move(result.error());
      for (const Uuid& old : ids_before) {
        // With a, b and c before and only a still found afterwards, `removed` becomes b and c.
        if (store::find_in(s->tree(), old) == nullptr) removed.push_back(old);
      }
    }
  }
  {
    // The store guard has ended by now: holding it here would take the locks in the opposite order
    // to `state_snapshot` and could deadlock.
    auto v = vault.lock();
    if (v->is_unlocked() && !removed.empty()) {
      auto forgotten = (*v->unlocked())->forget_secrets(removed);
      // An earlier write failure takes precedence over a failure to forget and is returned below.
      // With a locked vault this step is skipped and the secrets stay.
      if (!write_failure && !forgotten) return std::unexpected(std::move(forgotten.error()));
    }
  }
  if (write_failure) return std::unexpected(std::move(*write_failure));
  return state_snapshot(vault, store);
}

std::expected<SecretString, Error> vault_reveal_secret(SharedVault& vault, const Uuid& connection_id) {
  return vault.lock()->reveal_secret(connection_id);
}

std::expected<StateSnapshot, Error> vault_create(SharedVault& vault, SharedStore& store, const SecretString& password,
                                                 bool remember) {
  // No guard is taken around this call, as it would be held for the whole key derivation.
  if (auto ok = vault.create(password.view(), remember); !ok) return std::unexpected(std::move(ok.error()));
  return state_snapshot(vault, store);
}

std::expected<StateSnapshot, Error> vault_unlock(SharedVault& vault, SharedStore& store, const SecretString& password,
                                                 bool remember) {
  if (auto ok = vault.unlock(password.view(), remember); !ok) return std::unexpected(std::move(ok.error()));
  return state_snapshot(vault, store);
}

std::expected<void, Error> vault_authorize(SharedVault& vault, const SecretString& password) {
  return vault.authorize(password.view());
}

std::expected<void, Error> vault_change_password(SharedVault& vault, const SecretString& current,
                                                 const SecretString& next) {
  return vault.change_password(current.view(), next.view());
}

std::expected<StateSnapshot, Error> vault_lock(SharedVault& vault, SharedStore& store) {
  // The first `lock` takes the mutex guard, the second locks the vault itself. The guard ends with
  // this initialiser, before the snapshot.
  if (auto ok = vault.lock()->lock(); !ok) return std::unexpected(std::move(ok.error()));
  return state_snapshot(vault, store);
}

std::expected<StateSnapshot, Error> vault_set_secret(SharedVault& vault, SharedStore& store, const Uuid& connection_id,
                                                     SecretString secret) {
  {
    // The block bounds the guard: `unlocked` points into the vault and must not be used after it.
    auto v = vault.lock();
    auto unlocked = v->unlocked();
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    if (auto ok = (*unlocked)->set_secret(connection_id, std::move(secret)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return state_snapshot(vault, store);
}

std::expected<StateSnapshot, Error> vault_forget_secret(SharedVault& vault, SharedStore& store,
                                                        const Uuid& connection_id) {
  {
    auto v = vault.lock();
    auto unlocked = v->unlocked();
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    // `forget_secrets` takes a list of ids, so the single id is wrapped in an array.
    const Uuid ids[] = {connection_id};
    if (auto ok = (*unlocked)->forget_secrets(ids); !ok) return std::unexpected(std::move(ok.error()));
  }
  return state_snapshot(vault, store);
}

}  // namespace hal::vault
