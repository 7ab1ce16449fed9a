/*
 * Seals the connection tree, known host keys, secrets and stored keys into one encrypted file, and
 * brings such a file back. On the way out, copies of the data become a `model::Backup`, then JSON,
 * then a sealed payload under the vault's own header. On the way in, `open_backup` turns bytes
 * into an `OpenedBackup` without touching any state; `apply_backup` then changes the vault and
 * hands back the tree and host keys for its caller to merge. `vault_export` and `vault_import` add
 * the locking around these steps.
 */
#include "core/vault/backup.hpp"

#include "core/model/mapping.hpp"
#include "core/runtime/file_io.hpp"
#include "core/runtime/private_file.hpp"
#include "core/vault/commands.hpp"
#include "core/vault/format.hpp"

#include <cerrno>
#include <cstring>

namespace hal::vault {

namespace {

// The backup of the unlocked vault, whose password was checked; the JSON text is wiped after encryption.
std::expected<std::string, Error> seal_backup(const UnlockedVault& u, const model::Tree& tree,
                                              const model::TrustMap& known_hosts) {
  model::Backup backup{tree, known_hosts, u.secrets(), u.keys()};
  std::string json = json::serialize_wiping(backup);
  // Header and data key are the vault's own, so sealing derives no key: the wrap in that header is
  // what the password opens later.
  auto file = write_vault_file(kBackupMagic, u.header(), u.data_key(), json);
  wipe(json);
  return file;
}

}  // namespace

std::expected<std::string, Error> export_backup(Vault& vault, std::string_view password, const model::Tree& tree,
                                                const model::TrustMap& known_hosts) {
  auto unlocked = vault.unlocked();
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  // The unwrapped key is only proof of the password and is dropped; sealing takes the key that the
  // unlocked vault already holds.
  if (auto check = unwrap_data_key((*unlocked)->header(), password); !check) {
    return std::unexpected(std::move(check.error()));
  }
  return seal_backup(**unlocked, tree, known_hosts);
}

std::expected<OpenedBackup, Error> open_backup(std::string_view password, std::string_view bytes) {
  // The size test must come first: it keeps `memcmp` inside the buffer and ensures at least one
  // payload byte. A file of exactly `kPayloadOffset` bytes is refused, one byte more goes on to
  // the magic.
  if (bytes.size() <= kPayloadOffset || std::memcmp(bytes.data(), kBackupMagic.data(), kBackupMagic.size()) != 0) {
    return std::unexpected(UserError("backup.badFile"));
  }
  auto header = read_header(bytes, kBackupMagic);  // "vault.badKdf"
  if (!header) return std::unexpected(std::move(header.error()));
  auto data_key = unwrap_data_key(*header, password);
  if (!data_key) return std::unexpected(std::move(data_key.error()));
  auto plaintext = decrypt_file_payload(bytes, *data_key);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto parsed = json::from_slice<model::Backup>(*plaintext);
  // Wiped before the parse result is looked at, so the failure return below leaves no decrypted
  // text in this buffer either.
  wipe(*plaintext);
  if (!parsed) {
    return std::unexpected(UserError("backup.badFile").with_source(Error::message(parsed.error().text())));
  }
  return OpenedBackup{*header, *data_key, std::move(*parsed)};
}

std::expected<RestoredBackup, Error> apply_backup(Vault& vault, OpenedBackup opened, bool remember) {
  model::Backup& backup = opened.contents;
  if (vault.is_unlocked()) {
    // Dereferenced without a check because `is_unlocked` was just tested under the same exclusive
    // use of the vault.
    UnlockedVault& u = **vault.unlocked();
    // With ids A and B in the vault and B and C in the backup, the vault ends with its own A and
    // the backup's B and C.
    for (auto& [id, text] : backup.secrets) u.secrets().insert_or_assign(id, std::move(text));
    for (auto& [id, key] : backup.keys) u.keys().insert_or_assign(id, std::move(key));
    if (auto saved = u.save(); !saved) return std::unexpected(std::move(saved.error()));
  } else if (vault.file_exists()) {
    // Without this case a locked vault would fall into the branch below, which saves a new vault
    // to the same path.
    return std::unexpected(UserError("vault.unlockBeforeRestore"));
  } else {
    // Built apart and installed only after its save succeeded, so a failed write installs no vault
    // and remembers no key.
    auto state = std::make_unique<UnlockedVault>(vault.path(), opened.data_key,
                                                 model::VaultData{std::move(backup.secrets), std::move(backup.keys)},
                                                 opened.header);
    if (auto saved = state->save(); !saved) return std::unexpected(std::move(saved.error()));
    vault.remember_key(opened.data_key, remember);
    vault.install(std::move(state));
  }
  // Neither branch has moved from these two members, so they are still whole here.
  return RestoredBackup{std::move(backup.tree), std::move(backup.knownHosts)};
}

std::expected<RestoredBackup, Error> restore_backup(Vault& vault, std::string_view password, std::string_view bytes,
                                                    bool remember) {
  auto opened = open_backup(password, bytes);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return apply_backup(vault, std::move(*opened), remember);
}

std::expected<void, Error> vault_export(SharedVault& vault, store::SharedStore& store, SharedTrust& known_hosts,
                                        const SecretString& password, const std::filesystem::path& path) {
  model::Tree tree;
  {
    auto guard = store.lock();
    tree = guard->tree();
  }
  model::TrustMap hosts;
  {
    auto guard = known_hosts.lock();
    hosts = guard->map();
  }
  std::string file;
  std::optional<VaultHeader> checked;  // the key wrap that the password opened
  // The first round finds `checked` empty, copies the header and tests the password unlocked; the
  // second seals if the header is still the same. If it changed from H1 to H2 in between, the
  // round tests the password against H2 instead, so an outdated password ends in an error.
  for (;;) {
    VaultHeader header;
    {
      auto guard = vault.lock();
      auto unlocked = guard->unlocked();
      if (!unlocked) return std::unexpected(std::move(unlocked.error()));
      // Comparison and sealing share one guard, so the header cannot change between them.
      if (checked && *checked == (*unlocked)->header()) {
        auto made = seal_backup(**unlocked, tree, hosts);
        if (!made) return std::unexpected(std::move(made.error()));
        file = std::move(*made);
        break;
      }
      // A copy, because the guard ends with this block and the derivation below reads the header
      // without it.
      header = (*unlocked)->header();
    }
    if (auto check = unwrap_data_key(header, password.view()); !check) {  // without the lock
      return std::unexpected(std::move(check.error()));
    }
    checked = header;
  }
  return write_private_file(path, file);
}

std::expected<model::StateSnapshot, Error> vault_import(SharedVault& vault, store::SharedStore& store,
                                                        SharedTrust& known_hosts, const SecretString& password,
                                                        const std::filesystem::path& path, bool remember) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A read that succeeds but yields no content object is reported as a missing file, with the
  // path.
  if (!bytes->has_value()) return std::unexpected(io_error_with_path(errno_code(ENOENT), "file.read", path));
  auto opened = open_backup(password.view(), **bytes);  // without the lock: it looks at no vault
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Declared outside the block so that the tree and host keys outlive the vault guard; the next
  // two locks are then taken alone.
  std::optional<RestoredBackup> restored;
  {
    auto guard = vault.lock();
    auto r = apply_backup(*guard, std::move(*opened), remember);
    if (!r) return std::unexpected(std::move(r.error()));
    restored.emplace(std::move(*r));
  }
  {
    auto guard = store.lock();
    // The vault change already stands here: a failed merge returns its error without undoing it,
    // and the host keys are then not merged.
    if (auto merged = guard->merge(std::move(restored->tree)); !merged)
      return std::unexpected(std::move(merged.error()));
  }
  {
    auto guard = known_hosts.lock();
    if (auto merged = guard->merge(std::move(restored->knownHosts)); !merged) {
      return std::unexpected(std::move(merged.error()));
    }
  }
  return state_snapshot(vault, store);
}

}  // namespace hal::vault
