// RDP sessions through the commands, against freerdp-shadow-cli with NLA on a private Xvfb display; the
// frames on the session's channel are checked as bytes, the input at the server with xdotool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log/log.hpp"
#include "core/rdp/command.hpp"
#include "tests/rdp/harness.hpp"

namespace {

using namespace hal;
using namespace hal::app;
using namespace std::chrono_literals;
using hal::rdp::test::Channel;
using hal::rdp::test::eventually;
using hal::rdp::test::kPassword;
using hal::rdp::test::kUser;

class RdpShadowTest : public rdp::test::CommandsFixture {
 protected:
  static void SetUpTestSuite() {
    (void)log::install_subscriber("warn,halcyra::rdp=debug", false,
                                  [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
    dir_ = new hal::testing::TempDir("halcyra-rdp");
    display_ = new rdp::test::Display(dir_->path(), 1280, 800);
    shadow_ = new rdp::test::Shadow(dir_->path() / "shadow", *display_);
  }
  static void TearDownTestSuite() {
    delete shadow_;
    delete display_;
    delete dir_;
  }

  static inline hal::testing::TempDir* dir_ = nullptr;
  static inline rdp::test::Display* display_ = nullptr;
  static inline rdp::test::Shadow* shadow_ = nullptr;
};

const std::string kShadowId = "6f1c2a10-0000-4000-8000-000000000001";

TEST_F(RdpShadowTest, FirstOpenPinsFramesInputScreenshotAndClose) {
  save(kShadowId, "127.0.0.1", shadow_->port());
  auto ch = std::make_shared<Channel>();
  auto [good, reply] = open(kShadowId, ch);
  ASSERT_TRUE(good) << reply
                    << rdp::test::run("cat " + (dir_->path() / "shadow/shadow.log").string() + " " +
                                      (dir_->path() / "xvfb.log").string());
  const Uuid id = session_id(reply);
  EXPECT_TRUE(sessions_->contains(id));
  ASSERT_EQ(sessions_->info(id)->kind, session::SessionKind::rdp);

  // The notice came first, with the fingerprint the openssl tool computes from shadow's certificate.
  const std::string fp = shadow_->openssl_fingerprint();
  ASSERT_EQ(fp.size(), 95U) << fp;
  const std::string target = "127.0.0.1:" + std::to_string(shadow_->port());
  const auto kinds = ch->kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0],
            R"(3{"code":"rdp.certTrusted","params":{"fingerprint":")" + fp + R"(","target":")" + target + R"("}})");
  EXPECT_NE(trust_file().find("\"" + target + "\": \"" + fp + "\""), std::string::npos) << trust_file();

  // The desktop size before any frame, and frames in the root colour with alpha 255.
  ASSERT_TRUE(eventually([&] { return ch->has_frame(); }));
  const auto after = ch->kinds();
  ASSERT_GE(after.size(), 2U);
  EXPECT_EQ(after[1], "size 1280x800");
  // Frames carry the root colour, with alpha 255 (a change of the root colour is painted too).
  (void)display_->x("xsetroot -solid '#336699'");
  EXPECT_TRUE(eventually([&] { return ch->frame_with({0x33, 0x66, 0x99, 255}); })) << ch->sample();

  // Input reaches the X server.
  ok("rdp_input", R"({"sessionId":")" + id.to_string() + R"(","inputs":[{"type":"mouseMove","x":500,"y":200}]})");
  EXPECT_TRUE(eventually([&] {
    return display_->x("xdotool getmouselocation").find("x:500 y:200") != std::string::npos;
  })) << display_->x("xdotool getmouselocation");
  // Text is skipped on shadow (no Unicode input) and the session goes on.
  ok("rdp_input", R"({"sessionId":")" + id.to_string() + R"(","inputs":[{"type":"text","text":"hé"}]})");
  ok("rdp_input", R"({"sessionId":")" + id.to_string() + R"(","inputs":[{"type":"mouseMove","x":20,"y":30}]})");
  EXPECT_TRUE(
      eventually([&] { return display_->x("xdotool getmouselocation").find("x:20 y:30") != std::string::npos; }));
  // A resize without the display channel drops silently.
  ok("rdp_resize", R"({"sessionId":")" + id.to_string() + R"(","width":1000,"height":700})");

