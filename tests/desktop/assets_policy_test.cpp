// The asset table made by the packer, the policy header built from its hashes, and the app origin.

#include "platform/desktop/assets.hpp"
#include "platform/desktop/policy.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace hal::testpage {
// The table packed from the folder at HALCYRA_TESTPAGE, which the tests read again from disk to
// compare.
const hal::desktop::AssetTable& assets();
}

namespace {

using hal::desktop::Asset;
using hal::desktop::content_security_policy;

using hal::testing::kPolicy;
using hal::testing::read_file;
using hal::testing::sha256_source;

TEST(AssetTable, HoldsEveryFileOfTheFolderCompressedAndRestoresItExactly) {
  const auto& table = hal::testpage::assets();
  const std::filesystem::path dir = HALCYRA_TESTPAGE;
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Builds the key the table uses: the path relative to the folder, with forward slashes and a
    // leading one, so sub/a.js becomes /sub/a.js.
    if (entry.is_regular_file()) on_disk.insert("/" + entry.path().lexically_relative(dir).generic_string());
  }
  std::set<std::string> in_table;
  for (const Asset& asset : table.assets) {
    in_table.insert(std::string(asset.path));
    auto data = hal::desktop::decompress(asset);
    ASSERT_TRUE(data.has_value()) << data.error();
    // substr(1) drops the leading slash; joined with an absolute path, `dir` would be replaced by
    // it.
    EXPECT_EQ(*data, read_file(dir / std::string(asset.path).substr(1))) << asset.path;
    // The stored bytes must differ from the content, or a table that skipped compression would
    // pass.
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(asset.compressed.data()), asset.compressed.size()), *data);
  }
  // Comparing whole sets catches a file left out as well as an entry with no file behind it.
  EXPECT_EQ(in_table, on_disk);
  EXPECT_EQ(table.find("/index.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(table.find("/test.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(table.find("/missing.html"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);  // keys begin with a slash
  // Lookup is case-sensitive.
  EXPECT_EQ(table.find("/INDEX.HTML"), nullptr);
}

TEST(AssetTable, ListsTheHashOfEachScriptFile) {
  const auto& table = hal::testpage::assets();
  const std::filesystem::path dir = HALCYRA_TESTPAGE;
  // An assertion, since the next lines index both entries.
  ASSERT_EQ(table.script_hashes.size(), 2u);  // in path order
  EXPECT_EQ(table.script_hashes[0], sha256_source(read_file(dir / "frame.js")));
  EXPECT_EQ(table.script_hashes[1], sha256_source(read_file(dir / "test.js")));
}

TEST(AssetTable, DamagedOrMisSizedStreamsAreErrors) {
  const std::string packed = hal::desktop::compress("hello, window");
  std::vector<std::uint8_t> bytes(packed.begin(), packed.end());
  // 13 is the length of "hello, window".
  Asset good{"/a.txt", "text/plain", bytes, 13};
  EXPECT_EQ(hal::desktop::decompress(good).value(), "hello, window");
  // The stream is intact and only the stated size is one short: that must give an error, not 12
  // characters of text.
  Asset wrong_size{"/a.txt", "text/plain", bytes, 12};
  EXPECT_FALSE(hal::desktop::decompress(wrong_size).has_value());
  auto cut = bytes;
  cut.resize(cut.size() / 2);
  // The reverse case: the size is right, but half of the stream is gone.
  Asset truncated{"/a.txt", "text/plain", cut, 13};
  EXPECT_FALSE(hal::desktop::decompress(truncated).has_value());
  const std::string empty = hal::desktop::compress("");
  std::vector<std::uint8_t> empty_bytes(empty.begin(), empty.end());
  // An empty file is a valid result and not an error.
  EXPECT_EQ(hal::desktop::decompress(Asset{"/e", "text/plain", empty_bytes, 0}).value(), "");
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
  // The less obvious cases: upper-case extensions count, unknown or absent ones fall back to
  // octet-stream, and a dot in a folder name, as in /dir.js/file, is no extension.
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-4f2a.js", "text/javascript; charset=utf-8"},
      {"/assets/index-4f2a.css", "text/css; charset=utf-8"},
      {"/assets/inter-latin-wght-normal-0a1b.woff2", "font/woff2"},
      {"/assets/logo.webp", "image/webp"},
      {"/assets/LOGO.PNG", "image/png"},
      {"/icon.svg", "image/svg+xml"},
      {"/data.bin", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(hal::desktop::content_type_for(path), type) << path;
}

TEST(Policy, TheConfiguredPolicyIs140CharactersAndGainsTheScriptHashInItsOwnDirective) {
  ASSERT_EQ(kPolicy.size(), 140u);
  // Without hashes the policy comes back as it was, with no empty script-src added.
  EXPECT_EQ(content_security_policy(kPolicy, {}), kPolicy);
  const std::vector<std::string_view> hashes{"'sha256-abc='"};
  EXPECT_EQ(content_security_policy(kPolicy, hashes), std::string(kPolicy) + "; script-src 'self' 'sha256-abc='");
}

TEST(Policy, HashesJoinAnExistingScriptSrcAndNeverTouchStyleSrc) {
  const std::vector<std::string_view> hashes{"'sha256-a='", "'sha256-b='"};
  // 'sha256-a=' is already listed and isn't repeated; only 'sha256-b=' is added.
  EXPECT_EQ(content_security_policy("script-src 'self' 'sha256-a='; style-src 'self' 'unsafe-inline'", hashes),
            "script-src 'self' 'sha256-a=' 'sha256-b='; style-src 'self' 'unsafe-inline'");
  // A script-src replaces default-src for scripts, so the new one starts from the default's
  // sources; otherwise data: would be lost for them. The missing space after the semicolon is
  // filled in.
  EXPECT_EQ(content_security_policy("default-src 'self' data:;style-src 'unsafe-inline'", hashes),
            "default-src 'self' data:; style-src 'unsafe-inline'; script-src 'self' data: 'sha256-a=' 'sha256-b='");
  // With neither directive to start from, the new one begins with 'self'.
  EXPECT_EQ(content_security_policy("img-src 'self'", hashes),
            "img-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='");
}

TEST(Policy, OnlyTheAppOriginItselfIsTheAppOrigin) {
  // The host must end right after "localhost", at the end of the text or at a slash, question mark
  // or hash. A bare prefix test would let in localhost.example, and in localhost@evil the host is
  // really "evil".
  const std::vector<std::pair<std::string_view, bool>> cases{
      {"app://localhost/index.html", true},
      {"app://localhost", true},
      {"app://localhost/", true},
      {"app://localhost?x=1", true},
      {"app://localhost#top", true},
      {"app://localhost.example/", false},
      {"app://localhost:8080/", false},
      {"app://localhost@evil/", false},
      {"app://evil/", false},
      {"http://localhost/", false},
      {"ipc://localhost/invoke/x", false},
      {"about:blank", false},
      {"", false},
      {"app:/localhost/", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(hal::desktop::is_app_url(url), expected) << url;
}

}  // namespace
