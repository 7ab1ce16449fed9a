/*
 * Converts the vault's decrypted contents to and from JSON and wipes them in memory.
 */
#include "core/vault/payload.hpp"

#include "core/vault/secure.hpp"

namespace hal::vault {

std::expected<VaultData, Error> parse_payload(std::string_view plaintext) {
  auto full = json::from_slice<VaultData>(plaintext);
  if (full) return std::move(*full);
  // Reached on any failure above, so a damaged full payload is reported with this reader's error.
  auto bare = json::from_slice<std::map<Uuid, std::string>>(plaintext);
  if (!bare) {
    return std::unexpected(Error(UserError("vault.badFile").with_source(Error::message(bare.error().text()))));
  }
  VaultData data;
  data.secrets = std::move(*bare);
  return data;
}

void write_payload(std::string& out, const VaultData& data) { json::serialize_into(out, data); }

void wipe_contents(VaultData& data) noexcept {
  // Overwriting must come before the maps are cleared, after which the texts can no longer be
  // reached.
  for (auto& [id, text] : data.secrets) wipe(text);
  for (auto& [id, key] : data.keys) {
    wipe(key.pem);
    if (key.passphrase) wipe(*key.passphrase);
  }
  data.secrets.clear();
  data.keys.clear();
}

}  // namespace hal::vault
