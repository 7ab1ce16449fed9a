// The RDP session's pure parts: fingerprints and pins, the input encoder with its tracker, regions and
// frames, the resize adjustment, screenshots, the clipboard state and the two classifications.
#include <gtest/gtest.h>
#include <png.h>

#include <freerdp/error.h>

#include <string>
#include <vector>

#include "core/model/text.hpp"
#include "core/rdp/clipboard.hpp"
#include "core/rdp/frame.hpp"
#include "core/rdp/input.hpp"
#include "core/rdp/outcome.hpp"
#include "core/rdp/pin.hpp"
#include "core/rdp/screenshot.hpp"
#include "core/rdp/session.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace hal;
using namespace hal::rdp;
using model::RdpInput;

// A SHA-256 digest is 32 bytes, so the text has 32 pairs of hex digits and 31 colons: 64 + 31 = 95
// characters. The second half walks one trust store through its outcomes, and each check depends
// on the entries the earlier ones left, so their order matters.
TEST(RdpPin, FingerprintFormAndOutcomes) {
  const std::vector<std::uint8_t> key{1, 2, 3};
  const std::string fp = rdp_key_fingerprint(key);
  ASSERT_EQ(fp.size(), 95U);
  EXPECT_EQ(fp.substr(0, 6), "03:90:");  // SHA-256 of 01 02 03 begins 039058c6
  // Groups of three characters: indexes 0 and 1 are digits, index 2 the colon, and so on up to the
  // last pair, which has no colon after it. Lower-case hex fails here, because pins are compared
  // as text.
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i % 3 == 2) EXPECT_EQ(fp[i], ':');
    else EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(fp[i])) || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
  }

  hal::testing::TempDir dir;
  Locked<store::TrustStore> trust(dir.path() / "rdp_trust.json", store::TrustMap{});
  // The entry's key is the lower-cased host plus the port, so "Server.Example" and
  // "server.example" share one on 3389, while 3390 starts its own.
  EXPECT_EQ(check_rdp_certificate(trust, "Server.Example", 3389, "AA", false).value(), RdpPin::NewlyTrusted);
  EXPECT_EQ(check_rdp_certificate(trust, "server.example", 3389, "AA", false).value(), RdpPin::Trusted);
  EXPECT_EQ(check_rdp_certificate(trust, "server.example", 3390, "AA", false).value(), RdpPin::NewlyTrusted);
  // Without the accept flag a different key is an error and the entry stays at "AA". The error's
  // target keeps the host as the caller wrote it, although the lookup ignored its case.
  auto changed = check_rdp_certificate(trust, "SERVER.example", 3389, "BB", false);
  ASSERT_FALSE(changed.has_value());
  const auto parts = error_parts(changed.error());
  EXPECT_EQ(parts.front().to_json(),
            R"({"code":"rdp.certChanged","params":{"expected":"AA","got":"BB","target":"SERVER.example:3389"}})");
  // The outcome is Replaced and not NewlyTrusted because the refusal just before left the "AA"
  // entry in place.
  EXPECT_EQ(check_rdp_certificate(trust, "server.example", 3389, "BB", true).value(), RdpPin::Replaced);
  EXPECT_EQ(trust.lock()->map().at("server.example:3389"), "BB");
}

