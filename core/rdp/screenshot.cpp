/*
 * Makes a PNG of the desktop in three steps: choose a whole reduction factor from the width,
 * average the pixels block by block into packed RGB, and encode the result in memory. An empty
 * image is caught in one place, the encoder, so the earlier steps may hand on a size of zero.
 */
#include "core/rdp/screenshot.hpp"

#include <png.h>

#include <string>

namespace hal::rdp {

// Adding 1439 rounds the division up: 1440 gives 2879 / 1440 = 1, 1441 gives 2880 / 1440 = 2. A
// width of 0 would give 0, which is raised to 1 because the factor is used as a divisor.
std::uint32_t screenshot_factor(std::uint32_t width) noexcept {
  const std::uint32_t f = (width + 1439) / 1440;
  return f == 0 ? 1 : f;
}

std::vector<std::uint8_t> reduce_rgb(const FramebufferView& fb, std::uint32_t f, std::uint32_t& width,
                                     std::uint32_t& height) {
  // Columns and rows that do not fill a whole block are dropped: 1921 x 1081 with factor 2 becomes
  // 960 x 540. A height below the factor becomes 0.
  width = fb.width / f;
  height = fb.height / f;
  std::vector<std::uint8_t> out(std::size_t{width} * height * 3);
  if (f == 1) {
    for (std::uint32_t y = 0; y < height; ++y) {
      // Source rows are found by the stride, which may be larger than four bytes times the width;
      // the fourth byte of each pixel is left out.
      const std::uint8_t* src = fb.data + std::size_t{y} * fb.stride;
      std::uint8_t* dst = out.data() + std::size_t{y} * width * 3;
      for (std::uint32_t x = 0; x < width; ++x) {
        dst[x * 3] = src[x * 4];
        dst[x * 3 + 1] = src[x * 4 + 1];
        dst[x * 3 + 2] = src[x * 4 + 2];
      }
    }
    return out;
  }
  // Per output row: the sums of its f source rows, column block by column block.
  std::vector<std::uint32_t> sums(std::size_t{width} * 3);
  const std::uint32_t area = f * f;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0U);
    for (std::uint32_t r = 0; r < f; ++r) {
      const std::uint8_t* src = fb.data + std::size_t{y * f + r} * fb.stride;
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = src + std::size_t{x} * f * 4;
        for (std::uint32_t c = 0; c < f; ++c, p += 4) {
          sums[x * 3] += p[0];
          sums[x * 3 + 1] += p[1];
          sums[x * 3 + 2] += p[2];
        }
      }
    }
    std::uint8_t* dst = out.data() + std::size_t{y} * width * 3;
    // The division rounds down: a 2 x 2 block summing to 1019 gives 254.
    for (std::size_t i = 0; i < sums.size(); ++i) dst[i] = static_cast<std::uint8_t>(sums[i] / area);
  }
  return out;
}

namespace {

struct PngWriter {
  std::vector<std::uint8_t>* out;
  std::string error;
};

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
  w->out->insert(w->out->end(), data, data + length);
}
void on_flush(png_structp) {}
// libpng does not allow an error handler to return. The text is kept in the writer first, since
// the jump carries only a number.
void on_error(png_structp png, png_const_charp message) {
  auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
  w->error = message != nullptr ? message : "PNG encoder failure";
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

}  // namespace

// `rgb` must hold width * height * 3 bytes, as the rows are read without a check of its size.
std::expected<std::vector<std::uint8_t>, Error> encode_png(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                                           std::uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected(Error::message("the image is empty"));
  std::vector<std::uint8_t> out;
  PngWriter writer{&out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, on_error, on_warning);
  if (png == nullptr) return std::unexpected(Error::message("the PNG encoder could not start"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(Error::message("the PNG encoder could not start"));
  }
  // libpng reports failures by jumping back here; nothing with a destructor lives between here and the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(Error::message(writer.error));
  }
  png_set_write_fn(png, &writer, on_write, on_flush);
  png_set_compression_level(png, 2);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb.data() + std::size_t{y} * width * 3));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::expected<RdpScreenshot, Error> rdp_screenshot_png(const FramebufferView& fb) {
  const std::uint32_t f = screenshot_factor(fb.width);
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
  // Without a framebuffer the size stays 0 x 0, so encode_png fails and that failure is wrapped
  // like any other.
  if (fb.data != nullptr) rgb = reduce_rgb(fb, f, w, h);
  auto png = encode_png(rgb, w, h);
  if (!png) return std::unexpected(Error(UserError("rdp.screenshot").with_source(std::move(png.error()))));
  // A desktop 1920 wide has factor 2 and thus scale 0.5.
  return RdpScreenshot{std::move(*png), w, h, 1.0f / static_cast<float>(f)};
}

}  // namespace hal::rdp
