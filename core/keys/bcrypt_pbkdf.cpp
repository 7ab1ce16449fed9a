/*
 * Derives key bytes from a passphrase and a salt. The Blowfish start tables are worked out as
 * digits of pi in long fixed-point arithmetic, once, and then only read. bcrypt_pbkdf hashes the
 * passphrase once and the salt anew for each output block; bcrypt_hash mixes both hashes into its
 * own copy of the tables and encrypts a fixed text with them. Each later round takes its salt from
 * the previous result, and the XOR of all rounds is scattered over the output.
 */
#include "core/keys/bcrypt_pbkdf.hpp"
#include "core/runtime/window_thread.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace hal::keys {
namespace {

// Fixed-point numbers with one integer word and `kFraction` fraction words (base 2^32, most significant
// first), enough for the 1042 words of the Blowfish state plus guard words.
constexpr std::size_t kStateWords = 18 + 4 * 256;
// Division cuts off below the last word; the four extra low words take up these errors before they
// reach the 1042 words in use.
constexpr std::size_t kFraction = kStateWords + 4;
using Fixed = std::vector<std::uint32_t>;

// Divides in place; the words before `from` are known to be zero.
void divide(Fixed& x, std::uint32_t d, std::size_t from = 0) {
  // The remainder stays below d, so each quotient fits 32 bits. 1 divided by 5 gives word 0 = 0
  // with remainder 1, then word 1 = 2^32 / 5 = 0x33333333, again with remainder 1.
  std::uint64_t rem = 0;
  for (std::size_t i = from; i < x.size(); ++i) {
    const std::uint64_t cur = (rem << 32) | x[i];
    x[i] = static_cast<std::uint32_t>(cur / d);
    rem = cur % d;
  }
}

void add(Fixed& acc, const Fixed& x) {
  std::uint64_t carry = 0;
  for (std::size_t i = acc.size(); i-- > 0;) {
    const std::uint64_t sum = std::uint64_t{acc[i]} + x[i] + carry;
    acc[i] = static_cast<std::uint32_t>(sum);
    carry = sum >> 32;
  }
}

void subtract(Fixed& acc, const Fixed& x) {
  std::uint64_t borrow = 0;
  for (std::size_t i = acc.size(); i-- > 0;) {
    // Needs 64 bits, as 0xffffffff plus a borrow is 2^32. A borrow lends the word 2^32: 0 - 1
    // becomes 0xffffffff and takes 1 from the next higher word.
    const std::uint64_t sub = std::uint64_t{x[i]} + borrow;
    borrow = acc[i] < sub ? 1 : 0;
    acc[i] = static_cast<std::uint32_t>((std::uint64_t{acc[i]} + (borrow << 32)) - sub);
  }
}

// arctan(1/x) = sum over k of (-1)^k / ((2k+1) x^(2k+1)).
Fixed arctan_inverse(std::uint32_t x) {
  Fixed sum(kFraction + 1, 0);
  Fixed power(kFraction + 1, 0);
  power[0] = 1;
  divide(power, x);
  Fixed term(power.size());
  std::size_t lead = 0;  // the words of `power` before it are zero
  for (std::uint32_t k = 0; lead < power.size(); ++k) {
    // The previous pass may have left digits in words that are zero by now.
    std::fill(term.begin(), term.begin() + static_cast<std::ptrdiff_t>(lead), 0u);
    std::copy(power.begin() + static_cast<std::ptrdiff_t>(lead), power.end(),
              term.begin() + static_cast<std::ptrdiff_t>(lead));
    divide(term, 2 * k + 1, lead);
    if (k % 2 == 0) {
      add(sum, term);
    } else {
      subtract(sum, term);
    }
    // Steps from 1/x^(2k+1) to the next odd power. The cut-off finally turns every word to zero,
    // which ends the loop.
    divide(power, x * x, lead);
    while (lead < power.size() && power[lead] == 0) ++lead;
  }
  return sum;
}

BlowfishInit compute_init() {
  // Machin: pi = 16 arctan(1/5) - 4 arctan(1/239).
  const Fixed a5 = arctan_inverse(5);
  const Fixed a239 = arctan_inverse(239);
  Fixed pi(kFraction + 1, 0);
  for (int i = 0; i < 16; ++i) add(pi, a5);
  for (int i = 0; i < 4; ++i) subtract(pi, a239);
  BlowfishInit init{};
  // Word 0 is the integer 3 and is skipped: p takes words 1 to 18, the S-boxes words 19 to 1042.
  std::size_t w = 1;
  for (auto& p : init.p) p = pi[w++];
  for (auto& box : init.s) {
    for (auto& v : box) v = pi[w++];
  }
  return init;
}

// Plain arrays: the cipher runs millions of times per key derivation, also in unoptimized builds.
struct Blowfish {
  std::uint32_t p[18];
  std::uint32_t s[4][256];