// Records every event the encoder sends.
class Recorder : public InputSink {
 public:
  // One string per accepted event, numbers in hex without padding: "m" and "x" are mouse and
  // extended mouse as flags@x,y; "kd" and "ku" are key down and up, with a trailing "e" for an
  // extended key; "ud" and "uu" are a UTF-16 unit pressed and released.
  std::vector<std::string> sent;
  bool unicode_ok = true, hwheel_ok = true, xbuttons_ok = true;
  // Counts the events still accepted: 1 lets one through and refuses those after it, 0 refuses at
  // once, and a negative value never refuses.
  int refuse_after = -1;
  bool mouse(std::uint16_t f, std::uint16_t x, std::uint16_t y) override {
    return add("m" + hex(f) + "@" + std::to_string(x) + "," + std::to_string(y));
  }
  bool extended_mouse(std::uint16_t f, std::uint16_t x, std::uint16_t y) override {
    return add("x" + hex(f) + "@" + std::to_string(x) + "," + std::to_string(y));
  }
  bool key(bool down, std::uint8_t code, bool ext) override {
    return add(std::string(down ? "kd" : "ku") + hex(code) + (ext ? "e" : ""));
  }
  bool unicode(std::uint16_t flags, std::uint16_t u) override {
    return add(std::string(flags != 0 ? "uu" : "ud") + hex(u));
  }
  bool has_unicode() const override { return unicode_ok; }
  bool has_horizontal_wheel() const override { return hwheel_ok; }
  bool has_extended_buttons() const override { return xbuttons_ok; }
  // Stays false, so a refused send in these tests comes with a transport that still reports itself
  // as working; the "rdp.protocol" expectation below rests on that.
  bool transport_failed() const override { return false; }

 private:
  // The callers pass values of 8 or 16 bits, so at most four digits and the terminator go into the
  // buffer.
  static std::string hex(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
  }
  bool add(std::string s) {
    // A refused event is not recorded, and the count stays at 0 once it gets there, so later
    // events are refused too.
    if (refuse_after == 0) return false;
    if (refuse_after > 0) --refuse_after;
    sent.push_back(std::move(s));
    return true;
  }
};

// Each call starts with a fresh tracker: nothing is held and the pointer is at 0,0, which is why
// button events without a move before them are expected at "@0,0". The recorder is a copy, so a
// caller can preset its capabilities but finds the events in the returned list alone.
std::vector<std::string> encode(const std::vector<RdpInput>& inputs, Recorder r = {}) {
  InputTracker t;
  EXPECT_TRUE(apply_rdp_inputs(t, r, inputs).has_value());
  return r.sent;
}

// The mouse flags are sums: 0x8000 is pressed, and 0x1000, 0x2000 and 0x4000 are left, right and
// middle, so a right press is A000 and a left release is plain 1000. A move is 0x800. In the
// extended event, 8001 is a press of the first extra button.
TEST(RdpInput, EncoderCases) {
  using V = std::vector<std::string>;
  // A high byte of 0xE0 in the code marks an extended key: 0xE048 is sent as code 48 with the
  // extended flag, 0x1C as it is.
  const auto key = [](std::uint16_t code, bool down) { return RdpInput(model::RdpKey{code, down}); };
  // Text: tab and line feed as keys, the rest as Unicode, a carriage return too.
  EXPECT_EQ(encode({RdpInput(model::RdpText{"a\tb\n"})}),
            (V{"ud61", "uu61", "kdF", "kuF", "ud62", "uu62", "kd1C", "ku1C"}));
  // The carriage return is sent as the character D and the line feed as the Enter key, so a CR LF
  // pair produces two different kinds of event.
  EXPECT_EQ(encode({RdpInput(model::RdpText{"x\r\n"})}), (V{"ud78", "uu78", "udD", "uuD", "kd1C", "ku1C"}));
  // Above U+FFFF: both surrogates, each pressed and released.
  EXPECT_EQ(encode({RdpInput(model::RdpText{"\xF0\x9F\x98\x80"})}), (V{"udD83D", "uuD83D", "udDE00", "uuDE00"}));
  // Extended keys; a release of what is not held sends nothing.
  EXPECT_EQ(encode({key(0xE048, true), key(0xE048, false), key(0x1C, true), key(0x1C, false), key(0x1E, false)}),
            (V{"kd48e", "ku48e", "kd1C", "ku1C"}));
  // Buttons: 0 left, 1 middle, 2 right at the tracked position; 3 and 4 extended; 5 and up skipped.
  EXPECT_EQ(encode({RdpInput(model::RdpMouseMove{500, 200}), RdpInput(model::RdpMouseButton{7, true}),
                    RdpInput(model::RdpMouseButton{2, true}), RdpInput(model::RdpMouseButton{1, true}),
                    RdpInput(model::RdpMouseButton{0, true}), RdpInput(model::RdpMouseButton{3, true}),
                    RdpInput(model::RdpMouseButton{4, false})}),
            (V{"m800@500,200", "mA000@500,200", "mC000@500,200", "m9000@500,200", "x8001@500,200"}));
  // releaseAll keeps its place: held keys (last first), then held buttons.
  EXPECT_EQ(encode({key(0x1D, true), RdpInput(model::RdpMouseButton{0, true}), RdpInput(model::RdpReleaseAll{}),
                    key(0x2E, true)}),
            (V{"kd1D", "m9000@0,0", "ku1D", "m1000@0,0", "kd2E"}));
  EXPECT_TRUE(encode({}).empty());
  EXPECT_TRUE(encode({RdpInput(model::RdpMouseButton{9, true})}).empty());
}