  // A screenshot of the framebuffer: factor 1 and the root colour.
  auto shot = screenshot(id);
  ASSERT_TRUE(shot.has_value()) << shot.error().display();
  EXPECT_EQ(shot->width, 1280U);
  EXPECT_EQ(shot->height, 800U);
  EXPECT_FLOAT_EQ(shot->scale, 1.0f);

  EXPECT_FALSE(ch->closed());
  EXPECT_EQ(close(id), "null");
  ASSERT_TRUE(eventually([&] { return ch->closed(); }));
  EXPECT_EQ(ch->kinds().back(), "4[]");
  EXPECT_TRUE(eventually([&] { return !sessions_->contains(id) && !sessions_->info(id); }));

  // A second open gives no notice and leaves the file alone.
  const auto written = std::filesystem::last_write_time(data_.path() / "rdp_trust.json");
  auto ch2 = std::make_shared<Channel>();
  auto [good2, reply2] = open(kShadowId, ch2);
  ASSERT_TRUE(good2) << reply2;
  ASSERT_TRUE(eventually([&] { return ch2->has_frame(); }));
  EXPECT_EQ(ch2->kinds()[0], "size 1280x800");
  EXPECT_EQ(std::filesystem::last_write_time(data_.path() / "rdp_trust.json"), written);
  // Removing the entry closes the queue: the session ends in order.
  close(session_id(reply2));
  ASSERT_TRUE(eventually([&] { return ch2->closed(); }));
  EXPECT_EQ(ch2->notices_and_closed(), (std::vector<std::string>{"4[]"}));
}

TEST_F(RdpShadowTest, WrongPasswordAndMissingOnes) {
  save(kShadowId, "127.0.0.1", shadow_->port());
  auto ch = std::make_shared<Channel>();
  auto [good, reply] = open(kShadowId, ch, R"("secret":"wrong-one","remember":false)");
  ASSERT_FALSE(good);
  EXPECT_EQ(reply.find(R"({"parts":[{"code":"rdp.login","params":{}},)"), 0U) << reply;
  const auto notices = ch->notices_and_closed();
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0].find(R"(3{"code":"rdp.certTrusted")"), 0U);
  EXPECT_TRUE(sessions_->infos().empty());

  auto ch2 = std::make_shared<Channel>();
  auto [good2, reply2] = open(kShadowId, ch2);
  ASSERT_TRUE(good2) << reply2;
  EXPECT_TRUE(ch2->notices_and_closed().empty());
  close(session_id(reply2));
  // The session's thread ends before the fixture's runtime does.
  ASSERT_TRUE(eventually([&] { return ch2->closed(); }));

  // No password typed and the vault locked; an SSH connection's id.
  auto [g3, r3] = open(kShadowId, std::make_shared<Channel>(), R"("remember":false)");
  EXPECT_FALSE(g3);
  EXPECT_EQ(r3, R"({"parts":[{"code":"auth.passwordRequired","params":{}}]})");
  const std::string ssh_id = "6f1c2a10-0000-4000-8000-000000000002";
  save(ssh_id, "127.0.0.1", 22, "ssh");
  auto [g4, r4] = open(ssh_id, std::make_shared<Channel>());
  EXPECT_FALSE(g4);
  EXPECT_EQ(r4, R"({"parts":[{"code":"conn.notFound","params":{}}]})");
  // Commands to unknown ids answer null.
  const std::string unknown = "6f1c2a10-0000-4000-8000-0000000000ff";
  EXPECT_EQ(ok("rdp_input", R"({"sessionId":")" + unknown + R"(","inputs":[]})"), "null");
  EXPECT_EQ(ok("rdp_clipboard", R"({"sessionId":")" + unknown + R"(","text":"x"})"), "null");
}

TEST_F(RdpShadowTest, ResolverFailureAndRefusedPort) {
  save(kShadowId, "127.0.0.1", rdp::test::free_port());
  auto [g, r] = open(kShadowId, std::make_shared<Channel>());
  EXPECT_FALSE(g);
  EXPECT_EQ(r.find(R"({"parts":[{"code":"net.connect","params":{"target":"127.0.0.1:)"), 0U) << r;
}

}  // namespace
