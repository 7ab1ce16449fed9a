#pragma once
// Screenshots of an RDP session for the agent tools: the framebuffer reduced by a whole factor to at most
// 1440 pixels wide (each pixel the average of its block), as an 8-bit RGB PNG.

#include <cstdint>
#include <expected>
#include <vector>

#include "core/model/error.hpp"
#include "core/rdp/frame.hpp"

namespace hal::rdp {

struct RdpScreenshot {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0, height = 0;
  float scale = 1.0f;  // PNG pixels per desktop pixel
};

// The reduction factor for a desktop width: ceil(width / 1440), at least 1.
[[nodiscard]] std::uint32_t screenshot_factor(std::uint32_t width) noexcept;
// The reduced image, 3 bytes per pixel; `width` and `height` receive its size.
[[nodiscard]] std::vector<std::uint8_t> reduce_rgb(const FramebufferView& fb, std::uint32_t factor,
                                                   std::uint32_t& width, std::uint32_t& height);
// An 8-bit RGB PNG of the image; an empty image fails.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_png(const std::vector<std::uint8_t>& rgb,
                                                                         std::uint32_t width, std::uint32_t height);
// The screenshot, or "rdp.screenshot" with the encoder's failure below it.
[[nodiscard]] std::expected<RdpScreenshot, Error> rdp_screenshot_png(const FramebufferView& fb);

}  // namespace hal::rdp
