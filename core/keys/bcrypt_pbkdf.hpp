#pragma once
// bcrypt_pbkdf, the key derivation of passphrase-protected OpenSSH private keys: PBKDF2-like rounds of
// bcrypt over SHA-512 of the passphrase and salt, with OpenSSH's non-linear spreading of the output.
// Blowfish is built in; its initial state (the hexadecimal digits of pi) is computed once on first use.

#include <array>
#include <cstdint>
#include <span>

namespace hal::keys {

// Fills `out` (1 to 1024 bytes) from the passphrase and salt (1 byte to 1 MiB) with `rounds` (at least 1)
// rounds. False when an argument is out of those bounds; the passphrase may be empty.
[[nodiscard]] bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                                std::uint32_t rounds, std::span<std::uint8_t> out);

// Blowfish's initial P-array (18 words) and S-boxes (4 x 256 words): the fractional hexadecimal digits of
// pi, in that order. Exposed for tests.
struct BlowfishInit {
  std::array<std::uint32_t, 18> p;
  std::array<std::array<std::uint32_t, 256>, 4> s;
};
[[nodiscard]] const BlowfishInit& blowfish_init();

}  // namespace hal::keys
