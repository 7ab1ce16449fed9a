/*
 * Keeps one password-protected vault file and its unlocked contents in memory. UnlockedVault holds
 * the decrypted data, the data key and the header, and its changes rewrite the whole file through
 * save. Vault adds the locked or unlocked state, the remembered key in the credential store and
 * the time limit on revealing secrets. SharedVault runs the slow password derivations without its
 * lock: for an existing vault it copies the header, releases the lock, derives, locks again and
 * starts over if the header has changed. Only copies may be used across that gap.
 */
#include "core/vault/vault.hpp"

#include "core/log/log.hpp"
#include "core/model/text.hpp"
#include "core/runtime/file_io.hpp"

#include <algorithm>
#include <system_error>

namespace hal::vault {
namespace {

constexpr std::string_view kTarget = "halcyra::vault";

Error code_only(ErrorCode code) { return UserError(code); }

std::expected<void, Error> check_password_length(std::string_view password) {
  if (text::count_scalars(password) < kMinPasswordLength) {
    return std::unexpected(Error(UserError("vault.passwordTooShort").with_param("n", kMinPasswordLength)));
  }
  return {};
}

// The whole file: "file.read" {path} when it cannot be read (a file gone since it was seen included).
std::expected<std::string, Error> read_vault_bytes(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!bytes->has_value()) {
    return std::unexpected(io_error_with_path(std::errc::no_such_file_or_directory, "file.read", path));
  }
  return std::move(**bytes);
}

// Decrypts and parses the payload of a file whose header was accepted; the plaintext is wiped. A payload that is
// neither `VaultData` nor a bare secrets map is "vault.badFile" with the second reader's error as its cause.
std::expected<VaultData, Error> read_contents(std::string_view file, const KeyBytes& data_key) {
  auto plain = decrypt_file_payload(file, data_key);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto data = model::read_vault_payload(*plain);
  // Wiped before the result is checked, so a payload that fails to parse is wiped too.
  wipe(*plain);
  if (!data) return std::unexpected(Error(UserError("vault.badFile").with_source(Error::message(data.error().text()))));
  return std::move(*data);
}

}  // namespace

std::string chain_text(const Error& error) {
  std::string out = error.display();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    out += ": ";
    out += cause->display();
  }
  return out;
}

// ---- UnlockedVault --------------------------------------------------------------------------------------------

UnlockedVault::UnlockedVault(std::filesystem::path path, KeyBytes data_key, VaultData data, VaultHeader header) noexcept
    : path_(std::move(path)), data_key_(data_key), data_(std::move(data)), header_(header) {}

std::optional<SecretString> UnlockedVault::secret(const Uuid& id) const {
  auto it = data_.secrets.find(id);
  if (it == data_.secrets.end()) return std::nullopt;
  return it->second;
}

std::vector<Uuid> UnlockedVault::secret_ids() const {
  std::vector<Uuid> ids;
  ids.reserve(data_.secrets.size());
  for (const auto& [id, text] : data_.secrets) ids.push_back(id);
  return ids;
}

// The pointer leads into data_, so it must not be used once the entry is removed or the vault is
// locked.
const StoredKey* UnlockedVault::key(const Uuid& id) const {
  auto it = data_.keys.find(id);
  return it == data_.keys.end() ? nullptr : &it->second;
}

// The map changes before the file. When save fails, the new text stays in memory and goes out with
// the next successful save.
std::expected<void, Error> UnlockedVault::set_secret(const Uuid& id, SecretString text) {
  data_.secrets.insert_or_assign(id, std::move(text));  // the replaced text wipes itself
  return save();
}

// Unknown and repeated ids are skipped by the lookup. For ids A, A, X with only A stored, one
// entry goes and the file is written once; when nothing was removed, no save happens.
std::expected<void, Error> UnlockedVault::forget_secrets(std::span<const Uuid> ids) {
  const std::size_t before = data_.secrets.size();
  for (const Uuid& id : ids) {
    auto it = data_.secrets.find(id);
    if (it != data_.secrets.end()) data_.secrets.erase(it);
  }
  if (data_.secrets.size() == before) return {};
  return save();
}

std::expected<void, Error> UnlockedVault::save() const {
  // One buffer, sized from the last save: the contents are written as JSON behind the room for the header and
  // encrypted where they are, so a change costs one pass over the vault's text and the file's write.
  std::string file;
  // With a hint of 16000 this reserves 132 + 16000 + 1000 + 16 + 4096 = 21244 bytes. The slack
  // lets the contents grow between saves without moving the buffer.
  file.reserve(kPayloadOffset + json_size_hint_ + json_size_hint_ / 16 + kTagSize + 4096);
  file.assign(kPayloadOffset, '\0');
  {
    json::Writer w(file, false, json::Writer::Growth::Wiping);  // outgrown buffers are wiped as it grows
    json::Codec<VaultData>::write(w, data_);
    // The text may have used up the first reservation, and seal_vault_file raises an internal
    // fault without 16 spare bytes.
    w.reserve(kTagSize);
  }
  json_size_hint_ = file.size() - kPayloadOffset;
  if (auto sealed = seal_vault_file(kVaultMagic, header_, data_key_, file); !sealed) return sealed;
  return write_file_atomic(path_, file);
}

