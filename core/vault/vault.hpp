#pragma once
// The credential vault: the one owner of "vault.bin" and of its decrypted contents.
//
// `Vault` is the state (missing, locked, unlocked) with the operations that run with the vault lock held.
// `SharedVault` is that lock together with the vault; it runs the operations that derive a key (create, unlock,
// authorize, change password) so that no Argon2id run ever holds the lock: each reads what it needs under the
// lock, derives without it, then takes the lock again, checks that the state it derived for is still the one
// there, and commits (or derives again when the file's key wrap changed meanwhile). Every reply and error is the
// one the operation would give had it held the lock throughout.

#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/model/uuid.hpp"
#include "core/model/vault_records.hpp"
#include "core/runtime/locked.hpp"
#include "core/vault/format.hpp"
#include "core/vault/keystore.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hal::vault {

using model::KeyMap;
using model::SecretsMap;
using model::StoredKey;
using model::VaultData;
using model::VaultStatus;

// How long a verified password opens the window for showing saved secrets.
inline constexpr std::chrono::seconds kReauthWindow{120};
// The smallest vault password, in Unicode scalar values.
inline constexpr std::size_t kMinPasswordLength = 8;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The credential store entry, or the text of the error that kept it from being set up at start-up.
using KeystoreSlot = std::variant<std::unique_ptr<Keystore>, std::string>;

// The decrypted vault. Releasing it overwrites the data key, every secret and every key's pem and passphrase.
class UnlockedVault {
 public:
  UnlockedVault(std::filesystem::path path, KeyBytes data_key, VaultData data, VaultHeader header) noexcept;
  UnlockedVault(const UnlockedVault&) = delete;
  UnlockedVault& operator=(const UnlockedVault&) = delete;
  ~UnlockedVault() = default;  // the data key and every secret text wipe themselves

  [[nodiscard]] std::optional<SecretString> secret(const Uuid& id) const;
  [[nodiscard]] std::vector<Uuid> secret_ids() const;
  [[nodiscard]] const StoredKey* key(const Uuid& id) const;
  [[nodiscard]] const KeyMap& keys() const noexcept { return data_.keys; }
  // For the key store, which saves after each change.
  [[nodiscard]] KeyMap& keys() noexcept { return data_.keys; }
  // For a backup's export and restore (the restore saves after merging).
  [[nodiscard]] const SecretsMap& secrets() const noexcept { return data_.secrets; }
  [[nodiscard]] SecretsMap& secrets() noexcept { return data_.secrets; }

  // Stores or replaces the secret (the old text is wiped), then saves.
  [[nodiscard]] std::expected<void, Error> set_secret(const Uuid& id, SecretString text);
  // Removes the listed secrets; saves only when one was removed.
  [[nodiscard]] std::expected<void, Error> forget_secrets(std::span<const Uuid> ids);
  // Encrypts the contents under the data key with the unchanged header and writes "vault.bin".
  [[nodiscard]] std::expected<void, Error> save() const;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const VaultHeader& header() const noexcept { return header_; }
  [[nodiscard]] const KeyBytes& data_key() const noexcept { return data_key_; }
  void set_header(const VaultHeader& header) noexcept { header_ = header; }

 private:
  std::filesystem::path path_;
  KeyBytes data_key_;
  VaultData data_;
  VaultHeader header_;
  mutable std::size_t json_size_hint_ = 0;  // the contents' size at the last save
};

class Vault {
 public:
  // Builds the vault at start-up; with a remembered key that opens the file it starts unlocked. Never fails: a
  // remembered key that does not open the file is logged as a warning and left in the store.
  [[nodiscard]] static Vault open(std::filesystem::path path, KeystoreSlot keystore, KdfParams kdf,
                                  Clock clock = std::chrono::steady_clock::now);

  Vault(Vault&&) noexcept = default;
  Vault& operator=(Vault&&) noexcept = default;

  [[nodiscard]] VaultStatus status() const;
  // The unlocked state, else "vault.locked" (file present) or "vault.missing" (no file).
  [[nodiscard]] std::expected<UnlockedVault*, Error> unlocked();
  [[nodiscard]] bool is_unlocked() const noexcept { return unlocked_ != nullptr; }
  // A copy of the saved text; none when not unlocked.
  [[nodiscard]] std::optional<SecretString> secret(const Uuid& id) const;
  // Ascending; empty when not unlocked.
  [[nodiscard]] std::vector<Uuid> secret_ids() const;
  // Whether the re-authorisation window is open: unlocked, and the confirmed password's time not yet run out.
  [[nodiscard]] bool reauthorized() const;
  // The saved text, only inside the re-authorisation window: "vault.reauthRequired", "vault.noSecret".
  [[nodiscard]] std::expected<SecretString, Error> reveal_secret(const Uuid& id) const;
  // Releases the contents, closes the window and removes the remembered key ("keystore.failed", the vault being
  // locked all the same).
  [[nodiscard]] std::expected<void, Error> lock();
  // Stores (remember) or removes the remembered key; a failure is logged and dropped.
  void remember_key(const KeyBytes& data_key, bool remember);
  // The keystore's start-up error text, or nullptr while a keystore is held.
  [[nodiscard]] const std::string* keystore_error() const noexcept;
  // Makes the given contents the unlocked state (a backup that becomes the vault).
  void install(std::unique_ptr<UnlockedVault> state) noexcept { unlocked_ = std::move(state); }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const KdfParams& kdf() const noexcept { return kdf_; }
  [[nodiscard]] bool file_exists() const;

 private:
  friend class SharedVault;
  Vault(std::filesystem::path path, KeystoreSlot keystore, KdfParams kdf, Clock clock) noexcept;
  [[nodiscard]] std::expected<void, Error> check_unlockable() const;

  std::filesystem::path path_;
  KeystoreSlot keystore_;
  std::unique_ptr<UnlockedVault> unlocked_;
  std::optional<std::chrono::steady_clock::time_point> authorized_until_;
  KdfParams kdf_;
  Clock clock_;
};

// The vault behind its lock.
class SharedVault {
 public:
  explicit SharedVault(Vault vault) : cell_(std::move(vault)) {}

  using Guard = Locked<Vault>::Guard;
  // Holds the vault lock until the guard is released.
  [[nodiscard]] Guard lock() { return cell_.lock(); }

  // Errors: "vault.exists", "vault.passwordTooShort" {n}, "vault.cryptoFailed", save failures.
  [[nodiscard]] std::expected<void, Error> create(std::string_view password, bool remember);
  // Errors: "vault.notLocked", "file.read" {path}, the file format's codes.
  [[nodiscard]] std::expected<void, Error> unlock(std::string_view password, bool remember);
  // Opens the re-authorisation window. Errors: "vault.locked", "vault.missing", "vault.wrongPassword",
  // "vault.cryptoFailed".
  [[nodiscard]] std::expected<void, Error> authorize(std::string_view password);
  // Re-wraps the data key under the new password with the vault's own cost. Errors: "vault.passwordTooShort"
  // {n} first, then "vault.locked", "vault.missing", "vault.wrongPassword", "vault.cryptoFailed", save failures.
  [[nodiscard]] std::expected<void, Error> change_password(std::string_view current, std::string_view next);

 private:
  Locked<Vault> cell_;
};

// The error with its chain of causes, joined by ": ".
[[nodiscard]] std::string chain_text(const Error& error);

}  // namespace hal::vault
