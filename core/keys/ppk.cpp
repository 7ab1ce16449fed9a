#include "core/keys/ppk.hpp"

#include "core/keys/decode_support.hpp"
#include "core/runtime/window_thread.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <vector>

namespace hal::keys {
namespace {

std::unexpected<Error> ppk_fail(std::string_view text) {
  return std::unexpected(Error::message("PuTTY key file: " + std::string(text)));
}

// The file's lines without their line ends (LF or CR LF).
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    auto end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  // The value of the next line when it is "<key>: <value>".
  std::optional<std::string_view> header(std::string_view key) {
    const auto line = next();
    if (!line || line->size() < key.size() + 2 || line->substr(0, key.size()) != key ||
        line->substr(key.size(), 2) != ": ") {
      return std::nullopt;
    }
    return line->substr(key.size() + 2);
  }

  std::optional<std::uint32_t> number(std::string_view key) {
    const auto value = header(key);
    if (!value || value->empty()) return std::nullopt;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
    return n;
  }

  // `count` lines of base64, decoded together.
  std::optional<SecretBytes> base64_lines(std::uint32_t count) {
    SecretBytes joined;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto line = next();
      if (!line) return std::nullopt;
      joined.append(*line);
    }
    return base64_decode(joined.view());
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  // An empty value is no bytes; the library's output pointer must not be null, as an empty vector's may be.
  if (hex.empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(hex.size() / 2);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written, &end) != 0 ||
      written != out.size()) {
    return std::nullopt;
  }
  return out;
}

bool aes256_cbc_decrypt(Bytes key, Bytes iv, Bytes in, SecretBytes& out) {
  EvpCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  out.resize(in.size() + 16);
  int written = 0;
  int last = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    return false;
  }
  out.resize(static_cast<std::size_t>(written + last));
  return true;
}