// One wheel event carries at most 255 units, so larger turns are split. The flags combine with the
// amount: 0x200 | 0x78 gives 278 for a vertical 120, and 0x400 | 0xFF gives 4FF for the first part
// of a horizontal 360.
TEST(RdpInput, WheelStepsAndCapabilities) {
  using S = std::vector<std::int16_t>;
  EXPECT_EQ(wheel_steps(360), (S{255, 105}));
  // Nine full steps make 2295, and the remaining 105 go last with the same sign.
  EXPECT_EQ(wheel_steps(-2400), (S{-255, -255, -255, -255, -255, -255, -255, -255, -255, -105}));
  EXPECT_TRUE(wheel_steps(0).empty());
  EXPECT_EQ(wheel_steps(120), (S{120}));
  using V = std::vector<std::string>;
  // 9-bit field: −120 is 0x188 with the negative bit; the horizontal flag for a horizontal wheel.
  EXPECT_EQ(encode({RdpInput(model::RdpWheel{true, 120}), RdpInput(model::RdpWheel{true, -120}),
                    RdpInput(model::RdpWheel{false, 360})}),
            (V{"m278@0,0", "m388@0,0", "m4FF@0,0", "m469@0,0"}));
  // A server without Unicode input, horizontal wheel or extended buttons: those are skipped, the rest goes.
  Recorder limited;
  limited.unicode_ok = limited.hwheel_ok = limited.xbuttons_ok = false;
  // Of the text just the tab is left, since it is sent as a key and needs no Unicode input. The
  // releaseAll adds nothing for the skipped press of button 3.
  EXPECT_EQ(encode({RdpInput(model::RdpText{"a\tb"}), RdpInput(model::RdpWheel{false, 120}),
                    RdpInput(model::RdpMouseButton{3, true}), RdpInput(model::RdpReleaseAll{})},
                   limited),
            (V{"kdF", "kuF"}));
  // Any other refusal ends the session with "rdp.protocol".
  Recorder refusing;
  // The first move is accepted and the second refused, so the failure comes in the middle of a
  // batch.
  refusing.refuse_after = 1;
  InputTracker t;
  auto r = apply_rdp_inputs(t, refusing, {RdpInput(model::RdpMouseMove{1, 1}), RdpInput(model::RdpMouseMove{2, 2})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_parts(r.error()).front().to_json(), R"({"code":"rdp.protocol","params":{}})");
}

TEST(RdpFrame, RegionsAndFrames) {
  // The fill value 7 also covers the alpha bytes, so the 255 expected in the frame's pixel must
  // come from the frame builder and not from the framebuffer.
  std::vector<std::uint8_t> px(1280 * 800 * 4, 7);
  const FramebufferView fb{px.data(), 1280, 800, 1280 * 4};
  const auto frame_of = [&](Region r) {
    auto e = frame_event(fb, r);
    return std::get<session::Frame>(e->value);
  };
  const auto header = [](const session::Frame& f) {
    // The last value is the length of the whole message: 9 bytes of header plus width × height ×
    // 4.
    return std::vector<int>{f.x, f.y, f.width, f.height, static_cast<int>(f.framed.size())};
  };
  // Region edges are inclusive, so equal edges still mean one pixel: 9 + 4 = 13 bytes.
  EXPECT_EQ(header(frame_of({0, 0, 0, 0})), (std::vector<int>{0, 0, 1, 1, 13}));
  // The header is a leading 1, then x, y, width and height as 16-bit little-endian numbers; the
  // pixel follows.
  EXPECT_EQ(frame_of({0, 0, 0, 0}).framed, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0, 1, 0, 7, 7, 7, 255}));
  // The far edges are clamped to 1279 and 799: 1279 - 1200 + 1 = 80 columns and 799 - 700 + 1 =
  // 100 rows.
  EXPECT_EQ(header(frame_of({1200, 700, 1400, 900})), (std::vector<int>{1200, 700, 80, 100, 9 + 80 * 100 * 4}));
  // A region wholly to the right of the framebuffer is not dropped: both x edges clamp to 1279 and
  // leave one column of 11 rows.
  EXPECT_EQ(header(frame_of({1300, 10, 1310, 20})), (std::vector<int>{1279, 10, 1, 11, 9 + 11 * 4}));
  std::optional<Region> pending;
  // The first merge fills the empty pending region. The second grows it to the bounding box of
  // both, including the unchanged area between them.
  merge_region(pending, {0, 0, 9, 9});
  merge_region(pending, {100, 50, 109, 59});
  EXPECT_EQ(*pending, (Region{0, 0, 109, 59}));
  // A framebuffer without columns has no last pixel to clamp to, so there is no frame at all.
  EXPECT_FALSE(frame_event(FramebufferView{px.data(), 0, 800, 0}, {0, 0, 1, 1}).has_value());
  // The pump hands the built frame on as it is.
  auto e = frame_event(fb, {0, 0, 1, 0});
  const auto bytes = session::SessionEvent::to_frame(std::move(*e));
  EXPECT_EQ(bytes.size(), 9U + 8U);
  EXPECT_EQ(bytes[0], 1);

  using P = std::pair<std::uint32_t, std::uint32_t>;
  // An odd width is rounded down to an even one, while an odd height is kept. Both sides are then
  // held to a range, with 200 as the lower limit and 8192 as the upper limit for the width.
  EXPECT_EQ(adjust_monitor_size(1281, 799), (P{1280, 799}));
  EXPECT_EQ(adjust_monitor_size(100, 100), (P{200, 200}));
  EXPECT_EQ(adjust_monitor_size(10000, 5000), (P{8192, 5000}));
  EXPECT_EQ(adjust_monitor_size(1001, 701), (P{1000, 701}));
  // The bound is two full frames of four bytes per pixel, but not less than 4 MiB: two frames of
  // 640 × 480 are 2,457,600 bytes, so the minimum applies.
  EXPECT_EQ(frame_bound(1920, 1080), 2ULL * 1920 * 1080 * 4);
  EXPECT_EQ(frame_bound(640, 480), 4ULL << 20);
}

