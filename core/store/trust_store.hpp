#pragma once
// Trust on first use of server keys: per "host:port", the fingerprint first seen there. Two stores are built
// alike, "known_hosts.json" (SSH host keys) and "rdp_trust.json" (RDP server keys); each change rewrites the
// whole file, the change staying in memory when the write fails.

#include "core/model/error.hpp"
#include "core/model/vault_records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hal::store {

using model::trust_key;
using model::TrustMap;

struct TrustCheck {
  enum class Outcome { Trusted, Unknown, Changed };
  Outcome outcome = Outcome::Unknown;
  std::string expected;  // the stored text, for Changed
};

class TrustStore {
 public:
  TrustStore(std::filesystem::path path, TrustMap map) noexcept : path_(std::move(path)), map_(std::move(map)) {}

  // Compares the stored text with the fingerprint, byte for byte.
  [[nodiscard]] TrustCheck check(std::string_view host, std::uint16_t port, std::string_view fingerprint) const;
  // Stores the fingerprint, replacing an earlier one, and writes the file.
  [[nodiscard]] std::expected<void, Error> remember(std::string_view host, std::uint16_t port,
                                                    std::string_view fingerprint);
  // Adds the entries whose keys are not stored yet (stored ones are kept), then writes the file.
  [[nodiscard]] std::expected<void, Error> merge(TrustMap incoming);

  [[nodiscard]] const TrustMap& map() const noexcept { return map_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  [[nodiscard]] std::expected<void, Error> write() const;
  std::filesystem::path path_;
  TrustMap map_;
};

}  // namespace hal::store
