#pragma once
// Ids of records: 16-byte UUIDs, written as 36-character lower-case hyphenated text.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hal {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random version-4 UUID.
  static Uuid random();
  // Reads the four spellings: 32 hex digits; 8-4-4-4-12 hyphenated; hyphenated in braces; "urn:uuid:" and
  // hyphenated. The error is the fault text that follows "UUID parsing failed: ".
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // 36-character lower-case hyphenated text.
  [[nodiscard]] std::string to_string() const;
  void append_to(std::string& out) const;

  [[nodiscard]] bool is_nil() const;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace hal

template <>
struct std::hash<hal::Uuid> {
  std::size_t operator()(const hal::Uuid& u) const noexcept {
    std::size_t h = 1469598103934665603ULL;
    for (auto b : u.bytes) h = (h ^ b) * 1099511628211ULL;
    return h;
  }
};