// Decodes a PNG with libpng: width, height and the RGB bytes.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  int colour = -1, depth = -1;
  std::vector<std::uint8_t> rgb;
};
Decoded decode(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  // On unreadable data the defaults go back: no pixels, and -1 for colour and depth.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
  d.width = image.width;
  d.height = image.height;
  // The format must be set before the size is computed, since PNG_IMAGE_SIZE depends on it. libpng
  // converts to this format whatever the file holds.
  image.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr);
  // Because of that conversion the file's own colour type and bit depth are read from the header:
  // 8 bytes of signature, 8 of chunk length and type, and 8 of width and height put the depth at
  // 24 and the colour type at 25.
  d.colour = png.size() > 25 ? png[25] : -1;
  d.depth = png.size() > 24 ? png[24] : -1;
  return d;
}

// A width of 1440 is kept and 1441 is halved. Sizes round down, so 1441 becomes 720 and 1921 ×
// 1081 becomes 960 × 540; 3840 needs a factor of 3.
TEST(RdpScreenshot, FactorsSizesAndAverages) {
  struct Case {
    std::uint32_t w, h, pw, ph;
    float scale;
  };
  for (const Case c :
       {Case{1280, 800, 1280, 800, 1.0f}, Case{1440, 900, 1440, 900, 1.0f}, Case{1441, 900, 720, 450, 0.5f},
        Case{1921, 1081, 960, 540, 0.5f}, Case{3840, 2160, 1280, 720, 1.0f / 3.0f}}) {
    std::vector<std::uint8_t> px(std::size_t{c.w} * c.h * 4, 0);
    // The alpha byte stays 0 and the expected colour is unchanged, so the source's alpha must not
    // affect the picture.
    for (std::size_t i = 0; i < px.size(); i += 4) {
      px[i] = 10;
      px[i + 1] = 20;
      px[i + 2] = 30;
    }
    auto shot = rdp_screenshot_png(FramebufferView{px.data(), c.w, c.h, c.w * 4});
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->width, c.pw);
    EXPECT_EQ(shot->height, c.ph);
    EXPECT_FLOAT_EQ(shot->scale, c.scale);
    const Decoded d = decode(shot->png);
    EXPECT_EQ(d.width, c.pw);
    EXPECT_EQ(d.colour, 2);
    EXPECT_EQ(d.depth, 8);
    // Stops before the indexing below if the PNG could not be decoded.
    ASSERT_FALSE(d.rgb.empty());
    EXPECT_EQ((std::vector<int>{d.rgb[0], d.rgb[1], d.rgb[2]}), (std::vector<int>{10, 20, 30}));
  }
  // A 2 × 2 block of reds 255, 254, 0, 0 averages down to 127.
  std::vector<std::uint8_t> px(2000 * 2 * 4, 0);
  // Offsets 0 and 4 are the reds of the first two pixels in the top row; the two below them stay
  // 0. The sum 509 divided by 4 is 127.25, cut to 127.
  px[0] = 255;
  px[4] = 254;
  std::uint32_t w = 0, h = 0;
  const auto rgb = reduce_rgb(FramebufferView{px.data(), 2000, 2, 2000 * 4}, 2, w, h);
  EXPECT_EQ(rgb[0], 127);
  auto empty = rdp_screenshot_png(FramebufferView{px.data(), 0, 2, 0});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(error_parts(empty.error()).front().to_json(), R"({"code":"rdp.screenshot","params":{}})");
  // 2900 is just over 2 × 1440, so the factor is 3, and a height of 2 divided by 3 is 0: no
  // picture can be made.
  auto flat = rdp_screenshot_png(FramebufferView{px.data(), 2900, 2, 2900 * 4});
  EXPECT_FALSE(flat.has_value());
}

