/*
 * Turns private-key text of several formats into a PrivateKey that owns a libssh key, and makes
 * new Ed25519 keys as text. parse_private_key notes whether the text is protected, lets
 * decode_private_key pick a decoder, then has describe derive the algorithm, fingerprint and
 * public line from the decoded key. PuTTY and protected OpenSSH keys are first rewritten as
 * unprotected OpenSSH text, so libssh_import is the one place where a key enters. generate_ssh_key
 * sends its own output through the same path.
 */
#include "core/keys/private_key.hpp"

#include "core/keys/decode_support.hpp"
#include "core/keys/openssh_key.hpp"
#include "core/keys/ppk.hpp"
#include "core/model/text.hpp"

#include <libssh/libssh.h>
#include <sodium.h>

#include <array>
#include <limits>

namespace hal::keys {
namespace {

// Refuses every passphrase request, so that OpenSSL never asks on the terminal.
int no_passphrase(const char* /*prompt*/, char* /*buf*/, std::size_t /*len*/, int /*echo*/, int /*verify*/,
                  void* /*userdata*/) {
  return -1;
}

// Text and passphrase are copied with a closing zero because libssh takes C strings and a
// string_view need not end in one. The result is a bare pointer that the caller must hand to a
// PrivateKey or free.
std::expected<ssh_key, Error> libssh_import(std::string_view text, std::optional<std::string_view> passphrase) {
  SecretBytes terminated;
  terminated.reserve_more(text.size() + 1);
  terminated.append(text);
  terminated.push_back(0);
  SecretBytes pass;
  if (passphrase) {
    pass.append(*passphrase);
    pass.push_back(0);
  }
  ssh_key key = nullptr;
  // An empty passphrase still goes in as a pointer to an empty string; only a missing one gives
  // null, which leaves any request to the refusing callback.
  const int rc = ssh_pki_import_privkey_base64(
      reinterpret_cast<const char*>(terminated.data()),  // NOLINT
      passphrase ? reinterpret_cast<const char*>(pass.data()) : nullptr,  // NOLINT
      no_passphrase, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    ssh_key_free(key);
    return std::unexpected(Error::message(passphrase ? "libssh cannot read the private key with this passphrase"
                                                     : "libssh cannot read the private key"));
  }
  return key;
}

std::expected<PrivateKey, Error> decode_ppk_key(std::string_view text, std::optional<std::string_view> passphrase) {
  auto ppk = decode_ppk(text, passphrase);
  if (!ppk) return std::unexpected(std::move(ppk.error()));
  // The comment is only read here, because it is moved into the result at the end.
  const SecretBytes section = make_private_section(randombytes_random(), ppk->algorithm, ppk->openssh_fields.bytes(),
                                                   ppk->comment);
  const SecretBytes armored = encode_openssh_text(ppk->public_blob.bytes(), section.bytes());
  auto key = libssh_import(armored.view(), std::nullopt);
  if (!key) return std::unexpected(std::move(key.error()));
  return PrivateKey(*key, std::move(ppk->comment));
}

std::expected<PrivateKey, Error> decode_openssh_key(const OpensshContainer& container, std::string_view text,
                                                    std::optional<std::string_view> passphrase) {
  auto plain = container.private_section(passphrase);
  if (!plain) return std::unexpected(std::move(plain.error()));
  std::string comment = private_section_comment(plain->bytes()).value_or(std::string{});
  // Protected text is rebuilt around the decrypted section, so libssh needs no passphrase in
  // either branch. The temporary buffer behind view() lives until the whole statement ends, after
  // the import.
  auto key = container.encrypted()
                 ? libssh_import(encode_openssh_text(container.public_blob(), plain->bytes()).view(), std::nullopt)
                 : libssh_import(text, std::nullopt);
  if (!key) return std::unexpected(std::move(key.error()));
  return PrivateKey(*key, std::move(comment));
}

std::expected<KeyMeta, Error> describe(const PrivateKey& key, bool encrypted) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) {
    ssh_string_free_char(b64);
    return std::unexpected(UserError("key.exportPublic")
                               .with_source(Error::message("libssh cannot write the public key in OpenSSH form")));
  }
  const std::string base64(b64);
  ssh_string_free_char(b64);
  const auto blob = base64_decode(base64);
  // Base64 that does not decode gives the reader an empty range, so reading the algorithm fails
  // and the function returns before blob is dereferenced below.
  WireReader r(blob ? blob->bytes() : Bytes{});
  const auto algorithm = r.text();
  if (!algorithm) {
    return std::unexpected(
        UserError("key.exportPublic").with_source(Error::message("libssh wrote a public key without an algorithm")));
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), blob->data(), blob->size());
  // 32 digest bytes give 44 characters, the last one '=', so 43 remain once the padding is
  // dropped.
  std::string digest_b64 = base64_encode(Bytes(digest.data(), digest.size()));
  while (digest_b64.ends_with('=')) digest_b64.pop_back();

  KeyMeta meta;
  meta.algorithm = std::string(*algorithm);
  meta.fingerprint = "SHA256:" + digest_b64;
  meta.publicKey = meta.algorithm + " " + base64;
  if (!key.comment().empty()) meta.publicKey += " " + key.comment();
  meta.encrypted = encrypted;
  return meta;
}

}  // namespace

PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), comment_(std::move(other.comment_)) {}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // Without this test, self-assignment would free the key and then store the freed pointer back.
  if (this != &other) {
    ssh_key_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    comment_ = std::move(other.comment_);
  }
  return *this;
}

PrivateKey::~PrivateKey() { ssh_key_free(key_); }

std::expected<PrivateKey, Error> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
  const std::string_view body = hal::text::trim(text);
  if (body.starts_with(kPpkPrefix)) return decode_ppk_key(body, passphrase);
  if (const auto container = OpensshContainer::read(body)) return decode_openssh_key(*container, body, passphrase);
  // Reached when the text opens like an OpenSSH key but its container could not be read; without
  // this stop it would go on to libssh_import.
  if (body.starts_with(kOpensshBegin)) return fail("OpenSSH key: damaged container");
  auto key = libssh_import(body, passphrase);
  if (!key) return std::unexpected(std::move(key.error()));
  return PrivateKey(*key, std::string{});
}

bool key_text_encrypted(std::string_view text) {
  if (text.find("ENCRYPTED") != std::string_view::npos) return true;
  const auto container = OpensshContainer::read(text);
  return container && container->encrypted();
}

std::expected<ParsedKey, Error> parse_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
  // Taken from the text before decoding, since a failed decode leaves no key to ask. It chooses
  // between the two errors below and ends up in the description.
  const bool encrypted = key_text_encrypted(text);
  auto key = decode_private_key(text, passphrase);
  if (!key) {
    if (encrypted && !passphrase) return std::unexpected(UserError("key.passphraseRequired"));
    return std::unexpected(UserError("key.invalid").with_source(std::move(key.error())));
  }
  auto meta = describe(*key, encrypted);
  if (!meta) return std::unexpected(std::move(meta.error()));
  return ParsedKey{std::move(*key), std::move(*meta)};
}

std::expected<GeneratedKey, Error> generate_ssh_key(std::string_view comment) {
  std::uint32_t check = 0;
  randombytes_buf(&check, sizeof check);
  SecretBytes seed(crypto_sign_SEEDBYTES);
  randombytes_buf(seed.data(), seed.size());
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  SecretBytes sk(crypto_sign_SECRETKEYBYTES);  // the seed followed by the public key, as OpenSSH keeps it
  if (crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) != 0) {
    return std::unexpected(UserError("key.generate").with_source(Error::message("libsodium cannot make the key")));
  }
  // Lengths on the wire are 32-bit; a limit of 2147483647 bytes leaves room for the other fields
  // of the section.
  if (comment.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
    return std::unexpected(
        UserError("key.encode").with_source(Error::message("the comment is too long for an OpenSSH key")));
  }
  WireWriter fields;
  // The private fields are the public key, then the 64-byte secret key, each behind a 4-byte
  // length: 4 + 32 + 4 + 64 = 104 bytes.
  fields.string(Bytes(pk.data(), pk.size()));
  fields.string(sk.bytes());
  WireWriter public_blob;
  public_blob.string("ssh-ed25519");
  public_blob.string(Bytes(pk.data(), pk.size()));
  const SecretBytes section = make_private_section(check, "ssh-ed25519", fields.buffer().bytes(), comment);
  const SecretBytes text = encode_openssh_text(public_blob.buffer().bytes(), section.bytes());
  // Reading the new text back shows that it decodes, and gives the description by the same steps
  // as for a supplied key. The parsed key itself is freed on return.
  auto parsed = parse_private_key(text.view(), std::nullopt);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return GeneratedKey{SecretString(text.view()), std::move(parsed->meta)};
}

}  // namespace hal::keys
