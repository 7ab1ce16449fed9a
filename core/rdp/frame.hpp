#pragma once
// The framebuffer of an RDP session as the rest of the session sees it, the region of a batch's changes,
// the Frame event built from it, and the size a resize request asks for.

#include <cstdint>
#include <optional>
#include <utility>

#include "core/runtime/queue.hpp"
#include "core/session/event.hpp"

namespace hal::rdp {

// Rows top to bottom, `stride` bytes apart; pixels R, G, B, A.
struct FramebufferView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0, height = 0, stride = 0;
};

// An inclusive rectangle of framebuffer pixels.
struct Region {
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// Grows `pending` to the bounding box of itself and `r` (sets it when empty).
void merge_region(std::optional<Region>& pending, const Region& r);

// The region clamped to the framebuffer as a Frame event with alpha 255, built in place (tag and header
// included); none when the framebuffer is empty.
[[nodiscard]] std::optional<session::SessionEvent> frame_event(const FramebufferView& fb, const Region& region);
// Queues that frame (dropped when the queue is closed). Returns the frame's size in bytes, 0 when none.
std::size_t send_frame_region(const FramebufferView& fb, const Region& region,
                              const rt::Sender<session::SessionEvent>& events);

// The monitor size a resize request asks for: the width made even, both within 200..8192.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> adjust_monitor_size(std::uint32_t width, std::uint32_t height);

}  // namespace hal::rdp