// Stands in for the clipboard channel: each call is noted and succeeds, so the order of the notes
// is the order in which the state machine spoke to the server.
class ChannelRecorder : public ClipboardChannel {
 public:
  bool is_ready = false;
  std::vector<std::string> sent;
  bool ready() const override { return is_ready; }
  std::expected<void, Error> format_list(bool text) override {
    // "list13" is a format list that offers Unicode text, format 13, and "list" one that offers
    // nothing.
    sent.push_back(text ? "list13" : "list");
    return {};
  }
  std::expected<void, Error> data_request(std::uint32_t f) override {
    sent.push_back("request" + std::to_string(f));
    return {};
  }
  std::expected<void, Error> data_response(std::vector<std::uint8_t> data, bool error) override {
    // The bytes are turned back from UTF-16LE so that the expectations can be written as plain
    // text. For an error response the data is ignored.
    if (error) sent.push_back("fail");
    else sent.push_back("data:" + *utf8_of_utf16le(data.data(), data.size()));
    return {};
  }
};

TEST(RdpClipboard, StateMachine) {
  using V = std::vector<std::string>;
  auto [tx, rx] = rt::unbounded<session::SessionEvent>();
  ChannelRecorder ch;
  RdpClipboard cb;
  // A local text before the first list goes in that list, and not again on Ready.
  ASSERT_TRUE(cb.set_local_text("one\ntwo", ch));
  ASSERT_TRUE(cb.handle_event(FormatListRequested{}, ch, tx));
  ch.is_ready = true;
  ASSERT_TRUE(cb.handle_event(ClipboardReady{}, ch, tx));
  EXPECT_EQ(ch.sent, (V{"list13"}));
  // The answer is in CR LF form; a lone CR stays; another format gets an error response.
  ASSERT_TRUE(cb.handle_event(DataRequest{13}, ch, tx));
  ASSERT_TRUE(cb.handle_event(DataRequest{1}, ch, tx));
  EXPECT_EQ(ch.sent, (V{"list13", "data:one\r\ntwo", "fail"}));
  // Empty and repeated texts advertise nothing.
  ch.sent.clear();
  ASSERT_TRUE(cb.set_local_text("", ch));
  // The same text still counts as a repeat after the empty one in between.
  ASSERT_TRUE(cb.set_local_text("one\ntwo", ch));
  EXPECT_TRUE(ch.sent.empty());
  // A remote text: asked for, delivered in CR LF form, and not offered back.
  ASSERT_TRUE(cb.handle_event(RemoteTextOffered{}, ch, tx));
  ASSERT_TRUE(cb.handle_event(DataResponse{"r1\nr2"}, ch, tx));
  EXPECT_EQ(ch.sent, (V{"request13"}));
  // No waiting is needed, because handle_event has already put the clipboard event into the queue
  // when it returns.
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::get<session::Clipboard>(ev->value).text, "r1\r\nr2");
  // Setting the text that just came from the server, in its delivered form, sends no new list;
  // otherwise the two sides would keep offering each other the same text. The old local text is
  // gone as well, so a data request now gets the error response.
  ASSERT_TRUE(cb.set_local_text("r1\r\nr2", ch));
  ASSERT_TRUE(cb.handle_event(DataRequest{13}, ch, tx));
  EXPECT_EQ(ch.sent, (V{"request13", "fail"}));
  // A text set after the first list but before Ready goes out on Ready.
  ChannelRecorder ch2;
  RdpClipboard cb2;
  // With no text yet the first list is empty, and the text set afterwards waits for Ready, which
  // sends the second list.
  ASSERT_TRUE(cb2.handle_event(FormatListRequested{}, ch2, tx));
  ASSERT_TRUE(cb2.handle_event(RemoteTextOffered{}, ch2, tx));  // not ready: not followed up
  ASSERT_TRUE(cb2.set_local_text("x", ch2));
  ch2.is_ready = true;
  ASSERT_TRUE(cb2.handle_event(ClipboardReady{}, ch2, tx));
  EXPECT_EQ(ch2.sent, (V{"list", "list13"}));

  // Server data: errors, oversize and unpaired surrogates are dropped.
  const auto u16 = utf16le_of("hi");
  EXPECT_EQ(data_response_event(u16.data(), u16.size(), false)->text, "hi");
  EXPECT_FALSE(data_response_event(u16.data(), u16.size(), true).has_value());
  // One byte over the limit is enough to be dropped.
  std::vector<std::uint8_t> big(kClipboardMax + 1, 0x41);
  EXPECT_FALSE(data_response_event(big.data(), big.size(), false).has_value());
  // In little-endian order these are 0xD800, a high surrogate, and 0x0041, which is no low
  // surrogate.
  const std::vector<std::uint8_t> lone{0x00, 0xD8, 0x41, 0x00};
  EXPECT_FALSE(data_response_event(lone.data(), lone.size(), false).has_value());

  // A line feed gets a carriage return unless it already has one, so converting twice does not
  // double it.
  EXPECT_EQ(text::to_crlf("a\nb\r\nc\rd"), "a\r\nb\r\nc\rd");
}

