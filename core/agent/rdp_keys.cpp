/*
 * Turns key names joined by "+" into keyboard records. rdp_key_inputs cuts the text at the plus
 * signs, has rdp_key_code look up each piece, and builds the presses and releases from the
 * collected codes. rdp_key_code tries a single character first, then a function key, then the
 * table of names. Nothing is kept between calls.
 */
#include "core/agent/rdp_keys.hpp"

#include <array>

#include "core/model/text.hpp"

namespace hal::agent {
namespace {

// A name must be written in small letters here, since same_name lowers only the caller's text. The
// code needs 16 bits because an extended key has 0xE0 in its high byte.
struct Named {
  std::string_view name;
  std::uint16_t code;
};

// The named keys; "f1" to "f12", letters and digits are read by rdp_key_code itself.
constexpr Named kNames[] = {
    {"ctrl", 0x1D},     {"control", 0x1D},    {"alt", 0x38},           {"shift", 0x2A},    {"win", 0xE05B},
    {"cmd", 0xE05B},    {"meta", 0xE05B},     {"super", 0xE05B},       {"menu", 0xE05D},   {"apps", 0xE05D},
    {"enter", 0x1C},    {"return", 0x1C},     {"esc", 0x01},           {"escape", 0x01},   {"tab", 0x0F},
    {"space", 0x39},    {"backspace", 0x0E},  {"del", 0xE053},         {"delete", 0xE053}, {"ins", 0xE052},
    {"insert", 0xE052}, {"home", 0xE047},     {"end", 0xE04F},         {"pgup", 0xE049},   {"pageup", 0xE049},
    {"pgdn", 0xE051},   {"pagedown", 0xE051}, {"up", 0xE048},          {"down", 0xE050},   {"left", 0xE04B},
    {"right", 0xE04D},  {"prtsc", 0xE037},    {"printscreen", 0xE037},
};

// The make codes of the letters a to z on the US layout, by row of the keyboard.
constexpr std::array<std::uint8_t, 26> kLetters{
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,  // a to m
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,  // n to z
};

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the name, its ASCII capitals taken as small letters, is the (small-letter) word.
bool same_name(std::string_view name, std::string_view word) noexcept {
  if (name.size() != word.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(name[i]) != word[i]) return false;
  }
  return true;
}

// "f" and a decimal number 1 to 12, leading zeros allowed.
std::optional<std::uint16_t> function_key(std::string_view name) noexcept {
  if (name.size() < 2 || ascii_lower(name[0]) != 'f') return std::nullopt;
  unsigned n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so n never grows past 129 and a long number cannot overflow;
    // "f012" still gives 12.
    if (n > 12) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  // F1 to F10 have consecutive codes from 0x3B, so "f10" gives 0x44. F11 and F12 lie outside that
  // run.
  if (n <= 10) return static_cast<std::uint16_t>(0x3B + n - 1);
  return static_cast<std::uint16_t>(n == 11 ? 0x57 : 0x58);
}

}  // namespace

std::optional<std::uint16_t> rdp_key_code(std::string_view name) noexcept {
  const std::string_view key = text::trim(name);
  // A single character is settled here, so "f" is the letter key and never reaches function_key.
  if (key.size() == 1) {
    const char c = ascii_lower(key[0]);
    if (c >= 'a' && c <= 'z') return kLetters[static_cast<std::size_t>(c - 'a')];
    // Zero comes after nine in the digit row: '9' gives 0x0A and '0' gives 0x0B.
    if (c == '0') return 0x0B;
    if (c >= '1' && c <= '9') return static_cast<std::uint16_t>(0x02 + (c - '1'));
    return std::nullopt;
  }
  if (auto f = function_key(key)) return f;
  for (const auto& n : kNames) {
    if (same_name(key, n.name)) return n.code;
  }
  return std::nullopt;
}

std::expected<std::vector<model::RdpInput>, Error> rdp_key_inputs(std::string_view keys) {
  std::vector<std::uint16_t> codes;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = keys.find('+', start);
    const std::string_view piece = keys.substr(start,
                                               plus == std::string_view::npos ? std::string_view::npos : plus - start);
    auto code = rdp_key_code(piece);
    if (!code) return std::unexpected(Error(UserError("agent.unknownKey").with_param("key", text::trim(piece))));
    codes.push_back(*code);
    if (plus == std::string_view::npos) break;
    // With a trailing plus, start equals the length; substr then yields an empty piece, so "ctrl+"
    // is refused.
    start = plus + 1;
  }
  // Records are built only once all names are known, so a bad name never leaves a key held down.
  // "ctrl+c" gives 0x1D down, 0x2E down, 0x2E up, 0x1D up.
  std::vector<model::RdpInput> inputs;
  inputs.reserve(codes.size() * 2);
  for (auto code : codes) inputs.emplace_back(model::RdpKey{code, true});
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) inputs.emplace_back(model::RdpKey{*it, false});
  return inputs;
}

}  // namespace hal::agent
