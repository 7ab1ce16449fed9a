/*
 * Turns changed parts of the framebuffer into Frame events. Changes gather through merge_region
 * into one rectangle, which send_frame_region has frame_event clamp and copy, and then queues. The
 * copy is tightly packed behind a 9-byte header, so the receiver needs no stride. Resize requests
 * get their size limits here too.
 */
#include "core/rdp/frame.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/session/frame_tag.hpp"

namespace hal::rdp {
namespace {

// Sets the alpha byte of `pixels` RGBA pixels to 255, a whole pixel at a time (the compiler vectorises it).
void make_opaque(std::uint8_t* p, std::size_t pixels) {
  // Alpha is the fourth byte in memory, which is the top byte of the word on a little-endian
  // machine and the lowest on a big-endian one.
  constexpr std::uint32_t kAlpha = std::endian::native == std::endian::little ? 0xFF000000U : 0x000000FFU;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t v;
    // memcpy makes the word access valid for any alignment of p.
    std::memcpy(&v, p + i * 4, 4);
    v |= kAlpha;
    std::memcpy(p + i * 4, &v, 4);
  }
}

}  // namespace

void merge_region(std::optional<Region>& pending, const Region& r) {
  if (!pending) {
    pending = r;
    return;
  }
  // The box also covers untouched pixels between two distant changes: (0,0)-(9,9) and
  // (100,100)-(109,109) merge into (0,0)-(109,109).
  pending->left = std::min(pending->left, r.left);
  pending->top = std::min(pending->top, r.top);
  pending->right = std::max(pending->right, r.right);
  pending->bottom = std::max(pending->bottom, r.bottom);
}

std::optional<session::SessionEvent> frame_event(const FramebufferView& fb, const Region& region) {
  if (fb.width == 0 || fb.height == 0 || fb.data == nullptr) return std::nullopt;
  const std::uint32_t x0 = std::min<std::uint32_t>(region.left, fb.width - 1);
  const std::uint32_t y0 = std::min<std::uint32_t>(region.top, fb.height - 1);
  // The maximum with x0 keeps w at least 1, even for a region whose right lies before its left. On
  // an 800-pixel-wide framebuffer, 790..900 becomes 790..799, so w is 10.
  const std::uint32_t x1 = std::max(x0, std::min<std::uint32_t>(region.right, fb.width - 1));
  const std::uint32_t y1 = std::max(y0, std::min<std::uint32_t>(region.bottom, fb.height - 1));
  const std::uint32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
  constexpr std::size_t kHeader = 9;
  const std::size_t row = std::size_t{w} * 4;
  // Reserved, not sized: the pixels are appended row by row, so the buffer is written once and never
  // cleared first.
  std::vector<std::uint8_t> out;
  out.reserve(kHeader + row * h);
  out.resize(kHeader);
  // Header fields are 16-bit little-endian: 800 is stored as 20 03.
  const auto put = [&](std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  out[0] = session::tag_byte(session::FrameTag::frame);
  put(1, x0);
  put(3, y0);
  put(5, w);
  put(7, h);
  for (std::uint32_t y = y0; y <= y1; ++y) {
    const std::uint8_t* src = fb.data + std::size_t{y} * fb.stride + std::size_t{x0} * 4;
    out.insert(out.end(), src, src + row);
    // The row just copied is still in the cache: its alpha is set there.
    make_opaque(out.data() + out.size() - row, w);
  }
  session::Frame frame;
  frame.x = static_cast<std::uint16_t>(x0);
  frame.y = static_cast<std::uint16_t>(y0);
  frame.width = static_cast<std::uint16_t>(w);
  frame.height = static_cast<std::uint16_t>(h);
  frame.framed = std::move(out);
  return session::SessionEvent{std::move(frame)};
}

std::size_t send_frame_region(const FramebufferView& fb, const Region& region,
                              const rt::Sender<session::SessionEvent>& events) {
  auto event = frame_event(fb, region);
  if (!event) return 0;
  // Read before the event is moved into the queue, and returned even if the queue is closed.
  const std::size_t size = std::get<session::Frame>(event->value).framed.size();
  (void)events.send(std::move(*event));
  return size;
}

std::pair<std::uint32_t, std::uint32_t> adjust_monitor_size(std::uint32_t width, std::uint32_t height) {
  // Made even before clamping; both limits are even, so the result stays even: 1367 gives 1366,
  // and 199 gives 198, then 200.
  width &= ~std::uint32_t{1};
  width = std::clamp<std::uint32_t>(width, 200, 8192);
  height = std::clamp<std::uint32_t>(height, 200, 8192);
  return {width, height};
}

}  // namespace hal::rdp
