#include "core/session/event.hpp"

#include <cstring>

#include "core/model/mapping.hpp"

namespace hal::session {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::vector<std::uint8_t> tagged(std::uint8_t tag, std::string_view body) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + body.size());
  out.push_back(tag);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> SessionEvent::to_frame(SessionEvent event) {
  struct Visitor {
    std::vector<std::uint8_t> operator()(Output& o) const { return tagged(0, o.bytes); }
    std::vector<std::uint8_t> operator()(Frame& f) const {
      if (!f.framed.empty()) return std::move(f.framed);
      std::vector<std::uint8_t> out;
      out.reserve(9 + f.rgba.size());
      out.push_back(1);
      put_u16(out, f.x);
      put_u16(out, f.y);
      put_u16(out, f.width);
      put_u16(out, f.height);
      out.insert(out.end(), f.rgba.begin(), f.rgba.end());
      return out;
    }
    std::vector<std::uint8_t> operator()(DesktopSize& d) const {
      std::vector<std::uint8_t> out{2};
      put_u16(out, d.width);
      put_u16(out, d.height);
      return out;
    }
    std::vector<std::uint8_t> operator()(Notice& n) const { return tagged(3, n.part.to_json()); }
    std::vector<std::uint8_t> operator()(Closed& c) const {
      std::string json;
      write_parts_json(json, c.parts);
      return tagged(4, json);
    }
    std::vector<std::uint8_t> operator()(Stats& s) const { return tagged(5, json::serialize(s.stats)); }
    std::vector<std::uint8_t> operator()(Tunnels& t) const { return tagged(6, json::serialize(t.tunnels)); }
    std::vector<std::uint8_t> operator()(Clipboard& c) const { return tagged(16, c.text); }
  };
  return std::visit(Visitor{}, event.value);
}

}  // namespace hal::session