  // Takes a copy because expand overwrites the tables, while the shared start state must serve the
  // next hash unchanged.
  explicit Blowfish(const BlowfishInit& init) {
    std::copy(init.p.begin(), init.p.end(), p);
    for (std::size_t i = 0; i < 4; ++i) std::copy(init.s[i].begin(), init.s[i].end(), s[i]);
  }
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;
  ~Blowfish() {
    sodium_memzero(p, sizeof p);
    sodium_memzero(s, sizeof s);
  }

  void encipher(std::uint32_t& left, std::uint32_t& right) const noexcept {
    const std::uint32_t* s0 = s[0];
    const std::uint32_t* s1 = s[1];
    const std::uint32_t* s2 = s[2];
    const std::uint32_t* s3 = s[3];
    std::uint32_t l = left ^ p[0];
    std::uint32_t r = right;
    // Two rounds a pass: l and r trade roles instead of being swapped.
    for (std::size_t i = 1; i <= 16; i += 2) {
      r ^= (((s0[l >> 24] + s1[(l >> 16) & 0xff]) ^ s2[(l >> 8) & 0xff]) + s3[l & 0xff]) ^ p[i];
      l ^= (((s0[r >> 24] + s1[(r >> 16) & 0xff]) ^ s2[(r >> 8) & 0xff]) + s3[r & 0xff]) ^ p[i + 1];
    }
    left = r ^ p[17];
    right = l;
  }

  // Reads four bytes of `data` as a big-endian word, wrapping around at its end.
  static std::uint32_t stream_word(std::span<const std::uint8_t> data, std::size_t& pos) noexcept {
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
      // `data` must not be empty. A 64-byte hash holds 16 words, so words 16 and 17 of p reuse its
      // bytes 0 to 7.
      if (pos >= data.size()) pos = 0;
      word = (word << 8) | data[pos++];
    }
    return word;
  }

  // The state expansion of eksblowfish; with an empty `data` it is the plain Blowfish key schedule.
  void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) noexcept {
    std::size_t pos = 0;
    for (auto& word : p) word ^= stream_word(key, pos);
    pos = 0;
    std::uint32_t l = 0;
    std::uint32_t r = 0;
    std::uint32_t* targets[5] = {p, s[0], s[1], s[2], s[3]};
    const std::size_t sizes[5] = {18, 256, 256, 256, 256};
    // encipher reads the tables while they are being replaced, and l and r carry over from pair to
    // pair and table to table, so the order of filling is part of the result.
    for (std::size_t t = 0; t < 5; ++t) {
      std::uint32_t* out = targets[t];
      for (std::size_t k = 0; k < sizes[t]; k += 2) {
        if (!data.empty()) {
          l ^= stream_word(data, pos);
          r ^= stream_word(data, pos);
        }
        encipher(l, r);
        out[k] = l;
        out[k + 1] = r;
      }
    }
  }
};

constexpr std::size_t kHashSize = 32;

