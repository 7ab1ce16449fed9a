/*
 * Checks the update lookup from the bottom up: parsing a version, comparing two, choosing the feed
 * address, then fetching a feed over HTTPS and turning the answer into a result or an error. The
 * network tests share one local server, started once for the suite, whose canned responses are
 * chosen by file name. Errors are compared as lists of text parts, outermost message first. Tests
 * that set environment variables clear them again, since those belong to the whole process.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/updater.hpp"
#include "tests/support/https_feed.hpp"

namespace {

using namespace hal;
using namespace hal::app;
namespace fs = std::filesystem;

TEST(Update, ParseVersion) {
  // One to three numbers are accepted and absent ones become 0. Outer spaces and leading v's are
  // ignored, and a suffix from "-" or "+" does not count, so "1.2-3.4" is 1.2.0. The largest
  // 64-bit value, 18446744073709551615, fits; one more is refused instead of wrapping round.
  const std::pair<const char*, std::optional<Version>> cases[] = {
      {"1", Version{1, 0, 0}},
      {"1.2", Version{1, 2, 0}},
      {" v1.2.3 ", Version{1, 2, 3}},
      {"vv1.2", Version{1, 2, 0}},
      {"V2.0.1-beta", Version{2, 0, 1}},
      {"1.2.3+build.5", Version{1, 2, 3}},
      {"1.2-3.4", Version{1, 2, 0}},
      {"01.02.03", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{18446744073709551615ULL, 0, 0}},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.", std::nullopt},
      {"1.2.", std::nullopt},
      {"1..2", std::nullopt},
      {".1", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"ver1.2", std::nullopt},
      {"1.x", std::nullopt},
      {"-1.2", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.+2.3", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
}

TEST(Update, CompareVersions) {
  // Parts compare as numbers, so 0.2.10 is newer than 0.2.9. A pre-release suffix is ignored,
  // which makes 1.0.0-rc1 equal to 1.0.0. An unreadable current version reports no update and is
  // not an error.
  struct Case {
    const char *current, *latest;
    bool available;
  } cases[] = {{"0.2.2", "0.3.0", true}, {"0.3.0", "0.3.0", false},     {"0.2.9", "0.2.10", true},
               {"1.0.0", "v1.0", false}, {"1.0.0", "1.0.0-rc1", false}, {"not a version", "9.9.9", false}};
  for (const auto& c : cases) {
    auto r = compare_versions(c.current, c.latest);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->available, c.available) << c.latest;
  }
  // The reply carries the trimmed version, while the error for an unreadable one quotes the feed's
  // text with its spaces, hence the double space in the expected message.
  auto trimmed = compare_versions("0.2.2", "  0.3.0 ");
  EXPECT_EQ(json::serialize(*trimmed), R"({"current":"0.2.2","latest":"0.3.0","available":true})");
  auto bad = compare_versions("0.2.2", " 1.2.3.4 ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid version in the update feed:  1.2.3.4 ");
}

TEST(Update, FeedLocationOverride) {
  // Reads the address under one setting and clears the variable again, so no value leaks into the
  // next check. A null pointer stands for an unset variable.
  auto with = [](const char* value) {
    if (value) setenv("ZOLT_UPDATE_FEED", value, 1);
    else unsetenv("ZOLT_UPDATE_FEED");
    std::string url = update_feed_url();
    unsetenv("ZOLT_UPDATE_FEED");
    return url;
  };
  EXPECT_EQ(with(nullptr), kDefaultUpdateFeed);
  EXPECT_EQ(with("http://127.0.0.1/feed.json"), kDefaultUpdateFeed);
  EXPECT_EQ(with(""), kDefaultUpdateFeed);
  // The scheme is matched by case, so even a capitalised HTTPS falls back to the default;
  // surrounding white space, as in the next check, is removed.
  EXPECT_EQ(with("HTTPS://127.0.0.1/feed.json"), kDefaultUpdateFeed);
  EXPECT_EQ(with(" \thttps://127.0.0.1:8443/f.json\n"), "https://127.0.0.1:8443/f.json");
}

// The local HTTPS feed with its own CA; each file it serves holds a whole HTTP response.
class FeedServer : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The server must be up before write() or url() is
  // used, as both go through feed_.
  static void SetUpTestSuite() {
    feed_ = new hal::testing::HttpsFeed();
    ASSERT_TRUE(feed_->start()) << "the test HTTPS server did not start";
    dir_ = feed_->ca_file().parent_path();
    port_ = feed_->port();
    // The length of 36 covers 34 characters of JSON and two trailing spaces. Neither the spaces
    // nor the extra "notes" field may upset the reader.
    write("ok.json", "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"version\":\"0.3.0\",\"notes\":[1,{}]}  ");
    write("same.json", "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"version\":\"0.2.2\"}");
    write("number.json", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"version\":3}");
    write("bad.json", "HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n{\"version\":\"1.2.3.4\"}");
    // The odd reason phrases here and in the next response show that error messages take the
    // standard name from the status code, not from the server.
    write("missing.json", "HTTP/1.1 404 Whatever\r\nContent-Length: 0\r\n\r\n");
    write("broken.json", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
    // Promises 500 bytes but holds only 11, so the body never completes.
    write("short.json", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"version\":");
  }
  static void TearDownTestSuite() {
    delete feed_;
    feed_ = nullptr;
  }
  static void write(const std::string& name, const std::string& body) { feed_->serve(name, body); }
  static std::string url(const std::string& name) { return feed_->url(name); }
  // Trusts the feed's own CA and always compares against 0.2.2, which is why same.json offers no
  // update.
  static std::expected<UpdateInfo, Error> fetch(const std::string& name, long timeout_ms = 15000) {
    HttpsOptions o;
    o.ca_file = dir_ / "ca.pem";
    o.timeout_ms = timeout_ms;
    return check_for_update(url(name), "0.2.2", o);
  }
  // Flattens an error into its texts in order; a part without text shows as "<coded>", so it still
  // counts and cannot pass for a message.
  static std::vector<std::string> texts(const Error& e) {
    std::vector<std::string> out;
    for (const auto& p : error_parts(e)) out.push_back(p.as_text() ? p.as_text()->text : "<coded>");
    return out;
  }
  // Static because the suite's set-up runs without a fixture object, and because all its tests
  // share one server.
  static inline hal::testing::HttpsFeed* feed_ = nullptr;
  static inline fs::path dir_;
  static inline int port_ = 0;
};

TEST_F(FeedServer, RepliesWithTheComparison) {
  auto r = fetch("ok.json");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(json::serialize(*r), R"({"current":"0.2.2","latest":"0.3.0","available":true})");
  auto same = fetch("same.json");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->available);
}

TEST_F(FeedServer, FailuresBecomeTextParts) {
  EXPECT_EQ(texts(fetch("missing.json").error()),
            std::vector<std::string>{"HTTP status client error (404 Not Found) for url (" + url("missing.json") + ")"});
  EXPECT_EQ(texts(fetch("broken.json").error()),
            std::vector<std::string>{"HTTP status server error (503 Service Unavailable) for url (" +
                                     url("broken.json") + ")"});
  // The text {"version": takes 11 characters, which puts the number 3 at column 12.
  EXPECT_EQ(texts(fetch("number.json").error()),
            (std::vector<std::string>{"error decoding response body",
                                      "invalid type: integer `3`, expected a string at line 1 column 12"}));
  EXPECT_EQ(texts(fetch("bad.json").error()), std::vector<std::string>{"invalid version in the update feed: 1.2.3.4"});
  // The shorter timeout limits the wait for the 489 bytes that never come. Only the first text is
  // compared; the cause after it is left open.
  auto cut = texts(fetch("short.json", 3000).error());
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut[0], "request or response body error");
}

TEST_F(FeedServer, AnUntrustedServerOrNoServerFailsToSend) {
  // Without the test CA the server's certificate is not trusted.
  auto untrusted = check_for_update(url("ok.json"), "0.2.2", HttpsOptions{std::nullopt, 5000});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(texts(untrusted.error())[0], "error sending request for url (" + url("ok.json") + ")");
  // Nothing is expected to listen on port 1. The CA is supplied, so trust cannot be the reason for
  // the failure.
  auto refused = check_for_update("https://127.0.0.1:1/latest.json", "0.2.2", HttpsOptions{dir_ / "ca.pem", 5000});
  ASSERT_FALSE(refused);
  EXPECT_EQ(texts(refused.error())[0], "error sending request for url (https://127.0.0.1:1/latest.json)");
  // The general message must be followed by at least one part giving the cause.
  EXPECT_GE(texts(refused.error()).size(), 2u);
  // The bracket of the IPv6 address is never closed, so the URL is rejected before any request is
  // sent, with a different first message.
  auto builder = check_for_update("https://[::1", "0.2.2");
  ASSERT_FALSE(builder);
  EXPECT_EQ(texts(builder.error())[0], "builder error");
}

TEST_F(FeedServer, TheTestCaVariableCountsOnlyUnderAutomation) {
  // Both option sets are built while the variable is set, and it is cleared before either is used,
  // so the file must be picked up when the options are made. Only the flag differs between the
  // two.
  setenv("HALCYRA_TEST_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
  HttpsOptions plain = update_https_options(false);
  HttpsOptions automated = update_https_options(true);
  unsetenv("HALCYRA_TEST_CA_FILE");
  plain.timeout_ms = automated.timeout_ms = 5000;
  // Fails as if no CA had been named, which shows that the variable has no effect outside
  // automation.
  auto refused = check_for_update(url("ok.json"), "0.2.2", plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(texts(refused.error())[0], "error sending request for url (" + url("ok.json") + ")");
  auto trusted = check_for_update(url("ok.json"), "0.2.2", automated);
  ASSERT_TRUE(trusted) << trusted.error().display();
  EXPECT_TRUE(trusted->available);
}

}  // namespace
