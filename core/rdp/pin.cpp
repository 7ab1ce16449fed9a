/*
 * Turns the certificate an RDP server presents into a decision about its key. The caller takes the
 * key bytes out of the PEM text, hashes them to a fingerprint and has that compared with the one
 * stored for the host and port. An unknown key is stored at once, while a changed one is stored
 * only with the caller's consent.
 */
#include "core/rdp/pin.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

namespace hal::rdp {

std::string rdp_key_fingerprint(std::span<const std::uint8_t> key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // 32 pairs of digits and 31 colons make 95 characters.
  out.reserve(95);
  for (unsigned int i = 0; i < length; ++i) {
    if (i != 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> certificate_public_key(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(Error(UserError("rdp.tls")));
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) {
    return std::unexpected(
        Error(UserError("rdp.tls").with_source(Error::message("the server certificate is unreadable"))));
  }
  // OpenSSL keeps the number of unused bits of the last byte in the low three flag bits, valid
  // only when BITS_LEFT is set. A nonzero count means the key is not whole bytes.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  if (bits == nullptr || ((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 && (bits->flags & 0x07) != 0)) {
    return std::unexpected(Error(UserError("rdp.noPublicKey")));
  }
  const unsigned char* data = ASN1_STRING_get0_data(bits);
  // The bytes are copied because `data` points into the certificate, which is freed on return.
  return std::vector<std::uint8_t>(data, data + ASN1_STRING_length(bits));
}

std::string pin_target(std::string_view host, std::uint16_t port) {
  std::string out(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

std::expected<RdpPin, Error> check_rdp_certificate(Locked<store::TrustStore>& trust, std::string_view host,
                                                   std::uint16_t port, std::string_view fingerprint, bool accept_new) {
  auto store = trust.lock();
  const store::TrustCheck check = store->check(host, port, fingerprint);
  switch (check.outcome) {
    case store::TrustCheck::Outcome::Trusted: return RdpPin::Trusted;
    case store::TrustCheck::Outcome::Unknown:
      // If the key cannot be stored, the check fails rather than accepting a key that would be
      // unknown again next time.
      if (auto saved = store->remember(host, port, fingerprint); !saved)
        return std::unexpected(std::move(saved.error()));
      return RdpPin::NewlyTrusted;
    case store::TrustCheck::Outcome::Changed: break;
  }
  if (!accept_new) {
    return std::unexpected(Error(UserError("rdp.certChanged")
                                     .with_param("target", pin_target(host, port))
                                     .with_param("expected", check.expected)
                                     .with_param("got", fingerprint)));
  }
  // Reached only for a changed key with `accept_new` set: the new fingerprint is remembered for
  // this host and port.
  if (auto saved = store->remember(host, port, fingerprint); !saved) return std::unexpected(std::move(saved.error()));
  return RdpPin::Replaced;
}

}  // namespace hal::rdp
