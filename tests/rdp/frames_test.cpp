// A 1920x1080 desktop on freerdp-shadow-cli: the Frame events held back while the page acknowledges nothing
// (a channel that counts what it sent as the window does), and the screenshot reduced by half.
#include <gtest/gtest.h>
#include <png.h>

#include "core/rdp/session.hpp"
#include "tests/rdp/harness.hpp"

namespace {

using namespace hal;
using namespace std::chrono_literals;
using hal::rdp::test::Channel;
using hal::rdp::test::eventually;

const std::string kFramesId = "6f1c2a10-0000-4000-8000-000000000051";
constexpr int kWidth = 1920, kHeight = 1080;

// Counts every byte it takes as the window's channel does; while held, nothing is acknowledged.
class CountingChannel : public Channel {
 public:
  CountingChannel() {
    flow_ = std::make_shared<session::Flow>([this] {
      std::lock_guard lock(mu_);
      return sent_ - acked_;
    });
  }
  bool send_bytes(Bytes bytes) override {
    {
      std::lock_guard lock(mu_);
      sent_ += bytes.size();
      if (!bytes.empty() && bytes[0] == 1) ++frame_count_;
      if (!held_) acked_ = sent_;
      peak_ = std::max(peak_, sent_ - acked_);
    }
    return Channel::send_bytes(std::move(bytes));
  }
  session::FlowPtr flow() override { return flow_; }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
    peak_ = 0;
  }
  // Acknowledges everything and goes on acknowledging at once.
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
      acked_ = sent_;
    }
    flow_->wake();
  }
  std::uint64_t undelivered() {
    std::lock_guard lock(mu_);
    return sent_ - acked_;
  }
  // How many Frame events came (without copying them).
  std::size_t frame_count() {
    std::lock_guard lock(mu_);
    return frame_count_;
  }
  std::uint64_t peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::uint64_t sent_ = 0, acked_ = 0, peak_ = 0;
  std::size_t frame_count_ = 0;
  bool held_ = false;
  session::FlowPtr flow_;
};

struct FrameAt {
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<std::uint8_t> bytes;
};
std::vector<FrameAt> frames_of(Channel& ch, std::size_t from = 0) {
  std::vector<FrameAt> out;
  const auto all = ch.frames();
  for (std::size_t i = from; i < all.size(); ++i) {
    const auto& f = all[i];
    if (f.empty() || f[0] != 1) continue;
    out.push_back({f[1] | f[2] << 8, f[3] | f[4] << 8, f[5] | f[6] << 8, f[7] | f[8] << 8, f});
  }
  return out;
}
// Whether the frame's pixel at desktop (x, y) is near this colour.
bool pixel_near(const FrameAt& f, int x, int y, std::array<int, 3> rgb) {
  if (x < f.x || y < f.y || x >= f.x + f.width || y >= f.y + f.height) return false;
  const std::size_t at = 9 + (static_cast<std::size_t>(y - f.y) * static_cast<std::size_t>(f.width) +
                              static_cast<std::size_t>(x - f.x)) *
                                 4;
  for (std::size_t k = 0; k < 3; ++k) {
    if (std::abs(int{f.bytes[at + k]} - rgb[k]) > 8) return false;
  }
  return f.bytes[at + 3] == 255;
}

// A screenshot's pixels, 3 bytes each.
struct Rgb {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  [[nodiscard]] std::array<int, 3> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * width + x) * 3;
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
  }
};
Rgb decode_png(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGB;
  Rgb out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return {};
  return out;
}
bool near(std::array<int, 3> a, std::array<int, 3> b) {
  for (std::size_t k = 0; k < 3; ++k) {
    if (std::abs(a[k] - b[k]) > 8) return false;
  }
  return true;
}

class RdpFramesTest : public rdp::test::CommandsFixture {
 protected:
  static void SetUpTestSuite() {
    rdp::test::log_to_stderr();
    desk_ = new rdp::test::ShadowDesk("halcyra-rdp-frames", kWidth, kHeight, "#404040");
  }
  static void TearDownTestSuite() { delete desk_; }
  Uuid open_session(const std::shared_ptr<Channel>& ch) {
    save(kFramesId, "127.0.0.1", desk_->shadow.port());
    auto [good, reply] = open(kFramesId, ch);
    EXPECT_TRUE(good) << reply;
    if (!good) return {};
    EXPECT_TRUE(eventually([&] { return ch->has_frame(); }));
    return session_id(reply);
  }
  void end(const Uuid& id, const std::shared_ptr<Channel>& ch) {
    close(id);
    ASSERT_TRUE(eventually([&] { return ch->closed(); }));
  }