// ---- Vault ----------------------------------------------------------------------------------------------------

Vault::Vault(std::filesystem::path path, KeystoreSlot keystore, KdfParams kdf, Clock clock) noexcept
    : path_(std::move(path)), keystore_(std::move(keystore)), kdf_(kdf), clock_(std::move(clock)) {}

// Does not report a failure to the caller: when the remembered key is absent or does not work, the
// vault is returned without its contents and the password is still needed.
Vault Vault::open(std::filesystem::path path, KeystoreSlot keystore, KdfParams kdf, Clock clock) {
  Vault vault(std::move(path), std::move(keystore), kdf, std::move(clock));
  if (!vault.file_exists()) return vault;
  auto* store = std::get_if<std::unique_ptr<Keystore>>(&vault.keystore_);
  if (store == nullptr || !*store) return vault;
  auto remembered = (*store)->get();
  if (!remembered || !remembered->has_value()) return vault;  // a failing request is ignored without a log

  auto attempt = [&]() -> std::expected<std::unique_ptr<UnlockedVault>, Error> {
    KeyBytes key;
    if (!KeyBytes::from((*remembered)->bytes(), key)) return std::unexpected(code_only("vault.badFile"));
    auto file = read_vault_bytes(vault.path_);
    if (!file) return std::unexpected(std::move(file.error()));
    auto header = read_header(*file, kVaultMagic);
    if (!header) return std::unexpected(std::move(header.error()));
    // The remembered bytes are the data key itself, so no password derivation takes place; a key
    // from another vault fails at the payload's tag.
    auto data = read_contents(*file, key);
    if (!data) return std::unexpected(std::move(data.error()));
    return std::make_unique<UnlockedVault>(vault.path_, key, std::move(*data), *header);
  };
  auto opened = attempt();
  if (opened) {
    vault.unlocked_ = std::move(*opened);
  } else {
    log::warn(kTarget, "chave lembrada não abre o cofre: " + chain_text(opened.error()));
  }
  return vault;  // the remembered bytes are wiped with `remembered`
}

bool Vault::file_exists() const {
  std::error_code ec;
  const auto st = std::filesystem::status(path_, ec);
  return !ec && std::filesystem::exists(st);
}

VaultStatus Vault::status() const {
  if (unlocked_) return VaultStatus::Unlocked;
  return file_exists() ? VaultStatus::Locked : VaultStatus::Missing;
}

std::expected<UnlockedVault*, Error> Vault::unlocked() {
  if (unlocked_) return unlocked_.get();
  return std::unexpected(code_only(file_exists() ? ErrorCode("vault.locked") : ErrorCode("vault.missing")));
}

std::optional<SecretString> Vault::secret(const Uuid& id) const {
  if (!unlocked_) return std::nullopt;
  return unlocked_->secret(id);
}

std::vector<Uuid> Vault::secret_ids() const { return unlocked_ ? unlocked_->secret_ids() : std::vector<Uuid>{}; }

// The end instant itself is outside the window. SharedVault::authorize opens the window; unlocking
// alone does not.
bool Vault::reauthorized() const { return unlocked_ && authorized_until_ && clock_() < *authorized_until_; }

std::expected<SecretString, Error> Vault::reveal_secret(const Uuid& id) const {
  // A locked vault gives the same error as an expired window, and a missing id is reported only to
  // an authorized caller.
  if (!unlocked_ || !authorized_until_ || !(clock_() < *authorized_until_)) {
    return std::unexpected(code_only("vault.reauthRequired"));
  }
  auto text = unlocked_->secret(id);
  if (!text) return std::unexpected(code_only("vault.noSecret"));
  return std::move(*text);
}

// Memory is cleared before the store is asked, so a failing remove still leaves the vault locked.
// Removing the entry keeps the next open from unlocking without a password.
std::expected<void, Error> Vault::lock() {
  unlocked_.reset();
  authorized_until_.reset();
  auto* store = std::get_if<std::unique_ptr<Keystore>>(&keystore_);
  if (store == nullptr || !*store) return {};
  return (*store)->remove();
}

// A false remember also deletes a key stored earlier. Failures are only logged, so creating and
// unlocking succeed without the store.
void Vault::remember_key(const KeyBytes& data_key, bool remember) {
  auto* store = std::get_if<std::unique_ptr<Keystore>>(&keystore_);
  if (store == nullptr || !*store) return;
  auto result = remember ? (*store)->set(data_key.span()) : (*store)->remove();
  if (!result) log::warn(kTarget, "cofre do sistema: " + chain_text(result.error()));
}

const std::string* Vault::keystore_error() const noexcept { return std::get_if<std::string>(&keystore_); }

