#pragma once
// Pinning of RDP server keys: the fingerprint of the public key in the server's certificate, checked
// against the RDP trust store (trust on first use) before any credential is sent.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/error.hpp"
#include "core/runtime/locked.hpp"
#include "core/store/trust_store.hpp"

namespace hal::rdp {

enum class RdpPin { Trusted, NewlyTrusted, Replaced };

// SHA-256 of the key bytes as 32 upper-case hexadecimal pairs joined by ":".
[[nodiscard]] std::string rdp_key_fingerprint(std::span<const std::uint8_t> key);

// The contents of the subjectPublicKey BIT STRING of a PEM certificate: "rdp.noPublicKey" when it has
// none or does not end on a byte boundary, "rdp.tls" when the certificate cannot be read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> certificate_public_key(std::string_view pem);

// The check and any rewrite of the trust file happen under the store's lock. A changed key without
// `accept_new` fails with "rdp.certChanged" {target, expected, got}; a failed write is the store's error.
[[nodiscard]] std::expected<RdpPin, Error> check_rdp_certificate(Locked<store::TrustStore>& trust,
                                                                 std::string_view host, std::uint16_t port,
                                                                 std::string_view fingerprint, bool accept_new);

// host:port as written (the target of notices and of "rdp.certChanged").
[[nodiscard]] std::string pin_target(std::string_view host, std::uint16_t port);

}  // namespace hal::rdp
