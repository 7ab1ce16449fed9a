// The Frame built from a framebuffer region: exactly the region's pixels, row by row, with alpha 255, for
// regions along the screen's edges and past them, from a framebuffer whose rows carry padding.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/rdp/frame.hpp"

namespace {

using namespace hal;
using namespace hal::rdp;

constexpr std::uint32_t kCopyWidth = 7, kCopyHeight = 5, kPad = 12, kStride = kCopyWidth * 4 + kPad;

// Every pixel distinct, alpha bytes neither 0 nor 255 throughout, padding bytes 0xEE.
std::vector<std::uint8_t> framebuffer() {
  std::vector<std::uint8_t> px(std::size_t{kStride} * kCopyHeight, 0xEE);
  for (std::uint32_t y = 0; y < kCopyHeight; ++y) {
    for (std::uint32_t x = 0; x < kCopyWidth; ++x) {
      std::uint8_t* p = px.data() + std::size_t{y} * kStride + std::size_t{x} * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(16 * y + x);
      p[3] = static_cast<std::uint8_t>(y % 2 == 0 ? 0 : 0x80 + x);
    }
  }
  return px;
}

// The frame's bytes worked out pixel by pixel for the clamped rectangle x0..x1, y0..y1.
std::vector<std::uint8_t> expected(const std::vector<std::uint8_t>& px, std::uint32_t x0, std::uint32_t y0,
                                   std::uint32_t x1, std::uint32_t y1) {
  const std::uint32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
  std::vector<std::uint8_t> out{1, static_cast<std::uint8_t>(x0), 0, static_cast<std::uint8_t>(y0),
                                0, static_cast<std::uint8_t>(w),  0, static_cast<std::uint8_t>(h),
                                0};
  for (std::uint32_t y = y0; y <= y1; ++y) {
    for (std::uint32_t x = x0; x <= x1; ++x) {
      const std::uint8_t* p = px.data() + std::size_t{y} * kStride + std::size_t{x} * 4;
      out.insert(out.end(), {p[0], p[1], p[2], 255});
    }
  }
  return out;
}

TEST(RdpFrameCopy, EdgeRegionsCopyOnlyTheirPixels) {
  const std::vector<std::uint8_t> px = framebuffer();
  const std::vector<std::uint8_t> before = px;
  const FramebufferView fb{px.data(), kCopyWidth, kCopyHeight, kStride};
  struct Case {
    std::string name;
    Region region;
    std::uint32_t x0, y0, x1, y1;  // what the frame must cover
  };
  const std::vector<Case> cases{
      {"whole screen", {0, 0, kCopyWidth - 1, kCopyHeight - 1}, 0, 0, kCopyWidth - 1, kCopyHeight - 1},
      {"top-left pixel", {0, 0, 0, 0}, 0, 0, 0, 0},
      {"bottom-right pixel",
       {kCopyWidth - 1, kCopyHeight - 1, kCopyWidth - 1, kCopyHeight - 1},
       kCopyWidth - 1,
       kCopyHeight - 1,
       kCopyWidth - 1,
       kCopyHeight - 1},
      {"right column",
       {kCopyWidth - 1, 0, kCopyWidth - 1, kCopyHeight - 1},
       kCopyWidth - 1,
       0,
       kCopyWidth - 1,
       kCopyHeight - 1},
      {"bottom row",
       {0, kCopyHeight - 1, kCopyWidth - 1, kCopyHeight - 1},
       0,
       kCopyHeight - 1,
       kCopyWidth - 1,
       kCopyHeight - 1},
      {"inner block", {2, 1, 4, 3}, 2, 1, 4, 3},
      {"past the right and bottom edges", {5, 3, 300, 200}, 5, 3, kCopyWidth - 1, kCopyHeight - 1},
      {"wholly outside", {100, 100, 200, 200}, kCopyWidth - 1, kCopyHeight - 1, kCopyWidth - 1, kCopyHeight - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = frame_event(fb, c.region);
    ASSERT_TRUE(event.has_value());
    const auto& frame = std::get<session::Frame>(event->value);
    EXPECT_EQ((std::vector<std::uint32_t>{frame.x, frame.y, frame.width, frame.height}),
              (std::vector<std::uint32_t>{c.x0, c.y0, c.x1 - c.x0 + 1, c.y1 - c.y0 + 1}));
    EXPECT_TRUE(frame.rgba.empty());
    EXPECT_EQ(frame.framed, expected(px, c.x0, c.y0, c.x1, c.y1));
  }
  EXPECT_EQ(px, before);  // the framebuffer's own alpha bytes stay as they were
}

// A region as wide as a real desktop's row, so that the copy's wide paths run, with pixels that differ per
// column and a window one pixel in from each side.
TEST(RdpFrameCopy, WideRowsKeepEveryPixel) {
  constexpr std::uint32_t w = 1921, h = 3, stride = w * 4 + 4;
  std::vector<std::uint8_t> px(std::size_t{stride} * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + std::size_t{y} * stride + std::size_t{x} * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(x >> 8);
      p[2] = static_cast<std::uint8_t>(y);
      p[3] = static_cast<std::uint8_t>(x * 7);
    }
  }
  const FramebufferView fb{px.data(), w, h, stride};
  auto event = frame_event(fb, {1, 0, w - 2, h - 1});
  ASSERT_TRUE(event.has_value());
  const auto& framed = std::get<session::Frame>(event->value).framed;
  ASSERT_EQ(framed.size(), 9 + std::size_t{w - 2} * h * 4);
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 1; x < w - 1; ++x) {
      const std::uint8_t* got = framed.data() + 9 + (std::size_t{y} * (w - 2) + (x - 1)) * 4;
      const std::uint8_t* src = px.data() + std::size_t{y} * stride + std::size_t{x} * 4;
      if (got[0] != src[0] || got[1] != src[1] || got[2] != src[2] || got[3] != 255) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0U);
}

}  // namespace