std::expected<void, Error> Vault::check_unlockable() const {
  if (!file_exists() || unlocked_) return std::unexpected(code_only("vault.notLocked"));
  return {};
}

// ---- SharedVault: the operations that derive a key ------------------------------------------------------------

std::expected<void, Error> SharedVault::create(std::string_view password, bool remember) {
  {
    // An early refusal that spares the slow derivation; the test is repeated below, because the
    // lock is free in between.
    auto v = lock();
    if (v->file_exists() || v->unlocked_) return std::unexpected(code_only("vault.exists"));
  }
  if (auto ok = check_password_length(password); !ok) return ok;
  const KeyBytes data_key = KeyBytes::random();
  KdfParams kdf;
  {
    auto v = lock();
    kdf = v->kdf_;
  }
  auto header = wrap_data_key(password, data_key, kdf);  // without the lock
  if (!header) return std::unexpected(std::move(header.error()));

  auto v = lock();
  if (v->file_exists() || v->unlocked_) return std::unexpected(code_only("vault.exists"));
  auto state = std::make_unique<UnlockedVault>(v->path_, data_key, VaultData{}, *header);
  // The vault stays as it was until the file is written: a failed save leaves neither a newly
  // remembered key nor an unlocked state.
  if (auto saved = state->save(); !saved) return saved;  // the new state is released (wiped)
  v->remember_key(data_key, remember);
  v->unlocked_ = std::move(state);
  return {};
}

// Success takes at least two rounds. The first finds no derived key, reads the header and derives;
// the second reads the file again and commits if the header is still the same. Otherwise it
// derives anew for the new header. A wrong password ends the loop.
std::expected<void, Error> SharedVault::unlock(std::string_view password, bool remember) {
  std::optional<VaultHeader> derived_for;
  std::optional<KeyBytes> data_key;
  for (;;) {
    VaultHeader header;
    {
      auto v = lock();
      if (auto ok = v->check_unlockable(); !ok) return ok;
      auto file = read_vault_bytes(v->path_);
      if (!file) return std::unexpected(std::move(file.error()));
      auto read = read_header(*file, kVaultMagic);
      if (!read) return std::unexpected(std::move(read.error()));
      header = *read;
      // Equality covers the wrapped key, so data_key belongs to this header; the payload may have
      // been rewritten since and is read fresh.
      if (derived_for && *derived_for == header) {
        // The key derived for this header: decrypt and commit under this same hold of the lock.
        auto data = read_contents(*file, *data_key);
        if (!data) return std::unexpected(std::move(data.error()));
        v->remember_key(*data_key, remember);
        v->unlocked_ = std::make_unique<UnlockedVault>(v->path_, *data_key, std::move(*data), header);
        return {};
      }
    }
    auto key = unwrap_data_key(header, password);  // without the lock
    if (!key) return std::unexpected(std::move(key.error()));
    derived_for = header;
    data_key = *key;
  }
}

// Checks the password against the header in memory, not the file. The unwrapped key is dropped;
// only the success of the unwrapping counts.
std::expected<void, Error> SharedVault::authorize(std::string_view password) {
  for (;;) {
    VaultHeader header;
    {
      auto v = lock();
      auto state = v->unlocked();
      if (!state) return std::unexpected(std::move(state.error()));
      header = (*state)->header();
    }
    auto key = unwrap_data_key(header, password);  // without the lock
    if (!key) return std::unexpected(std::move(key.error()));
    auto v = lock();
    auto state = v->unlocked();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->header() != header) continue;  // the password changed meanwhile: check against the new wrap
    v->authorized_until_ = v->clock_() + kReauthWindow;
    return {};
  }
}

// The data key stays the same, so a key remembered in the credential store still opens the file.
// The whole file is rewritten all the same, because the payload's associated data includes the
// wrapped key.
std::expected<void, Error> SharedVault::change_password(std::string_view current, std::string_view next) {
  if (auto ok = check_password_length(next); !ok) return ok;
  for (;;) {
    VaultHeader header;
    KdfParams kdf;
    {
      auto v = lock();
      auto state = v->unlocked();
      if (!state) return std::unexpected(std::move(state.error()));
      header = (*state)->header();
      kdf = v->kdf_;
    }
    // Both derivations without the lock: the check of the current password, then the new wrap of the key it
    // unwrapped (the data key itself).
    auto key = unwrap_data_key(header, current);
    if (!key) return std::unexpected(std::move(key.error()));
    auto wrapped = wrap_data_key(next, *key, kdf);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));

    auto v = lock();
    auto state = v->unlocked();
    if (!state) return std::unexpected(std::move(state.error()));
    // Another change came first. The next round checks current against the new header, so it fails
    // if the password is no longer that one.
    if ((*state)->header() != header || !((*state)->data_key() == *key)) continue;
    (*state)->set_header(*wrapped);  // kept in memory even when the save fails
    return (*state)->save();
  }
}

}  // namespace hal::vault
