#include "core/vault/keystore.hpp"

#include "core/vault/secure.hpp"

namespace hal::vault {

StoredSecret& StoredSecret::operator=(StoredSecret&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

StoredSecret::~StoredSecret() { clear(); }

void StoredSecret::clear() noexcept {
  bytes_.resize(bytes_.capacity());  // never reallocates: the whole buffer is overwritten
  wipe(std::span(bytes_));
  bytes_.clear();
}

}  // namespace hal::vault
