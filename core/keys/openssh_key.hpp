#pragma once
// The OpenSSH private-key format ("openssh-key-v1"): reading the container without decrypting it,
// decrypting its private section with the passphrase (bcrypt_pbkdf and the cipher), reading the comment of
// a plain private section, and writing a plain container as armored text.

#include "core/keys/wire.hpp"
#include "core/model/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace hal::keys {

inline constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
inline constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";

// A container read strictly: the armor at the start of the text, the magic, exactly one key.
class OpensshContainer {
 public:
  // Nothing when the text is not such a container (leading white space is allowed).
  [[nodiscard]] static std::optional<OpensshContainer> read(std::string_view text);

  [[nodiscard]] std::string_view cipher() const noexcept { return cipher_; }
  [[nodiscard]] std::string_view kdf() const noexcept { return kdf_; }
  [[nodiscard]] bool encrypted() const noexcept { return cipher_ != "none"; }
  [[nodiscard]] Bytes public_blob() const noexcept { return decoded_.bytes().subspan(public_at_, public_size_); }

  // The plain private section: decrypted with the passphrase when the key is protected (the passphrase is
  // not looked at otherwise). Fails on an unknown cipher or KDF, a wrong passphrase (the check integers
  // differ, or the cipher's tag does not verify) or a damaged container; the message says which.
  [[nodiscard]] std::expected<SecretBytes, Error> private_section(std::optional<std::string_view> passphrase) const;

 private:
  SecretBytes decoded_;
  std::string cipher_;
  std::string kdf_;
  std::size_t kdf_options_at_ = 0, kdf_options_size_ = 0;
  std::size_t public_at_ = 0, public_size_ = 0;
  std::size_t private_at_ = 0, private_size_ = 0;
  std::size_t tag_at_ = 0;  // the cipher's tag follows the private section
};

// The comment of a plain private section (check integers, one key, comment, padding); nothing when the
// section cannot be walked (an algorithm whose fields are not known, or a short section).
[[nodiscard]] std::optional<std::string> private_section_comment(Bytes section);

// A plain private section: the two check integers, the algorithm name, the key's own fields as given,
// the comment, then the padding 1, 2, 3... up to a multiple of 8 bytes.
[[nodiscard]] SecretBytes make_private_section(std::uint32_t check, std::string_view algorithm, Bytes key_fields,
                                               std::string_view comment);

// The armored text of a container without passphrase (cipher and KDF "none"): the BEGIN line, the base64
// of the container in lines of 70 characters, the END line, each ended by a line feed.
[[nodiscard]] SecretBytes encode_openssh_text(Bytes public_blob, Bytes private_section);

}  // namespace hal::keys
