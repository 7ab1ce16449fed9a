#pragma once
// Vault backups: one file with the saved-connections tree, the known SSH host keys, every secret and every
// stored key, in the layout of "vault.bin" with the magic "ZOLTBAK1" and the vault's own header, so that it
// opens with the vault password of the time of export. Conventionally named "*.zoltvault".

#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/model/tree.hpp"
#include "core/model/vault_records.hpp"
#include "core/runtime/locked.hpp"
#include "core/store/commands.hpp"
#include "core/store/trust_store.hpp"
#include "core/vault/vault.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hal::vault {

inline constexpr std::string_view kBackupExtension = "zoltvault";

// The bytes of a backup file. The password must be the vault's (checked by unwrapping the data key; the
// re-authorization window is neither needed nor opened). Errors: "vault.locked", "vault.missing",
// "vault.wrongPassword", "vault.cryptoFailed", the file format's.
[[nodiscard]] std::expected<std::string, Error> export_backup(Vault& vault, std::string_view password,
                                                              const model::Tree& tree,
                                                              const model::TrustMap& known_hosts);

struct RestoredBackup {
  model::Tree tree;
  model::TrustMap knownHosts;
};

// A backup file opened with its password, before anything is changed.
struct OpenedBackup {
  VaultHeader header;
  KeyBytes data_key;
  model::Backup contents;
};

// Checks and decrypts a backup file; looks at no vault. Errors: "backup.badFile" (132 bytes or fewer, wrong
// magic, a payload that is not a backup), "vault.badKdf", "vault.wrongPassword", "vault.cryptoFailed",
// "vault.decryptFailed".
[[nodiscard]] std::expected<OpenedBackup, Error> open_backup(std::string_view password, std::string_view bytes);

// Merges an opened backup's secrets and keys into the unlocked vault (same ids are replaced, the vault keeps its
// password), or makes it the vault when there is none (then unlocked with the backup's password; the data key
// is remembered or forgotten as `remember` says). Errors: "vault.unlockBeforeRestore" (a locked vault), the
// failures of writing "vault.bin".
[[nodiscard]] std::expected<RestoredBackup, Error> apply_backup(Vault& vault, OpenedBackup backup, bool remember);

// open_backup, then apply_backup: every check comes before the first change.
[[nodiscard]] std::expected<RestoredBackup, Error> restore_backup(Vault& vault, std::string_view password,
                                                                  std::string_view bytes, bool remember);

// ---- Command bodies (asynchronous tasks; each lock is taken alone) ---------------------------------------------
using SharedTrust = hal::Locked<store::TrustStore>;  // the known-hosts store

// Copies the tree and the known host keys, makes the backup, then writes the file with mode 0600 ("file.write"
// {path}; no half-written file is left). The password check derives its key without the vault lock, as the
// vault's own password operations do, and is repeated if the vault's key wrap changed meanwhile.
[[nodiscard]] std::expected<void, Error> vault_export(SharedVault& vault, store::SharedStore& store,
                                                      SharedTrust& known_hosts, const SecretString& password,
                                                      const std::filesystem::path& path);
// Reads the file ("file.read" {path}) and opens it (the key derivation runs without the vault lock), applies it
// under the vault lock, then merges the tree into the connection store and the host keys into the known-hosts
// store (host keys already known keep theirs).
[[nodiscard]] std::expected<model::StateSnapshot, Error> vault_import(SharedVault& vault, store::SharedStore& store,
                                                                      SharedTrust& known_hosts,
                                                                      const SecretString& password,
                                                                      const std::filesystem::path& path, bool remember);

}  // namespace hal::vault
