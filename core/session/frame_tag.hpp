#pragma once
// The first byte of each binary session frame, by event. The page reads the same numbers (FRAME_TAGS in
// frontend/src/api.ts); a number it does not know it reports, without taking the session for closed.

#include <cstdint>

namespace hal::session {

enum class FrameTag : std::uint8_t {
  output = 0,
  frame = 1,
  desktop_size = 2,
  notice = 3,
  closed = 4,
  stats = 5,
  tunnels = 6,
  clipboard = 16,
};

// The tag as the frame's first byte.
constexpr std::uint8_t tag_byte(FrameTag tag) noexcept { return static_cast<std::uint8_t>(tag); }

}  // namespace hal::session
