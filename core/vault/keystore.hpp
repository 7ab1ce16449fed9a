#pragma once
// The narrow interface through which the vault reaches the OS credential store: one entry, its secret the raw
// 32 bytes of the vault's data key.

#include "core/model/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace hal::vault {

// Bytes read from the credential store; zeroed when released.
class StoredSecret {
 public:
  StoredSecret() = default;
  explicit StoredSecret(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
  StoredSecret(StoredSecret&&) noexcept = default;
  StoredSecret& operator=(StoredSecret&&) noexcept;
  StoredSecret(const StoredSecret&) = delete;
  StoredSecret& operator=(const StoredSecret&) = delete;
  ~StoredSecret();

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  void clear() noexcept;
  std::vector<std::uint8_t> bytes_;
};

// One entry of a credential store. Every failure is "keystore.failed" with the store's error as its cause.
class Keystore {
 public:
  Keystore() = default;
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;
  virtual ~Keystore() = default;

  // The entry's secret, or none when there is no entry.
  [[nodiscard]] virtual std::expected<std::optional<StoredSecret>, Error> get() = 0;
  // Stores the bytes, replacing an earlier secret.
  [[nodiscard]] virtual std::expected<void, Error> set(std::span<const std::uint8_t> bytes) = 0;
  // Removes the entry; a missing entry counts as success.
  [[nodiscard]] virtual std::expected<void, Error> remove() = 0;
};

}  // namespace hal::vault
