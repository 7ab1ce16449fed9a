#pragma once
// What the credential vault keeps and hands out: the decrypted payloads of "vault.bin" and of backup files,
// stored SSH keys, the trust maps of host keys and RDP server keys, and the front-end's view of store and vault.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/mapping.hpp"
#include "core/model/secret.hpp"
#include "core/model/tree.hpp"

namespace hal::model {

// The fixed ids under which the copilot keeps its provider API keys in the secrets map.
inline constexpr Uuid kAnthropicKeyId{
    {0x5a, 0x4f, 0x4c, 0x54, 0xa1, 0xa1, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr Uuid kOpenaiKeyId{
    {0x5a, 0x4f, 0x4c, 0x54, 0xa1, 0xa1, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};

// Connection id (or provider-key id) to its saved secret, in id order.
using SecretsMap = std::map<Uuid, SecretString>;

// What is known of a stored key without its passphrase.
struct KeyMeta {
  std::string algorithm;
  std::string fingerprint;
  std::string publicKey;  // OpenSSH text form
  bool encrypted = false;  // the private key text is protected by a passphrase
  friend bool operator==(const KeyMeta&, const KeyMeta&) = default;
};

struct StoredKey {
  std::string name;
  SecretString pem;
  std::optional<SecretString> passphrase;
  KeyMeta meta;
  friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

// Stored key id to key, in id order.
using KeyMap = std::map<Uuid, StoredKey>;

// "host:port" (host in ASCII lower case) to the fingerprint seen there, in key order.
using TrustMap = std::map<std::string, std::string>;

// The trust map's key for an endpoint: the host in ASCII lower case, a colon, the port in decimal.
std::string trust_key(std::string_view host, std::uint16_t port);

// The decrypted payload of "vault.bin".
struct VaultData {
  SecretsMap secrets;
  KeyMap keys;
  friend bool operator==(const VaultData&, const VaultData&) = default;
};

// The decrypted payload of a backup file.
struct Backup {
  Tree tree;
  TrustMap knownHosts;  // the SSH host keys, never the RDP ones
  SecretsMap secrets;
  KeyMap keys;
  friend bool operator==(const Backup&, const Backup&) = default;
};

// A decrypted vault payload: a `VaultData`, or else a bare secrets map (a vault without stored keys). When both
// readings fail, the error is the second one's.
json::ReadResult<VaultData> read_vault_payload(std::string_view bytes);
// The whole input as a bare secrets map, or as a trust map.
json::ReadResult<SecretsMap> parse_secrets_map(std::string_view bytes);
json::ReadResult<TrustMap> parse_trust_map(std::string_view bytes);

enum class VaultStatus { Missing, Locked, Unlocked };

struct VaultState {
  VaultStatus status = VaultStatus::Missing;
  std::optional<std::string> keystoreError;  // why the OS credential store did not open at start-up
};

// A stored key as the front-end lists it: never its private text or passphrase.
struct KeyView {
  Uuid id;
  std::string name;
  std::string algorithm;
  std::string fingerprint;
  std::string publicKey;
  bool encrypted = false;

  static KeyView of(const Uuid& id, const StoredKey& key);
};

// The front-end's list: sorted by name with a stable sort on the full Unicode lower-case mapping compared as
// UTF-8 bytes, so equal names keep ascending id order.
[[nodiscard]] std::vector<KeyView> list_keys(const KeyMap& keys);

// The front-end's view of the connection store and the vault (written only).
struct StateSnapshot {
  std::vector<Folder> folders;
  std::vector<Connection> connections;
  std::vector<Uuid> savedSecrets;
  std::vector<KeyView> vaultKeys;
  VaultState vault;
};

// The `savedSecrets` of a snapshot: the ids that have a secret, ascending, without the provider-key ids.
std::vector<Uuid> saved_secret_ids(std::span<const Uuid> secret_ids);

}  // namespace hal::model

template <>
struct hal::json::Record<hal::model::KeyMeta> {
  using T = hal::model::KeyMeta;
  static constexpr std::string_view name = "KeyMeta";
  static constexpr auto fields = std::tuple{
      field("algorithm", &T::algorithm),
      field("fingerprint", &T::fingerprint),
      field("publicKey", &T::publicKey),
      field("encrypted", &T::encrypted),
  };
};

template <>
struct hal::json::Record<hal::model::StoredKey> {
  using T = hal::model::StoredKey;
  static constexpr std::string_view name = "StoredKey";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("pem", &T::pem),
      // A default, not only optional: in the array form `meta` may follow right after `pem`.
      field("passphrase", &T::passphrase, [] { return std::optional<hal::SecretString>{}; }),
      field("meta", &T::meta),
  };
};

template <>
struct hal::json::Record<hal::model::VaultData> {
  using T = hal::model::VaultData;
  static constexpr std::string_view name = "VaultData";
  static constexpr auto fields = std::tuple{
      field("secrets", &T::secrets),
      field("keys", &T::keys, [] { return hal::model::KeyMap{}; }),
  };
};

template <>
struct hal::json::Record<hal::model::Backup> {
  using T = hal::model::Backup;
  static constexpr std::string_view name = "Backup";
  static constexpr auto fields = std::tuple{
      field("tree", &T::tree),
      field("knownHosts", &T::knownHosts),
      field("secrets", &T::secrets),
      field("keys", &T::keys, [] { return hal::model::KeyMap{}; }),
  };
};

template <>
struct hal::json::EnumNames<hal::model::VaultStatus> {
  static constexpr std::array<std::string_view, 3> names{"missing", "locked", "unlocked"};
};

template <>
struct hal::json::Record<hal::model::VaultState> {
  using T = hal::model::VaultState;
  static constexpr std::string_view name = "VaultState";
  static constexpr auto fields = std::tuple{
      field("status", &T::status),
      field("keystoreError", &T::keystoreError),
  };
};

template <>
struct hal::json::Record<hal::model::KeyView> {
  using T = hal::model::KeyView;
  static constexpr std::string_view name = "KeyView";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("algorithm", &T::algorithm),
      field("fingerprint", &T::fingerprint),
      field("publicKey", &T::publicKey),
      field("encrypted", &T::encrypted),
  };
};

template <>
struct hal::json::Record<hal::model::StateSnapshot> {
  using T = hal::model::StateSnapshot;
  static constexpr std::string_view name = "StateSnapshot";
  static constexpr auto fields = std::tuple{
      field("folders", &T::folders),
      field("connections", &T::connections),
      field("savedSecrets", &T::savedSecrets),
      field("vaultKeys", &T::vaultKeys),
      field("vault", &T::vault),
  };
};
