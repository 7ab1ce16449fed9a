/*
 * Checks server fingerprints against a map keyed by what `trust_key` makes of host and port, and
 * writes the map out after each change.
 */
#include "core/store/trust_store.hpp"

#include "core/runtime/file_io.hpp"

namespace hal::store {

TrustCheck TrustStore::check(std::string_view host, std::uint16_t port, std::string_view fingerprint) const {
  auto it = map_.find(trust_key(host, port));
  if (it == map_.end()) return {TrustCheck::Outcome::Unknown, {}};
  if (it->second == fingerprint) return {TrustCheck::Outcome::Trusted, {}};
  // The one outcome that fills `expected`.
  return {TrustCheck::Outcome::Changed, it->second};
}

std::expected<void, Error> TrustStore::remember(std::string_view host, std::uint16_t port,
                                                std::string_view fingerprint) {
  // Nothing is compared here: after a Changed result, this call makes the new fingerprint the
  // accepted one.
  map_.insert_or_assign(trust_key(host, port), std::string(fingerprint));
  return write();
}

std::expected<void, Error> TrustStore::merge(TrustMap incoming) {
  // `try_emplace` moves the fingerprint only when it inserts.
  for (auto& [key, fingerprint] : incoming) map_.try_emplace(key, std::move(fingerprint));
  return write();
}

std::expected<void, Error> TrustStore::write() const { return write_file_atomic(path_, json::serialize_pretty(map_)); }

}  // namespace hal::store