TEST(RdpOutcome, ConnectFailures) {
  // Takes the facts by value and moves them into the classifier, so each set of facts serves one
  // call.
  const auto code = [](ConnectFacts f) {
    return error_parts(classify_connect_failure(std::move(f))).front().to_json();
  };
  ConnectFacts refused;
  refused.last_error = FREERDP_ERROR_CONNECT_FAILED;
  refused.target = "[::1]:5";
  EXPECT_EQ(code(std::move(refused)), R"({"code":"net.connect","params":{"target":"[::1]:5"}})");
  ConnectFacts dropped;
  dropped.last_error = FREERDP_ERROR_CONNECT_TRANSPORT_FAILED;
  dropped.target = "127.0.0.1:9";
  ConnectFacts refused_tcp;
  refused_tcp.last_error = FREERDP_ERROR_CONNECT_TRANSPORT_FAILED;
  // The same FreeRDP error as in the dropped case; this flag alone turns "rdp.negotiate" into
  // "net.connect" with the target.
  refused_tcp.tcp_refused = true;
  refused_tcp.target = "127.0.0.1:9";
  EXPECT_EQ(code(std::move(dropped)), R"({"code":"rdp.negotiate","params":{}})");
  EXPECT_EQ(code(std::move(refused_tcp)), R"({"code":"net.connect","params":{"target":"127.0.0.1:9"}})");
  ConnectFacts nego;
  nego.last_error = FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED;
  EXPECT_EQ(code(std::move(nego)), R"({"code":"rdp.negotiate","params":{}})");
  ConnectFacts tls;
  tls.last_error = FREERDP_ERROR_TLS_CONNECT_FAILED;
  EXPECT_EQ(code(std::move(tls)), R"({"code":"rdp.tls","params":{}})");
  ConnectFacts login;
  login.last_error = FREERDP_ERROR_AUTHENTICATION_FAILED;
  login.pin_accepted = true;
  // The text from FreeRDP becomes a second part after the code, hence the two parts expected
  // below.
  login.last_error_text = "wrong";
  auto login_error = classify_connect_failure(std::move(login));
  const auto parts = error_parts(login_error);
  ASSERT_EQ(parts.size(), 2U);
  EXPECT_EQ(parts[0].to_json(), R"({"code":"rdp.login","params":{}})");
  ConnectFacts changed;
  changed.last_error = FREERDP_ERROR_TLS_CONNECT_FAILED;
  // An error recorded during the connect wins over FreeRDP's own code, which alone would read as
  // "rdp.tls" as in the case above. That way a refused pin is reported as a changed key.
  changed.recorded = Error(UserError("rdp.certChanged"));
  EXPECT_EQ(code(std::move(changed)), R"({"code":"rdp.certChanged","params":{}})");
}

