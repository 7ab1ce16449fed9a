/*
 * Turns a session event into the bytes sent on the channel. std::visit picks the overload for the
 * variant's current type, and the result starts with that type's tag byte. Text and JSON bodies go
 * through tagged(), while pixel frames and desktop sizes write their numbers with put_u16.
 */
#include "core/session/event.hpp"

#include <cstring>

#include "core/model/mapping.hpp"
#include "core/session/frame_tag.hpp"

namespace hal::session {
namespace {

// Low byte first whatever the machine's order: 1920 (0x0780) becomes 0x80, 0x07.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::vector<std::uint8_t> tagged(FrameTag tag, std::string_view body) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + body.size());
  out.push_back(tag_byte(tag));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> SessionEvent::to_frame(SessionEvent event) {
  struct Visitor {
    std::vector<std::uint8_t> operator()(Output& o) const { return tagged(FrameTag::output, o.bytes); }
    std::vector<std::uint8_t> operator()(Frame& f) const {
      // Already starts with its tag and header, so adding them again would shift the pixels.
      if (!f.framed.empty()) return std::move(f.framed);
      std::vector<std::uint8_t> out;
      // 9 is the tag plus four 16-bit numbers; a 64 by 64 frame takes 9 + 16384 = 16393 bytes.
      out.reserve(9 + f.rgba.size());
      out.push_back(tag_byte(FrameTag::frame));
      put_u16(out, f.x);
      put_u16(out, f.y);
      put_u16(out, f.width);
      put_u16(out, f.height);
      out.insert(out.end(), f.rgba.begin(), f.rgba.end());
      return out;
    }
    std::vector<std::uint8_t> operator()(DesktopSize& d) const {
      std::vector<std::uint8_t> out{tag_byte(FrameTag::desktop_size)};
      put_u16(out, d.width);
      put_u16(out, d.height);
      return out;
    }
    std::vector<std::uint8_t> operator()(Notice& n) const { return tagged(FrameTag::notice, n.part.to_json()); }
    std::vector<std::uint8_t> operator()(Closed& c) const {
      std::string json;
      write_parts_json(json, c.parts);
      return tagged(FrameTag::closed, json);
    }
    std::vector<std::uint8_t> operator()(Stats& s) const { return tagged(FrameTag::stats, json::serialize(s.stats)); }
    std::vector<std::uint8_t> operator()(Tunnels& t) const {
      return tagged(FrameTag::tunnels, json::serialize(t.tunnels));
    }
    std::vector<std::uint8_t> operator()(Clipboard& c) const { return tagged(FrameTag::clipboard, c.text); }
  };
  // Visits the by-value parameter as an lvalue, which lets the Frame overload move its buffer out.
  return std::visit(Visitor{}, event.value);
}

}  // namespace hal::session
