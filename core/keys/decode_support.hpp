#pragma once
// Pieces the key decoders share: their plain-message failure and an owned OpenSSL cipher context.

#include "core/model/error.hpp"

#include <openssl/evp.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace hal::keys {

// A decoder's failure: a message for the log and the reply's cause.
[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error::message(std::move(text)));
}

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree>;

}  // namespace hal::keys