// SHA-1 of the concatenation of the parts.
std::array<std::uint8_t, 20> sha1(std::initializer_list<Bytes> parts) {
  std::array<std::uint8_t, 20> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (const auto& part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The key's fields in OpenSSH order, from PuTTY's public and private blobs.
std::expected<SecretBytes, Error> openssh_fields(std::string_view algorithm, Bytes public_blob, Bytes private_blob) {
  WireReader pub(public_blob);
  WireReader priv(private_blob);
  const auto name = pub.text();
  if (!name || *name != algorithm) return ppk_fail("the public key's algorithm differs from the header's");
  WireWriter w;
  auto take = [&w](WireReader& r, int n) {
    for (int i = 0; i < n; ++i) {
      const auto s = r.string();
      if (!s) return false;
      w.string(*s);
    }
    return true;
  };
  bool ok = false;
  if (algorithm == "ssh-rsa") {
    const auto e = pub.string();
    const auto n = pub.string();
    const auto d = priv.string();
    const auto p = priv.string();
    const auto q = priv.string();
    const auto iqmp = priv.string();
    ok = e && n && d && p && q && iqmp;
    if (ok) {
      for (const auto& s : {*n, *e, *d, *iqmp, *p, *q}) w.string(s);
    }
  } else if (algorithm == "ssh-dss") {
    ok = take(pub, 4) && take(priv, 1);
  } else if (algorithm.starts_with("ecdsa-sha2-")) {
    ok = take(pub, 2) && take(priv, 1);
  } else if (algorithm == "ssh-ed25519") {
    const auto pk = pub.string();
    const auto seed = priv.string();
    if (!pk || !seed || pk->size() != crypto_sign_PUBLICKEYBYTES || seed->size() != crypto_sign_SEEDBYTES) {
      return ppk_fail("damaged Ed25519 key");
    }
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> derived{};
    SecretBytes secret(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(derived.data(), secret.data(), seed->data());
    if (sodium_memcmp(derived.data(), pk->data(), derived.size()) != 0) {
      return ppk_fail("the Ed25519 private key does not match its public key");
    }
    w.string(*pk);
    w.string(secret.bytes());
    ok = true;
  } else {
    return ppk_fail("unsupported key algorithm \"" + std::string(algorithm) + "\"");
  }
  if (!ok) return ppk_fail("damaged key data");
  return w.take();
}

}  // namespace

std::expected<PpkKey, Error> decode_ppk(std::string_view text, std::optional<std::string_view> passphrase) {
  Lines lines(text);
  const auto first = lines.next();
  if (!first || !first->starts_with(kPpkPrefix)) return ppk_fail("not a PuTTY key file");
  const std::string_view rest = first->substr(kPpkPrefix.size());
  int version = 0;
  if (rest.starts_with("2: ")) version = 2;
  if (rest.starts_with("3: ")) version = 3;
  if (version == 0) return ppk_fail("unsupported format version");
  PpkKey key;
  key.algorithm = std::string(rest.substr(3));

  const auto encryption = lines.header("Encryption");
  if (!encryption) return ppk_fail("missing Encryption line");
  const bool encrypted = *encryption != "none";
  if (encrypted && *encryption != "aes256-cbc")
    return ppk_fail("unsupported encryption \"" + std::string(*encryption) + "\"");
  const auto comment = lines.header("Comment");
  if (!comment) return ppk_fail("missing Comment line");
  key.comment = std::string(*comment);
  const auto public_lines = lines.number("Public-Lines");
  if (!public_lines) return ppk_fail("missing Public-Lines line");
  auto public_blob = lines.base64_lines(*public_lines);
  if (!public_blob) return ppk_fail("damaged public key lines");

  argon2_type argon_type = Argon2_id;
  std::uint32_t memory = 0, passes = 0, parallelism = 0;
  std::vector<std::uint8_t> salt;
  if (version == 3 && encrypted) {
    const auto kdf = lines.header("Key-Derivation");
    if (kdf == "Argon2id") {
      argon_type = Argon2_id;
    } else if (kdf == "Argon2i") {
      argon_type = Argon2_i;
    } else if (kdf == "Argon2d") {
      argon_type = Argon2_d;
    } else {
      return ppk_fail("unsupported key derivation");
    }
    const auto m = lines.number("Argon2-Memory");
    const auto t = lines.number("Argon2-Passes");
    const auto p = lines.number("Argon2-Parallelism");
    const auto s = lines.header("Argon2-Salt");
    auto salt_bytes = s ? hex_decode(*s) : std::nullopt;
    if (!m || !t || !p || !salt_bytes) return ppk_fail("damaged key derivation lines");
    memory = *m;
    passes = *t;
    parallelism = *p;
    salt = std::move(*salt_bytes);
  }
  const auto private_lines = lines.number("Private-Lines");
  if (!private_lines) return ppk_fail("missing Private-Lines line");
  auto private_blob = lines.base64_lines(*private_lines);
  if (!private_blob) return ppk_fail("damaged private key lines");
  const auto mac_text = lines.header("Private-MAC");
  const auto mac = mac_text ? hex_decode(*mac_text) : std::nullopt;
  if (!mac) return ppk_fail("missing or damaged Private-MAC line");

  if (encrypted && !passphrase) return ppk_fail("the key is protected by a passphrase and none was given");
  const std::string_view pass = encrypted ? *passphrase : std::string_view{};

  // Keys: cipher key, IV and MAC key.
  SecretBytes cipher_key(32);
  SecretBytes iv(16);
  SecretBytes mac_key;
  if (version == 2) {
    if (encrypted) {
      auto a = sha1({as_bytes(std::string_view("\0\0\0\0", 4)), as_bytes(pass)});
      auto b = sha1({as_bytes(std::string_view("\0\0\0\1", 4)), as_bytes(pass)});
      std::copy(a.begin(), a.end(), cipher_key.data());
      std::copy(b.begin(), b.begin() + 12, cipher_key.data() + 20);
      sodium_memzero(a.data(), a.size());
      sodium_memzero(b.data(), b.size());
    }
    auto m = sha1({as_bytes("putty-private-key-file-mac-key"), as_bytes(pass)});
    mac_key = SecretBytes(Bytes(m.data(), m.size()));
    sodium_memzero(m.data(), m.size());
  } else if (encrypted) {
    SecretBytes derived(80);
    rt::note_slow_work("derive a key (Argon2)");
    if (argon2_hash(passes, memory, parallelism, pass.data(), pass.size(), salt.data(), salt.size(), derived.data(),
                    derived.size(), nullptr, 0, argon_type, ARGON2_VERSION_13) != ARGON2_OK) {
      return ppk_fail("bad key derivation parameters");
    }
    std::copy_n(derived.data(), 32, cipher_key.data());
    std::copy_n(derived.data() + 32, 16, iv.data());
    mac_key = SecretBytes(derived.bytes().subspan(48, 32));
  }

  SecretBytes plain;
  if (encrypted) {
    if (private_blob->size() % 16 != 0) return ppk_fail("the private blob is not whole cipher blocks");
    if (!aes256_cbc_decrypt(cipher_key.bytes(), iv.bytes(), private_blob->bytes(), plain)) {
      return ppk_fail("the private blob does not decrypt");
    }
  } else {
    plain = std::move(*private_blob);
  }

  WireWriter mac_data;
  mac_data.string(key.algorithm);
  mac_data.string(*encryption);
  mac_data.string(key.comment);
  mac_data.string(public_blob->bytes());
  mac_data.string(plain.bytes());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> computed{};
  unsigned int computed_len = 0;
  const std::uint8_t no_key = 0;
  HMAC(version == 2 ? EVP_sha1() : EVP_sha256(), mac_key.empty() ? &no_key : mac_key.data(),
       static_cast<int>(mac_key.size()), mac_data.buffer().data(), mac_data.buffer().size(), computed.data(),
       &computed_len);
  if (mac->size() != computed_len || CRYPTO_memcmp(mac->data(), computed.data(), computed_len) != 0) {
    return ppk_fail(encrypted ? "wrong passphrase (the MAC does not match)" : "damaged file (the MAC does not match)");
  }

  auto fields = openssh_fields(key.algorithm, public_blob->bytes(), plain.bytes());
  if (!fields) return std::unexpected(std::move(fields.error()));
  key.openssh_fields = std::move(*fields);
  key.public_blob = std::move(*public_blob);
  return key;
}

}  // namespace hal::keys
