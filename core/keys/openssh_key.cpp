#include "core/keys/openssh_key.hpp"

#include "core/keys/bcrypt_pbkdf.hpp"
#include "core/keys/decode_support.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

namespace hal::keys {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kLineWidth = 70;

enum class Mode { Ctr, Cbc, Gcm, ChaChaPoly };

struct Cipher {
  std::string_view name;
  Mode mode;
  std::size_t key_len;
  std::size_t iv_len;
  std::size_t block;
  const EVP_CIPHER* (*evp)();
};

constexpr std::size_t kTagLen = 16;

constexpr std::array kCiphers{
    Cipher{"aes128-ctr", Mode::Ctr, 16, 16, 16, EVP_aes_128_ctr},
    Cipher{"aes192-ctr", Mode::Ctr, 24, 16, 16, EVP_aes_192_ctr},
    Cipher{"aes256-ctr", Mode::Ctr, 32, 16, 16, EVP_aes_256_ctr},
    Cipher{"aes128-cbc", Mode::Cbc, 16, 16, 16, EVP_aes_128_cbc},
    Cipher{"aes192-cbc", Mode::Cbc, 24, 16, 16, EVP_aes_192_cbc},
    Cipher{"aes256-cbc", Mode::Cbc, 32, 16, 16, EVP_aes_256_cbc},
    Cipher{"3des-cbc", Mode::Cbc, 24, 8, 8, EVP_des_ede3_cbc},
    Cipher{"aes128-gcm@openssh.com", Mode::Gcm, 16, 12, 16, EVP_aes_128_gcm},
    Cipher{"aes256-gcm@openssh.com", Mode::Gcm, 32, 12, 16, EVP_aes_256_gcm},
    Cipher{"chacha20-poly1305@openssh.com", Mode::ChaChaPoly, 64, 0, 8, nullptr},
};

const Cipher* find_cipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Decrypts `in` with an OpenSSL cipher; for GCM the tag is verified. False on any failure.
bool evp_decrypt(const Cipher& c, Bytes key, Bytes iv, Bytes in, Bytes tag, SecretBytes& out) {
  EvpCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), c.evp(), nullptr, nullptr, nullptr) != 1) return false;
  if (c.mode == Mode::Gcm &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1) {
    return false;
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  out.resize(in.size() + c.block);
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1) return false;
  if (c.mode == Mode::Gcm) {
    std::array<std::uint8_t, kTagLen> tag_copy{};
    std::copy(tag.begin(), tag.end(), tag_copy.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag_copy.data()) != 1) return false;
  }
  int last = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) return false;
  out.resize(static_cast<std::size_t>(written + last));
  return true;
}

// OpenSSH's chacha20-poly1305 with sequence number 0 and no length field: the Poly1305 key is the first
// keystream block of the first 32 key bytes, the payload starts at block counter 1.
bool chachapoly_decrypt(Bytes key, Bytes in, Bytes tag, SecretBytes& out) {
  const std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
  std::array<std::uint8_t, crypto_onetimeauth_poly1305_KEYBYTES> poly_key{};
  crypto_stream_chacha20(poly_key.data(), poly_key.size(), nonce.data(), key.data());
  const bool ok = crypto_onetimeauth_poly1305_verify(tag.data(), in.data(), in.size(), poly_key.data()) == 0;
  sodium_memzero(poly_key.data(), poly_key.size());
  if (!ok) return false;
  out.resize(in.size());
  crypto_stream_chacha20_xor_ic(out.data(), in.data(), in.size(), nonce.data(), 1, key.data());
  return true;
}

// The key fields that follow the algorithm name in a private section, skipped to reach the comment.
bool skip_key_fields(WireReader& r, std::string_view algorithm) {
  auto strings = [&r](int n) {
    for (int i = 0; i < n; ++i) {
      if (!r.string()) return false;
    }
    return true;
  };
  auto security_key_tail = [&r, &strings] {  // application, flags, key handle, reserved
    return strings(1) && r.raw(1).has_value() && strings(2);
  };
  if (algorithm == "ssh-ed25519") return strings(2);
  if (algorithm == "ssh-rsa") return strings(6);
  if (algorithm == "ssh-dss") return strings(5);
  if (algorithm.starts_with("ecdsa-sha2-")) return strings(3);
  if (algorithm == "sk-ssh-ed25519@openssh.com") return strings(1) && security_key_tail();
  if (algorithm == "sk-ecdsa-sha2-nistp256@openssh.com") return strings(2) && security_key_tail();
  return false;
}

}  // namespace