// The cause is weighed first: a close from this side is orderly even with a transport error, and a
// failed write is a lost connection even without one. For a failed check the codes decide, and a
// transport failure while the session is not active counts as a failed reactivation.
TEST(RdpOutcome, SessionEnds) {
  struct Case {
    EndCause cause;
    std::uint32_t last_error, error_info;
    bool active;
    const char* want;  // nullptr: orderly
  };
  for (const Case c : {
           Case{EndCause::Close, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 0, true, nullptr},
           Case{EndCause::QueueClosed, 0, 0, true, nullptr},
           Case{EndCause::CheckFailed, FREERDP_ERROR_LOGOFF_BY_USER, ERRINFO_LOGOFF_BY_USER, true, nullptr},
           Case{EndCause::CheckFailed, 0, ERRINFO_RPC_INITIATED_DISCONNECT, true, nullptr},
           Case{EndCause::CheckFailed, 0, ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER, true, nullptr},
           Case{EndCause::CheckFailed, 0, ERRINFO_RPC_INITIATED_LOGOFF, true, nullptr},
           Case{EndCause::CheckFailed, 0, 0, true, nullptr},
           Case{EndCause::CheckFailed, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 0, true, "rdp.connectionLost"},
           Case{EndCause::CheckFailed, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 0, false, "rdp.reactivation"},
           Case{EndCause::CheckFailed, FREERDP_ERROR_CONNECT_UNDEFINED, 0, true, "rdp.protocol"},
           Case{EndCause::WriteFailed, 0, 0, true, "rdp.connectionLost"},
       }) {
    EndFacts f{c.cause, c.last_error, c.error_info, c.active, {}};
    auto e = classify_session_end(f);
    if (c.want == nullptr) {
      // The message is evaluated when the expectation fails, which is when there is an error to
      // display.
      EXPECT_FALSE(e.has_value()) << e->display();
    } else {
      ASSERT_TRUE(e.has_value()) << c.want;
      EXPECT_EQ(std::string(e->as_user()->code()), c.want);
    }
  }
}

}  // namespace
