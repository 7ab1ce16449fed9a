#pragma once
// The vault's decrypted contents and their JSON payload: {"secrets":{id:text,...},"keys":{id:StoredKey,...}},
// compact, ids ascending. A payload that is a bare object of id to text is read as the secrets alone.

#include "core/model/error.hpp"
#include "core/model/mapping.hpp"
#include "core/model/uuid.hpp"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hal {

// Metadata worked out once when a key is added.
struct KeyMeta {
  std::string algorithm;
  std::string fingerprint;
  std::string publicKey;
  bool encrypted = false;
};

// One stored SSH key; "passphrase" is written as null when there is none.
struct StoredKey {
  std::string name;
  std::string pem;
  std::optional<std::string> passphrase;
  KeyMeta meta;
};

// The payload of "vault.bin".
struct VaultData {
  std::map<Uuid, std::string> secrets;
  std::map<Uuid, StoredKey> keys;
};

}  // namespace hal

template <>
struct hal::json::Record<hal::KeyMeta> {
  static constexpr std::string_view name = "KeyMeta";
  static constexpr auto fields =
      std::tuple{field("algorithm", &KeyMeta::algorithm), field("fingerprint", &KeyMeta::fingerprint),
                 field("publicKey", &KeyMeta::publicKey), field("encrypted", &KeyMeta::encrypted)};
};
template <>
struct hal::json::Record<hal::StoredKey> {
  static constexpr std::string_view name = "StoredKey";
  static constexpr auto fields = std::tuple{field("name", &StoredKey::name), field("pem", &StoredKey::pem),
                                            field("passphrase", &StoredKey::passphrase), field("meta", &StoredKey::meta)};
};
template <>
struct hal::json::Record<hal::VaultData> {
  static constexpr std::string_view name = "VaultData";
  static constexpr auto fields =
      std::tuple{field("secrets", &VaultData::secrets),
                 field("keys", &VaultData::keys, [] { return std::map<Uuid, StoredKey>{}; })};
};

namespace hal::vault {

// Reads a decrypted payload: VaultData, else a bare object of id to text; else "vault.badFile" whose cause is
// the second reader's error.
[[nodiscard]] std::expected<VaultData, Error> parse_payload(std::string_view plaintext);

// Appends the compact payload.
void write_payload(std::string& out, const VaultData& data);

// Overwrites every secret text and every key's pem and passphrase, then empties both maps.
void wipe_contents(VaultData& data) noexcept;

}  // namespace hal::vault