  static inline rdp::test::ShadowDesk* desk_ = nullptr;
};

TEST_F(RdpFramesTest, UnacknowledgedFramesStayWithinTheBound) {
  auto ch = std::make_shared<CountingChannel>();
  const Uuid id = open_session(ch);
  ASSERT_FALSE(HasFailure());
  const std::uint64_t bound = rdp::frame_bound(kWidth, kHeight);
  const std::uint64_t full_frame = 9 + std::uint64_t{kWidth} * kHeight * 4;

  // The whole screen changes colour as fast as the server sends, while the page acknowledges nothing.
  ch->hold();
  {
    rdp::test::Process animation(
        // The shell ends on SIGTERM only once the xsetroot it waits for is done, so no colour of the
        // animation lands after the block.
        {"sh", "-c", "trap 'exit 0' TERM; while :; do xsetroot -solid '#a02020'; xsetroot -solid '#2020a0'; done"},
        {"DISPLAY=" + desk_->display.name()}, desk_->dir.path() / "animation.log");
    ASSERT_TRUE(eventually([&] { return ch->undelivered() >= bound; })) << ch->undelivered();
    const std::size_t held_frames = ch->frame_count();
    std::this_thread::sleep_for(2s);
    // Still drawing into the framebuffer, but no Frame went out.
    EXPECT_EQ(ch->frame_count(), held_frames);
    EXPECT_LE(ch->peak(), bound + full_frame);
  }
  // The last changes while held: the whole screen, then a small window in a corner. The session goes on
  // decoding them into its framebuffer, as a screenshot shows.
  (void)desk_->display.x("xsetroot -solid '#102030'");
  rdp::test::Process window({"xev", "-geometry", "40x40+20+20"}, {"DISPLAY=" + desk_->display.name()},
                            desk_->dir.path() / "xev.log");
  const std::array<int, 3> root{0x10, 0x20, 0x30};
  Rgb shot;
  ASSERT_TRUE(eventually([&] {
    auto taken = screenshot(id);
    if (!taken) return false;
    shot = decode_png(taken->png);
    return shot.width == kWidth / 2 && near(shot.at(shot.width - 5, shot.height - 5), root) &&
           !near(shot.at(20, 20), root);
  })) << ch->undelivered();
  const std::size_t before = ch->frames().size(), frames_before = ch->frame_count();
  EXPECT_LE(ch->peak(), bound + full_frame);

  // The acknowledgement sends one Frame with every change merged, in the current pixels.
  ch->release();
  ASSERT_TRUE(eventually([&] { return ch->frame_count() > frames_before; }));
  const FrameAt next = frames_of(*ch, before).front();
  EXPECT_EQ(next.x, 0);
  EXPECT_EQ(next.y, 0);
  EXPECT_EQ(next.width, kWidth);
  EXPECT_EQ(next.height, kHeight);
  EXPECT_TRUE(pixel_near(next, kWidth - 10, kHeight - 10, root));
  EXPECT_TRUE(pixel_near(next, 40, 40, shot.at(20, 20)));
  EXPECT_FALSE(ch->closed());
  end(id, ch);
}

// A desktop wider than 1440 pixels is reduced by a whole factor: half of 1920x1080.
TEST_F(RdpFramesTest, ScreenshotOfAWideDesktop) {
  auto ch = std::make_shared<Channel>();
  const Uuid id = open_session(ch);
  ASSERT_FALSE(HasFailure());
  (void)desk_->display.x("xsetroot -solid '#336699'");
  ASSERT_TRUE(eventually([&] { return ch->frame_with({0x33, 0x66, 0x99, 255}); }));
  auto shot = screenshot(id);
  ASSERT_TRUE(shot.has_value()) << shot.error().display();
  EXPECT_EQ(shot->width, 960U);
  EXPECT_EQ(shot->height, 540U);
  EXPECT_FLOAT_EQ(shot->scale, 0.5f);

  const Rgb rgb = decode_png(shot->png);
  EXPECT_EQ(rgb.width, 960U);
  EXPECT_EQ(rgb.height, 540U);
  // The root colour everywhere (shadow's codec is a little lossy).
  std::size_t off = 0;
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    for (std::uint32_t x = 0; x < rgb.width; ++x) off += near(rgb.at(x, y), {0x33, 0x66, 0x99}) ? 0U : 1U;
  }
  EXPECT_EQ(off, 0U);
  end(id, ch);
}

}  // namespace
