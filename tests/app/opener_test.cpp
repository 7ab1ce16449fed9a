/*
 * Checks which links leave the app for the system browser, and which download page and HTTPS
 * options the updater builds. The opener tests go from the address check, through a real hand-over
 * to a recording browser, to the rule that weighs a click together with its address. The updater
 * tests derive a page address from a feed address and read a certificate override from the
 * environment. Several tests change environment variables, which belong to the whole process, so
 * what one leaves set is seen by those that run after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/updater.hpp"
#include "platform/desktop/opener.hpp"
#include "tests/support/browser_recorder.hpp"

namespace {

using namespace hal;
using hal::desktop::LinkAction;

TEST(Opener, RefusesEverythingButAbsoluteWebUrls) {
  for (const char* url :
       {"file:///etc/passwd", "data:text/html,<b>x</b>", "javascript:alert(1)", "mailto:a@b.test", "tel:+123",
        "halcyra-custom://thing", "app://localhost/", "/relative/path", "relative", "//127.0.0.1/x", "https://",
        "http:///path", "https://exa mple.test/", "https://127.0.0.1/a\"b", "https://127.0.0.1/\n", ""}) {
    auto opened = desktop::open_web_url(url);
    ASSERT_FALSE(opened) << url;
    // The error repeats the refused text unchanged, so the empty string gives a message that ends
    // after the colon and space.
    EXPECT_EQ(opened.error(), std::string("not a web address: ") + url);
  }
  // The explicit length of 20 takes in the NUL and the x after it; built from the bare literal,
  // the view would stop at 18 characters and hold an acceptable address.
  EXPECT_FALSE(desktop::is_web_url(std::string_view("https://127.0.0.1/\0x", 20)));
  EXPECT_TRUE(desktop::is_web_url("HTTPS://127.0.0.1:8443/a?b=c#d"));
  EXPECT_TRUE(desktop::is_web_url("http://[::1]/"));
}

TEST(Opener, HandsTheUrlByteForByteToTheDefaultHandler) {
  hal::testing::BrowserRecorder browser;
  for (const auto& [name, value] : browser.environment()) setenv(name.c_str(), value.c_str(), 1);
  unsetenv("DISPLAY");
  const std::string dir = browser.folder().string();
  // A shell would run these; the launcher passes them on as one argument.
  const std::string url = "https://127.0.0.1:9/p;touch$IFS" + dir + "/pwned&q=$(touch$IFS" + dir + "/pwned2)'x';id";
  // The address must pass the check first, or the missing files below would prove nothing. It uses
  // $IFS where a shell command needs a space, since a raw space is refused.
  ASSERT_TRUE(desktop::is_web_url(url));
  auto opened = desktop::open_web_url(url);
  ASSERT_TRUE(opened) << opened.error();
  // The wait comes before the file checks, so that they look only after the handler has been
  // called.
  auto calls = browser.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "1");
  EXPECT_EQ(calls[0].second, url);
  EXPECT_FALSE(std::filesystem::exists(browser.folder() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(browser.folder() / "pwned2"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
}

TEST(Opener, TheLinkRule) {
  const std::string web = "https://127.0.0.1/x";
  struct Case {
    const char* what;
    LinkAction action;
    std::string url;
    bool opens;
  } cases[] = {
      {"new window by a click", {.new_window = true, .user_gesture = true, .mouse_button = 1}, web, true},
      {"ctrl+click", {.user_gesture = true, .mouse_button = 1, .ctrl = true}, web, true},
      {"shift+click", {.user_gesture = true, .mouse_button = 1, .shift = true}, "http://127.0.0.1/", true},
      {"a plain click stays refused", {.user_gesture = true, .mouse_button = 1}, web, false},
      {"no gesture (a script)", {.new_window = true, .mouse_button = 1}, web, false},
      {"middle button", {.new_window = true, .user_gesture = true, .mouse_button = 2}, web, false},
      {"with alt", {.user_gesture = true, .mouse_button = 1, .ctrl = true, .alt = true}, web, false},
      {"with meta", {.new_window = true, .user_gesture = true, .mouse_button = 1, .meta = true}, web, false},
      {"file link", {.new_window = true, .user_gesture = true, .mouse_button = 1}, "file:///etc/passwd", false},
      {"custom scheme", {.user_gesture = true, .mouse_button = 1, .ctrl = true}, "zz-app://open", false},
      {"mailto", {.new_window = true, .user_gesture = true, .mouse_button = 1}, "mailto:a@b.test", false},
  };
  // An address opens here only for button 1 with a user gesture, plus a new window, ctrl or shift,
  // and without alt or meta. Ctrl+click passes, but adding alt refuses the same click.
  for (const auto& c : cases) EXPECT_EQ(desktop::opens_in_browser(c.action, c.url), c.opens) << c.what;
}

TEST(DownloadPage, RefusalsAndAddresses) {
  const std::string feed(app::kDefaultUpdateFeed);
  struct Case {
    const char *page, *lang, *want;
  } refused[] = {{"downloads", "en", "unknown page: downloads"},
                 {"", "en", "unknown page: "},
                 {"https://evil.test/", "en", "unknown page: https://evil.test/"},
                 {"download", "fr", "unknown language: fr"},
                 {"download", "EN", "unknown language: EN"},
                 {"download", "en&x=1", "unknown language: en&x=1"},
                 {"download", "", "unknown language: "}};
  for (const auto& c : refused) {
    auto url = app::site_page_url(feed, c.page, c.lang);
    ASSERT_FALSE(url) << c.page << " " << c.lang;
    // Exactly one part is required before the next line indexes it.
    ASSERT_EQ(error_parts(url.error()).size(), 1u);
    EXPECT_EQ(error_parts(url.error())[0].as_text()->text, c.want);
  }
  for (const char* lang : {"en", "es", "pt", "zh"}) {
    EXPECT_EQ(app::site_page_url(feed, "download", lang).value(),
              std::string("https://halcyradesk.app/download?lang=") + lang);
  }
  // Only scheme, host and port survive from the feed: /feeds/latest.json?x=1 is replaced by
  // /download and the language query.
  EXPECT_EQ(app::site_page_url("https://127.0.0.1:8443/feeds/latest.json?x=1", "download", "pt").value(),
            "https://127.0.0.1:8443/download?lang=pt");
  EXPECT_EQ(app::site_page_url("https://127.0.0.1:8443", "download", "zh").value(),
            "https://127.0.0.1:8443/download?lang=zh");
}

TEST(DownloadPage, TheTestCaOnlyUnderAutomation) {
  setenv("HALCYRA_TEST_CA_FILE", "/tmp/some-ca.pem", 1);
  EXPECT_EQ(app::update_https_options(false).ca_file, std::nullopt);
  EXPECT_EQ(app::update_https_options(true).ca_file, std::filesystem::path("/tmp/some-ca.pem"));
  // A variable that is set but empty counts as no file, the same as an unset one.
  setenv("HALCYRA_TEST_CA_FILE", "", 1);
  EXPECT_EQ(app::update_https_options(true).ca_file, std::nullopt);
  unsetenv("HALCYRA_TEST_CA_FILE");
  EXPECT_EQ(app::update_https_options(true).ca_file, std::nullopt);
}

}  // namespace