std::optional<OpensshContainer> OpensshContainer::read(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text.substr(start, kOpensshBegin.size()) != kOpensshBegin) return std::nullopt;
  const std::string_view body = text.substr(start + kOpensshBegin.size());
  const auto end = body.find(kOpensshEnd);
  if (end == std::string_view::npos) return std::nullopt;
  auto decoded = base64_decode(body.substr(0, end));
  if (!decoded || decoded->size() < kMagic.size() || decoded->view().substr(0, kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  OpensshContainer c;
  const Bytes all = decoded->bytes();
  WireReader r(all.subspan(kMagic.size()));
  const auto cipher = r.text();
  const auto kdf = r.text();
  const auto kdf_options = r.string();
  const auto count = r.uint32();
  if (!cipher || !kdf || !kdf_options || count != 1u) return std::nullopt;
  const auto public_blob = r.string();
  const auto private_section = r.string();
  if (!public_blob || !private_section) return std::nullopt;
  auto offset = [&all](Bytes part) { return static_cast<std::size_t>(part.data() - all.data()); };
  c.cipher_ = *cipher;
  c.kdf_ = *kdf;
  c.kdf_options_at_ = offset(*kdf_options);
  c.kdf_options_size_ = kdf_options->size();
  c.public_at_ = offset(*public_blob);
  c.public_size_ = public_blob->size();
  c.private_at_ = offset(*private_section);
  c.private_size_ = private_section->size();
  c.tag_at_ = c.private_at_ + c.private_size_;
  c.decoded_ = std::move(*decoded);
  return c;
}

std::expected<SecretBytes, Error> OpensshContainer::private_section(std::optional<std::string_view> passphrase) const {
  const Bytes all = decoded_.bytes();
  const Bytes section = all.subspan(private_at_, private_size_);
  SecretBytes plain;
  if (!encrypted()) {
    if (kdf_ != "none") return fail("OpenSSH key: KDF \"" + kdf_ + "\" without a cipher");
    plain = SecretBytes(section);
  } else {
    const Cipher* cipher = find_cipher(cipher_);
    if (cipher == nullptr) return fail("OpenSSH key: unsupported cipher \"" + cipher_ + "\"");
    if (kdf_ != "bcrypt") return fail("OpenSSH key: unsupported KDF \"" + kdf_ + "\"");
    if (!passphrase) return fail("OpenSSH key: the key is protected by a passphrase and none was given");
    WireReader options(all.subspan(kdf_options_at_, kdf_options_size_));
    const auto salt = options.string();
    const auto rounds = options.uint32();
    if (!salt || !rounds) return fail("OpenSSH key: damaged KDF options");
    const bool aead = cipher->mode == Mode::Gcm || cipher->mode == Mode::ChaChaPoly;
    if (section.size() % cipher->block != 0) return fail("OpenSSH key: private section is not whole cipher blocks");
    if (aead && all.size() - tag_at_ < kTagLen) return fail("OpenSSH key: the cipher's tag is missing");
    SecretBytes derived(cipher->key_len + cipher->iv_len);
    if (!bcrypt_pbkdf(as_bytes(*passphrase), *salt, *rounds, {derived.data(), derived.size()})) {
      return fail("OpenSSH key: bad KDF parameters");
    }
    const Bytes key = derived.bytes().first(cipher->key_len);
    const Bytes iv = derived.bytes().subspan(cipher->key_len);
    const Bytes tag = aead ? all.subspan(tag_at_, kTagLen) : Bytes{};
    const bool ok = cipher->mode == Mode::ChaChaPoly ? chachapoly_decrypt(key, section, tag, plain)
                                                     : evp_decrypt(*cipher, key, iv, section, tag, plain);
    if (!ok) return fail("OpenSSH key: wrong passphrase (the private section does not decrypt)");
  }
  WireReader r(plain.bytes());
  const auto check1 = r.uint32();
  const auto check2 = r.uint32();
  if (!check1 || !check2) return fail("OpenSSH key: private section too short");
  if (*check1 != *check2) {
    return fail(encrypted() ? "OpenSSH key: wrong passphrase (check integers differ)"
                            : "OpenSSH key: damaged private section (check integers differ)");
  }
  return plain;
}

std::optional<std::string> private_section_comment(Bytes section) {
  WireReader r(section);
  if (!r.uint32() || !r.uint32()) return std::nullopt;
  const auto algorithm = r.text();
  if (!algorithm || !skip_key_fields(r, *algorithm)) return std::nullopt;
  const auto comment = r.text();
  if (!comment) return std::nullopt;
  return std::string(*comment);
}

SecretBytes make_private_section(std::uint32_t check, std::string_view algorithm, Bytes key_fields,
                                 std::string_view comment) {
  WireWriter w;
  w.uint32(check);
  w.uint32(check);
  w.string(algorithm);
  w.raw(key_fields);
  w.string(comment);
  for (std::uint8_t pad = 1; w.buffer().size() % 8 != 0; ++pad) w.buffer().push_back(pad);
  return w.take();
}

SecretBytes encode_openssh_text(Bytes public_blob, Bytes private_section) {
  WireWriter w;
  w.raw(as_bytes(kMagic));
  w.string("none");
  w.string("none");
  w.string(std::string_view{});
  w.uint32(1);
  w.string(public_blob);
  w.string(private_section);
  std::string base64 = base64_encode(w.buffer().bytes());
  SecretBytes text;
  text.reserve_more(kOpensshBegin.size() + kOpensshEnd.size() + base64.size() + base64.size() / kLineWidth + 4);
  text.append(kOpensshBegin);
  text.push_back('\n');
  for (std::size_t at = 0; at < base64.size(); at += kLineWidth) {
    text.append(std::string_view(base64).substr(at, kLineWidth));
    text.push_back('\n');
  }
  text.append(kOpensshEnd);
  text.push_back('\n');
  sodium_memzero(base64.data(), base64.size());
  return text;
}

}  // namespace hal::keys
