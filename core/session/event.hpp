#pragma once
// Events of an open session and the binary frame each one travels in: a tag byte, then the body.
//   0 output (raw bytes)      1 frame (x, y, width, height as u16 LE, then RGBA rows)
//   2 desktopSize (u16 LE ×2) 3 notice (one part as JSON)   4 closed (list of parts as JSON)
//   5 stats (host figures)    6 tunnels (tunnel states)      16 clipboard (UTF-8 text)

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/session_records.hpp"

namespace hal::session {

struct Output {
  std::string bytes;
};
struct Frame {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  // When not empty: the whole frame already built (tag, header and pixels), which to_frame hands on as it is;
  // rgba then stays empty. Large frames are built this way so that their pixels are copied once.
  std::vector<std::uint8_t> framed;
};
struct DesktopSize {
  std::uint16_t width = 0, height = 0;
};
struct Notice {
  Part part;
};
struct Closed {
  std::vector<Part> parts;  // empty after a clean end
};
struct Clipboard {
  std::string text;
};
struct Stats {
  model::HostStats stats;
};
struct Tunnels {
  std::vector<model::TunnelStatus> tunnels;
};

struct SessionEvent {
  std::variant<Output, Frame, DesktopSize, Notice, Closed, Stats, Tunnels, Clipboard> value;

  [[nodiscard]] bool is_closed() const { return std::holds_alternative<Closed>(value); }
  // The frame bytes; the event's buffers are taken over.
  [[nodiscard]] static std::vector<std::uint8_t> to_frame(SessionEvent event);
};

}  // namespace hal::session
