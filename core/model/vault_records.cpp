/*
 * Reads decrypted vault payloads and trust maps from JSON, and prepares ids and stored keys for
 * display. The readers pass on the JSON layer's errors, while the listing functions build new
 * sorted vectors and leave their input unchanged.
 */
#include "core/model/vault_records.hpp"

#include "core/model/text.hpp"

#include <algorithm>

namespace hal::model {

std::string trust_key(std::string_view host, std::uint16_t port) {
  std::string key;
  // Six more characters cover the colon and the longest port, 65535.
  key.reserve(host.size() + 6);
  for (char c : host) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  key += ':';
  key += std::to_string(port);
  return key;
}

json::ReadResult<VaultData> read_vault_payload(std::string_view bytes) {
  // The fuller form is tried first; its error is dropped, because the bytes may still be a bare
  // secrets map.
  if (auto data = json::from_slice<VaultData>(bytes)) return data;
  auto secrets = parse_secrets_map(bytes);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  return VaultData{std::move(*secrets), {}};
}

json::ReadResult<SecretsMap> parse_secrets_map(std::string_view bytes) { return json::from_slice<SecretsMap>(bytes); }

json::ReadResult<TrustMap> parse_trust_map(std::string_view bytes) { return json::from_slice<TrustMap>(bytes); }

KeyView KeyView::of(const Uuid& id, const StoredKey& key) {
  return KeyView{id, key.name, key.meta.algorithm, key.meta.fingerprint, key.meta.publicKey, key.meta.encrypted};
}

std::vector<Uuid> saved_secret_ids(std::span<const Uuid> secret_ids) {
  std::vector<Uuid> ids;
  for (const Uuid& id : secret_ids)
    if (id != kAnthropicKeyId && id != kOpenaiKeyId) ids.push_back(id);
  // The ids may arrive in any order, so sorting is what makes the result ascending.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<KeyView> list_keys(const KeyMap& keys) {
  struct Entry {
    std::string lowered;
    KeyView view;
  };
  std::vector<Entry> entries;
  entries.reserve(keys.size());
  // Each name is lower-cased once here instead of in every comparison. The map yields ascending
  // ids, which the stable sort keeps for equal names.
  for (const auto& [id, key] : keys) entries.push_back({text::to_lower(key.name), KeyView::of(id, key)});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.lowered < b.lowered; });
  std::vector<KeyView> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.view));
  return out;
}

}  // namespace hal::model
