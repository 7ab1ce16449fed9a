#pragma once
// Keyboard, mouse and text input for an open remote-desktop session, as the front-end sends it.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/model/mapping.hpp"

namespace hal::model {

struct RdpMouseMove {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const RdpMouseMove&, const RdpMouseMove&) = default;
};
// Button 0 left, 1 middle, 2 right, 3 and 4 the fourth and fifth.
struct RdpMouseButton {
  std::uint8_t button = 0;
  bool pressed = false;
  friend bool operator==(const RdpMouseButton&, const RdpMouseButton&) = default;
};
// Wheel units, 120 to a notch; a positive vertical amount scrolls up.
struct RdpWheel {
  bool vertical = true;
  std::int16_t units = 0;
  friend bool operator==(const RdpWheel&, const RdpWheel&) = default;
};
// A scan code of 0xE000 or more is an extended key.
struct RdpKey {
  std::uint16_t scancode = 0;
  bool pressed = false;
  friend bool operator==(const RdpKey&, const RdpKey&) = default;
};
struct RdpReleaseAll {
  friend bool operator==(const RdpReleaseAll&, const RdpReleaseAll&) = default;
};
struct RdpText {
  std::string text;
  friend bool operator==(const RdpText&, const RdpText&) = default;
};

// One input, tagged by `type` (read only).
struct RdpInput : std::variant<RdpMouseMove, RdpMouseButton, RdpWheel, RdpKey, RdpReleaseAll, RdpText> {
  using MouseMove = RdpMouseMove;
  using MouseButton = RdpMouseButton;
  using Wheel = RdpWheel;
  using Key = RdpKey;
  using ReleaseAll = RdpReleaseAll;
  using Text = RdpText;
  using variant::variant;
  using variant::operator=;
};

// The `inputs` argument of rdp_input: a list of inputs in order; one bad element fails the whole list.
json::ReadResult<std::vector<RdpInput>> read_rdp_inputs(const json::Value& inputs);

}  // namespace hal::model

template <>
struct hal::json::Record<hal::model::RdpMouseMove> {
  using T = hal::model::RdpMouseMove;
  static constexpr std::string_view name = "RdpInput::MouseMove";
  static constexpr auto fields = std::tuple{field("x", &T::x), field("y", &T::y)};
};
template <>
struct hal::json::Record<hal::model::RdpMouseButton> {
  using T = hal::model::RdpMouseButton;
  static constexpr std::string_view name = "RdpInput::MouseButton";
  static constexpr auto fields = std::tuple{field("button", &T::button), field("pressed", &T::pressed)};
};
template <>
struct hal::json::Record<hal::model::RdpWheel> {
  using T = hal::model::RdpWheel;
  static constexpr std::string_view name = "RdpInput::Wheel";
  static constexpr auto fields = std::tuple{field("vertical", &T::vertical), field("units", &T::units)};
};
template <>
struct hal::json::Record<hal::model::RdpKey> {
  using T = hal::model::RdpKey;
  static constexpr std::string_view name = "RdpInput::Key";
  static constexpr auto fields = std::tuple{field("scancode", &T::scancode), field("pressed", &T::pressed)};
};
template <>
struct hal::json::Record<hal::model::RdpReleaseAll> {
  static constexpr std::string_view name = "RdpInput::ReleaseAll";
  static constexpr auto fields = std::tuple{};
};
template <>
struct hal::json::Record<hal::model::RdpText> {
  static constexpr std::string_view name = "RdpInput::Text";
  static constexpr auto fields = std::tuple{field("text", &hal::model::RdpText::text)};
};
template <>
struct hal::json::Tagged<hal::model::RdpInput::variant> {
  static constexpr std::string_view name = "RdpInput";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 6> names{"mouseMove", "mouseButton", "wheel",
                                                         "key",       "releaseAll",  "text"};
};
