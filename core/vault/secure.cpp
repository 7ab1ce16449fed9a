/*
 * Wraps libsodium for random bytes, wiping and a key type that zeroes itself. Random bytes go
 * through ensure_sodium, so callers of random_bytes need no set-up of their own.
 */
#include "core/vault/secure.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace hal::vault {

void ensure_sodium() noexcept {
  static const bool ready = [] {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) {
      std::fputs("halcyra: internal fault: libsodium cannot be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void wipe(std::span<std::uint8_t> bytes) noexcept { sodium_memzero(bytes.data(), bytes.size()); }

KeyBytes& KeyBytes::operator=(const KeyBytes& other) noexcept {
  bytes_ = other.bytes_;
  return *this;
}

KeyBytes::~KeyBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }

KeyBytes KeyBytes::random() noexcept {
  KeyBytes k;
  random_bytes(k.bytes_);
  return k;
}

bool KeyBytes::from(std::span<const std::uint8_t> bytes, KeyBytes& out) noexcept {
  // On a wrong length, out keeps its earlier value.
  if (bytes.size() != kKeySize) return false;
  for (std::size_t i = 0; i < kKeySize; ++i) out.bytes_[i] = bytes[i];
  return true;
}

bool operator==(const KeyBytes& a, const KeyBytes& b) noexcept {
  return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), kKeySize) == 0;
}

}  // namespace hal::vault
