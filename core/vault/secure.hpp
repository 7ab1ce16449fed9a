#pragma once
// Key material that is overwritten with zeros when it is released, and the random source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include "core/model/secret.hpp"

namespace hal::vault {

inline constexpr std::size_t kKeySize = 32;

// Makes sure libsodium is initialised (idempotent, thread-safe); aborts when it cannot be.
void ensure_sodium() noexcept;

// Fills the bytes from the operating system's cryptographic random generator.
void random_bytes(std::span<std::uint8_t> out) noexcept;

// Overwrites the bytes with zeros.
void wipe(std::span<std::uint8_t> bytes) noexcept;
using hal::wipe;

// A 32-byte key (the data key, a derived password key); zeroed on destruction.
class KeyBytes {
 public:
  KeyBytes() noexcept = default;
  KeyBytes(const KeyBytes& other) noexcept : bytes_(other.bytes_) {}
  KeyBytes& operator=(const KeyBytes& other) noexcept;
  ~KeyBytes();

  // A fresh random key.
  [[nodiscard]] static KeyBytes random() noexcept;
  // The bytes, when there are exactly 32 of them.
  [[nodiscard]] static bool from(std::span<const std::uint8_t> bytes, KeyBytes& out) noexcept;

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::span<const std::uint8_t, kKeySize> span() const noexcept { return bytes_; }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return kKeySize; }

  // Constant-time comparison.
  friend bool operator==(const KeyBytes& a, const KeyBytes& b) noexcept;

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

}  // namespace hal::vault