void bcrypt_hash(const std::uint8_t (&sha2pass)[crypto_hash_sha512_BYTES],
                 const std::uint8_t (&sha2salt)[crypto_hash_sha512_BYTES], std::uint8_t (&out)[kHashSize]) {
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  const std::span<const std::uint8_t> pass(sha2pass, crypto_hash_sha512_BYTES);
  const std::span<const std::uint8_t> salt(sha2salt, crypto_hash_sha512_BYTES);
  Blowfish bf(blowfish_init());
  bf.expand(salt, pass);
  // Together with the salted expansion above this makes 129 expansions of 521 encryptions each,
  // nearly the whole cost of a hash.
  for (int i = 0; i < 64; ++i) {
    bf.expand({}, salt);
    bf.expand({}, pass);
  }
  std::uint32_t cdata[kHashSize / 4];
  const std::span<const std::uint8_t> magic(reinterpret_cast<const std::uint8_t*>(kMagic), kHashSize);  // NOLINT
  std::size_t pos = 0;
  for (auto& word : cdata) word = Blowfish::stream_word(magic, pos);
  for (int i = 0; i < 64; ++i) {
    for (std::size_t b = 0; b < kHashSize / 4; b += 2) bf.encipher(cdata[b], cdata[b + 1]);
  }
  // The words were read high byte first but go out low byte first: 0x01020304 becomes 04 03 02 01.
  for (std::size_t i = 0; i < kHashSize / 4; ++i) {
    out[4 * i + 3] = static_cast<std::uint8_t>(cdata[i] >> 24);
    out[4 * i + 2] = static_cast<std::uint8_t>(cdata[i] >> 16);
    out[4 * i + 1] = static_cast<std::uint8_t>(cdata[i] >> 8);
    out[4 * i + 0] = static_cast<std::uint8_t>(cdata[i]);
  }
  sodium_memzero(cdata, sizeof cdata);
}

}  // namespace

const BlowfishInit& blowfish_init() {
  static const BlowfishInit init = compute_init();
  return init;
}

bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt, std::uint32_t rounds,
                  std::span<std::uint8_t> out) {
  rt::note_slow_work("derive a key (bcrypt_pbkdf)");
  if (rounds < 1 || salt.empty() || salt.size() > (1U << 20) || out.empty() || out.size() > kHashSize * kHashSize) {
    return false;
  }
  // The number of blocks, then the bytes used of each. 48 bytes give stride 2 and amount 24: block
  // 1 fills offsets 0, 2 and so on to 46, block 2 the odd ones to 47.
  const std::size_t stride = (out.size() + kHashSize - 1) / kHashSize;
  const std::size_t amount = (out.size() + stride - 1) / stride;

  std::uint8_t sha2pass[crypto_hash_sha512_BYTES];
  std::uint8_t sha2salt[crypto_hash_sha512_BYTES];
  std::uint8_t block[kHashSize];
  std::uint8_t tmp[kHashSize];
  // An empty passphrase also becomes 64 bytes here, so stream_word has a key to read.
  crypto_hash_sha512(sha2pass, passphrase.data(), passphrase.size());

  std::size_t left = out.size();
  for (std::uint32_t count = 1; left > 0; ++count) {
    const std::uint8_t count_bytes[4] = {static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                                         static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    crypto_hash_sha512_state ctx;
    crypto_hash_sha512_init(&ctx);
    crypto_hash_sha512_update(&ctx, salt.data(), salt.size());
    crypto_hash_sha512_update(&ctx, count_bytes, sizeof count_bytes);
    crypto_hash_sha512_final(&ctx, sha2salt);
    bcrypt_hash(sha2pass, sha2salt, tmp);
    std::copy(std::begin(tmp), std::end(tmp), std::begin(block));
    // Round one is done above; with `rounds` = 1 the block is that first hash alone.
    for (std::uint32_t r = 1; r < rounds; ++r) {
      crypto_hash_sha512(sha2salt, tmp, sizeof tmp);
      bcrypt_hash(sha2pass, sha2salt, tmp);
      for (std::size_t j = 0; j < kHashSize; ++j) block[j] ^= tmp[j];
    }
    // Unlike PBKDF2, the output bytes of one block are spread over the whole key.
    std::size_t i = 0;
    for (; i < std::min(amount, left); ++i) {
      const std::size_t dest = i * stride + (count - 1);
      // For 70 bytes (stride 3, amount 24) the last byte of block 2 would land at 23 * 3 + 1 = 70,
      // past the end. `i` then stays 23, so `left` drops by the bytes really written and block 3
      // supplies the remaining 23.
      if (dest >= out.size()) break;
      out[dest] = block[i];
    }
    left -= i;
  }
  sodium_memzero(sha2pass, sizeof sha2pass);
  sodium_memzero(sha2salt, sizeof sha2salt);
  sodium_memzero(block, sizeof block);
  sodium_memzero(tmp, sizeof tmp);
  return true;
}

}  // namespace hal::keys
