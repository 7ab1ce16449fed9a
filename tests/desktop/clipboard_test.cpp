// End to end: a secret copied by the window is on the X CLIPBOARD for other programs, and is taken off after its
// delay only while the window still owns the selection. Another X client (xclip) reads and takes the clipboard.

#include "fixture.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "tests/support/eventually.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Clipboard : public hal::testing::WindowTest {
 protected:
  // What another X client reads from the CLIPBOARD; none when it holds nothing.
  std::optional<std::string> read(const char* target = nullptr) {
    std::string cmd = "DISPLAY=" + desktop->display() + " timeout 10 xclip -o -selection clipboard";
    if (target != nullptr) cmd += std::string(" -t ") + target;
    cmd += " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
  }

  // Another program takes the clipboard with `text` and keeps it until the test ends.
  void take(const std::string& text) {
    auto child = hal::testing::Child::spawn(
        {"sh", "-c", "printf '%s' \"$1\" | xclip -quiet -selection clipboard -i", "take", text},
        {"DISPLAY=" + desktop->display()});
    ASSERT_TRUE(child.has_value()) << child.error();
    other_ = std::make_unique<hal::testing::Child>(std::move(*child));
    hal::testing::eventually([&] { return read() == text; });
    ASSERT_EQ(read(), text);
  }

  json copy_secret(const std::string& text, long delay_ms) {
    return run("return await ipc.invoke('plugin:clipboard-manager|write_secret', {text: " + json(text).dump() +
               ", clearAfterMs: " + std::to_string(delay_ms) + "});");
  }

 private:
  std::unique_ptr<hal::testing::Child> other_;
};

TEST_F(Clipboard, ACopiedSecretIsReadableByOthersUntilItsDelayThenGone) {
  open();
  const std::string secret = "pässwörd ✓ 'quoted' $HOME";
  const auto copied_at = std::chrono::steady_clock::now();
  EXPECT_EQ(copy_secret(secret, 1000), json());
  const auto readable = read();
  // Clipboard histories that honour the hint keep no entry of it.
  const auto hint = read("x-kde-passwordManagerHint");
  // Readable until the delay: only what was read before it ran out can show that.
  if (std::chrono::steady_clock::now() - copied_at < 1000ms) {
    EXPECT_EQ(readable, secret);
    EXPECT_EQ(hint, "secret");
  }
  EXPECT_TRUE(hal::testing::eventually([&] { return read() == std::nullopt; }));
  EXPECT_EQ(read(), std::nullopt);

  // Malformed arguments are refused before anything is copied.
  json refused = run(R"(
    const settle = (p) => p.then((ok) => ({ok}), (err) => ({err}));
    return {
      noText: await settle(ipc.invoke('plugin:clipboard-manager|write_secret', {clearAfterMs: 10})),
      badDelay: await settle(ipc.invoke('plugin:clipboard-manager|write_secret', {text: 'x', clearAfterMs: -1})),
    };
  )");
  EXPECT_EQ(refused["noText"]["err"],
            "invalid args `text` for command `plugin:clipboard-manager|write_secret`: "
            "command plugin:clipboard-manager|write_secret missing required key text");
  EXPECT_EQ(refused["badDelay"]["err"],
            "invalid args `clearAfterMs` for command "
            "`plugin:clipboard-manager|write_secret`: invalid type: integer, expected u32");
  EXPECT_EQ(read(), std::nullopt);
}

TEST_F(Clipboard, WhatAnotherProgramCopiedMeanwhileStays) {
  open();
  const auto copied_at = std::chrono::steady_clock::now();
  copy_secret("s3cret", 1000);
  const auto first = read();
  if (std::chrono::steady_clock::now() - copied_at < 1000ms) {
    ASSERT_EQ(first, "s3cret");
  }
  take("copied elsewhere");
  // Past the secret's delay (on a slow machine its clearing may come later still: then this passes too easily).
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read(), "copied elsewhere");
}

TEST_F(Clipboard, ALaterCopyOfTheWindowOutlivesTheEarlierDelay) {
  open();
  // A plain text copied after the secret stays; a second secret is cleared after its own delay only.
  copy_secret("first", 1000);
  run("return await ipc.invoke('plugin:clipboard-manager|write_text', {text: 'plain'});");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read(), "plain");

  copy_secret("one", 800);
  const auto two_at = std::chrono::steady_clock::now();
  copy_secret("two", 2500);
  // Past the first delay and before the second: only a read that ended before 2.5 s shows that "two" stayed.
  std::this_thread::sleep_for(1300ms);
  const auto kept = read();
  if (std::chrono::steady_clock::now() - two_at < 2500ms) {
    EXPECT_EQ(kept, "two");
  }
  EXPECT_TRUE(hal::testing::eventually([&] { return read() == std::nullopt; }));
  EXPECT_EQ(read(), std::nullopt);
}

}  // namespace
