// The screen mirror on real byte streams: text, cursor, scrolling without scrollback, the alternate screen,
// resizing, UTF-8 split across chunks, and the screen of a real full-screen program under a remote pty.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "core/ssh/screen_mirror.hpp"
#include "core/terminal/screen.hpp"
#include "tests/support/ssh_connection.hpp"

namespace hal::ssh {
namespace {

TEST(ClampTerminalSize, EachValueOnItsOwn) {
  struct Case {
    std::uint32_t in;
    std::uint16_t out;
  };
  const Case cases[] = {{0, 1},       {1, 1},       {999, 999},
                        {1000, 1000}, {2000, 1000}, {std::numeric_limits<std::uint32_t>::max(), 1000}};
  for (const auto& c : cases) {
    const auto rows = clamp_terminal_size(c.in, 80);
    EXPECT_EQ(rows.rows, c.out) << c.in;
    EXPECT_EQ(rows.cols, 80) << c.in;
    const auto cols = clamp_terminal_size(24, c.in);
    EXPECT_EQ(cols.rows, 24) << c.in;
    EXPECT_EQ(cols.cols, c.out) << c.in;
  }
  const auto both = clamp_terminal_size(0, 2000);
  EXPECT_EQ(both.rows, 1);
  EXPECT_EQ(both.cols, 1000);
}

TEST(ScreenMirror, EmptyScreen) {
  const ScreenMirror mirror(24, 80);
  const auto s = mirror.snapshot();
  EXPECT_EQ(s.contents, "");
  EXPECT_EQ(s.rows, 24);
  EXPECT_EQ(s.cols, 80);
  EXPECT_EQ(s.cursor_row, 0);
  EXPECT_EQ(s.cursor_col, 0);
  EXPECT_FALSE(s.alternate);
}

TEST(ScreenMirror, LinesCarriageReturnsAndLineFeeds) {
  struct Case {
    const char* bytes;
    const char* contents;
    std::uint16_t row, col;
  };
  const Case cases[] = {
      {"hello\r\nworld", "hello\nworld", 1, 5},
      {"abc\rX", "Xbc", 0, 1},                      // CR goes back, the rest of the row stays
      {"ab\ncd", "ab\n  cd", 1, 4},                 // LF alone keeps the column
      {"trailing   \r\n\r\n\r\n", "trailing", 3, 0},  // blanks and empty rows at the end are dropped
      {"\r\n\r\nthird", "\n\nthird", 2, 5},          // empty rows before text stay
      {"a\tb", "a       b", 0, 9},                   // a tab moves to the next stop
      {"one\r\ntwo\x1b[1;1H\x1b[2J", "", 0, 0},       // erase the screen
      {"hello world\x1b[1;6H\x1b[K", "hello", 0, 5},  // erase to the end of the line
  };
  for (const auto& c : cases) {
    ScreenMirror mirror(5, 20);
    mirror.feed(c.bytes);
    const auto s = mirror.snapshot();
    EXPECT_EQ(s.contents, c.contents) << c.bytes;
    EXPECT_EQ(s.cursor_row, c.row) << c.bytes;
    EXPECT_EQ(s.cursor_col, c.col) << c.bytes;
  }
}

TEST(ScreenMirror, CursorMovementDrawsWhereTheCursorIs) {
  ScreenMirror mirror(6, 20);
  mirror.feed("\x1b[3;5Hx");  // row 3, column 5 (1-based)
  mirror.feed("\x1b[2Ay");    // two rows up, from just after the x
  mirror.feed("\x1b[1;1Hz\x1b[5C!");
  const auto s = mirror.snapshot();
  EXPECT_EQ(s.contents, "z    y!\n\n    x");
  EXPECT_EQ(s.cursor_row, 0);
  EXPECT_EQ(s.cursor_col, 7);
  // The cursor cannot leave the screen.
  mirror.feed("\x1b[99;99H");
  const auto corner = mirror.snapshot();
  EXPECT_EQ(corner.cursor_row, 5);
  EXPECT_EQ(corner.cursor_col, 19);
}

TEST(ScreenMirror, LongLineWrapsToTheNextRow) {
  ScreenMirror mirror(3, 5);
  mirror.feed("abcdefg");
  const auto s = mirror.snapshot();
  EXPECT_EQ(s.contents, "abcde\nfg");
  EXPECT_EQ(s.cursor_row, 1);
  EXPECT_EQ(s.cursor_col, 2);
}

TEST(ScreenMirror, LinesScrolledOffTheTopComeBackWhenTheScreenGrows) {
  ScreenMirror mirror(3, 10);
  mirror.feed("1\r\n2\r\n3\r\n4\r\n5");
  auto s = mirror.snapshot();
  EXPECT_EQ(s.contents, "3\n4\n5");
  EXPECT_EQ(s.cursor_row, 2);
  // As in the tab, the scrollback comes down with the cursor.
  mirror.resize(6, 10);
  s = mirror.snapshot();
  EXPECT_EQ(s.rows, 6);
  EXPECT_EQ(s.contents, "1\n2\n3\n4\n5");
  EXPECT_EQ(s.cursor_row, 4);
  // Shrinking again with the cursor above the bottom drops the empty line below it first.
  mirror.resize(4, 10);
  s = mirror.snapshot();
  EXPECT_EQ(s.contents, "2\n3\n4\n5");
  EXPECT_EQ(s.cursor_row, 3);
}

// Output is held back and mostly walked: fed in pieces as a session hands them over, with snapshots and resizes
// between floods, the mirror shows what a screen shows that was fed every line, it walked the floods, and it
// never holds more than its bound (also where nothing can be walked: lines that never end, escape sequences, the
// alternate screen). A small screen, and less held back than in a session, so that the screens are flooded quickly.
TEST(ScreenMirror, HeldOutputShowsAsIfEveryLineWereFed) {
  const auto times = [](std::string_view piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    return out;
  };
  constexpr std::size_t kHeld = 128 * 1024;
  constexpr int kRows = 6, kCols = 20;
  std::string base64;  // lines shorter than the screen, each different
  for (std::uint32_t next = 1; base64.size() < 4 * kHeld;) {
    for (int i = 0; i < 18; ++i) {
      next = next * 1103515245U + 12345U;
      base64 += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(next >> 16) % 64];
    }
    base64 += "\r\n";
  }
  struct Step {
    const char* name;
    std::string bytes;
    bool walked;  // the mirror walked some of it
  };
  const Step steps[] = {
      {"raw yes", times("y\n", 3 * kHeld / 2), true},
      {"base64 lines", base64, true},
      {"coloured lines", times("\x1b[01;34mdir\x1b[0m \x1b[31mfile\x1b[m\r\n", 3 * kHeld), false},
      {"no line feed at all", times("0123456789abcdef", 3 * kHeld) + "\r\n", false},
      {"yes through a pty, then a prompt", times("y\r\n", 3 * kHeld / 2) + "\x1b[1m$\x1b[m ", true},
      {"the alternate screen", "\x1b[?1049h\x1b[5;5Hedit" + times("y\r\n", kHeld) + "\x1b[?1049l", false},
  };
  ScreenMirror mirror(kRows, kCols, kHeld);
  terminal::Screen every_line(kRows, kCols);
  const auto agree = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto s = mirror.snapshot();
    EXPECT_EQ(mirror.held(), 0U);
    EXPECT_EQ(s.contents, every_line.text());
    EXPECT_EQ(s.cursor_row, std::min(every_line.cursor_row(), every_line.rows() - 1));
    EXPECT_EQ(s.cursor_col, std::min(every_line.cursor_col(), every_line.cols() - 1));
    EXPECT_EQ(s.alternate, every_line.alternate());
  };
  // The screen fed every line takes pieces too small to walk anything.
  const auto feed_every_line = [&](std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 4096) every_line.feed(bytes.substr(at, 4096));
  };
  std::size_t most_held = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t skipped = mirror.skipped_lines();
    for (std::size_t at = 0, n = 1; at < step.bytes.size(); at += n, n = n * 7 % 16384 + 1) {
      mirror.feed(std::string_view(step.bytes).substr(at, n));
      most_held = std::max(most_held, mirror.held());
    }
    feed_every_line(step.bytes);
    EXPECT_EQ(mirror.skipped_lines() > skipped, step.walked);
    agree("after the step");
    // A resize takes what is held first, at the old size, and brings lines back from the scrollback.
    if (!step.walked) continue;
    const auto some = std::string_view(step.bytes).substr(0, 30000);
    mirror.feed(some);
    feed_every_line(some);
    mirror.resize(900, 13);
    every_line.resize(900, 13);
    agree("after a taller, narrower resize");
    mirror.resize(kRows, kCols);
    every_line.resize(kRows, kCols);
  }
  EXPECT_EQ(every_line.skipped_lines(), 0U);
  EXPECT_LE(most_held, 3 * kHeld + 16384);
}

TEST(ScreenMirror, AlternateScreenShowsAndReturnsToTheMainScreen) {
  ScreenMirror mirror(5, 20);
  mirror.feed("$ first\r\n$ less file\r\n");
  mirror.feed("\x1b[?1049h\x1b[H\x1b[2J");
  mirror.feed("page one\r\npage two\r\n\x1b[5;1H:");
  auto s = mirror.snapshot();
  EXPECT_TRUE(s.alternate);
  EXPECT_EQ(s.contents, "page one\npage two\n\n\n:");
  EXPECT_EQ(s.cursor_row, 4);
  EXPECT_EQ(s.cursor_col, 1);

  mirror.feed("\x1b[?1049l");
  s = mirror.snapshot();
  EXPECT_FALSE(s.alternate);
  EXPECT_EQ(s.contents, "$ first\n$ less file");
  EXPECT_EQ(s.cursor_row, 2);  // where it was before the switch
  EXPECT_EQ(s.cursor_col, 0);

  // Going back to the alternate screen starts from a cleared screen.
  mirror.feed("\x1b[?1049h");
  s = mirror.snapshot();
  EXPECT_TRUE(s.alternate);
  EXPECT_EQ(s.contents, "");
}

TEST(ScreenMirror, ResizeChangesBothScreens) {
  ScreenMirror mirror(24, 80);
  mirror.feed("0123456789abcdef\r\nsecond line");
  mirror.resize(10, 8);
  auto s = mirror.snapshot();
  EXPECT_EQ(s.rows, 10);
  EXPECT_EQ(s.cols, 8);
  // A line that no longer fits is wrapped anew, but for the cursor's, which is cut.
  EXPECT_EQ(s.contents, "01234567\n89abcdef\nsecond l");
  EXPECT_LT(s.cursor_col, 8);

  // Resized while the alternate screen shows: the main screen has the new size too.
  mirror.feed("\x1b[?1049h");
  mirror.resize(4, 30);
  s = mirror.snapshot();
  EXPECT_TRUE(s.alternate);
  EXPECT_EQ(s.rows, 4);
  EXPECT_EQ(s.cols, 30);
  mirror.feed("\x1b[4;1H" + std::string(30, 'w'));
  EXPECT_EQ(mirror.snapshot().contents, "\n\n\n" + std::string(30, 'w'));
  mirror.feed("\x1b[?1049l");
  s = mirror.snapshot();
  EXPECT_FALSE(s.alternate);
  EXPECT_EQ(s.rows, 4);
  EXPECT_EQ(s.cols, 30);
  mirror.feed("\r\x1b[K" + std::string(30, 'm'));
  EXPECT_NE(s.contents.find("01234567"), std::string::npos) << s.contents;
  EXPECT_NE(mirror.snapshot().contents.find(std::string(30, 'm')), std::string::npos);

  // The smallest screen is the widget's: one row of two columns, also for a size of 1 x 1.
  mirror.resize(1, 1);
  mirror.feed("\x1b[2J\x1b[Hxyz");
  s = mirror.snapshot();
  EXPECT_EQ(s.rows, 1);
  EXPECT_EQ(s.cols, 2);
  EXPECT_EQ(s.contents, "z");
  EXPECT_EQ(s.cursor_row, 0);
  EXPECT_EQ(s.cursor_col, 1);

  // A size of 0 that was not clamped gives the same.
  mirror.resize(0, 0);
  s = mirror.snapshot();
  EXPECT_EQ(s.rows, 1);
  EXPECT_EQ(s.cols, 2);
  const ScreenMirror zero(0, 0);
  EXPECT_EQ(zero.snapshot().rows, 1);
  EXPECT_EQ(zero.snapshot().cols, 2);
}

TEST(ScreenMirror, Utf8SplitAcrossChunksAndWideCharacters) {
  ScreenMirror mirror(3, 20);
  const std::string text = "h\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87x \xf0\x9f\x98\x80!";  // "hé 中文x 😀!"
  // One byte per chunk: every multi-byte character is split.
  for (const char c : text) mirror.feed(std::string_view(&c, 1));
  const auto s = mirror.snapshot();
  EXPECT_EQ(s.contents, text);
  // h é blank, two wide characters of two cells each, x, blank, a wide emoji, "!".
  EXPECT_EQ(s.cursor_col, 3 + 4 + 2 + 2 + 1);

  // A combining accent stays with its base character.
  ScreenMirror combining(2, 10);
  combining.feed("e\xcc\x81");
  combining.feed("!");
  EXPECT_EQ(combining.snapshot().contents, "e\xcc\x81!");
}

TEST(ScreenMirror, InvalidBytesDoNotBreakTheScreen) {
  ScreenMirror mirror(2, 20);
  mirror.feed(
      "a\xff\xfe"
      "b\r\n\x1b[999;999;999mok");
  const auto s = mirror.snapshot();
  EXPECT_NE(s.contents.find("ok"), std::string::npos) << s.contents;
  EXPECT_EQ(s.contents.front(), 'a');
}

// A real full-screen program: `less` on a remote pty, driven over a session channel.
struct RemoteProgram : ::testing::Test {
  rt::Runtime runtime{2, 2};
  test::Sshd sshd;
  std::pair<rt::Sender<session::SessionEvent>, rt::Receiver<session::SessionEvent>> notices =
      rt::unbounded<session::SessionEvent>();

  // Feeds the channel's output to the mirror until `done` holds for its snapshot or 20 s have passed.
  static bool feed_until(Channel& channel, ScreenMirror& mirror, const std::function<bool(const ScreenSnapshot&)>& done,
                         bool& ended) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(mirror.snapshot())) return true;
      auto event = channel.events().try_recv();
      if (!event) {
        if (ended) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (const auto* data = std::get_if<ChannelData>(&*event)) mirror.feed(data->bytes);
      if (std::holds_alternative<ChannelClose>(*event)) ended = true;
    }
    return done(mirror.snapshot());
  }
};

TEST_F(RemoteProgram, LessShowsOnTheAlternateScreenAndLeavesTheMainScreen) {
  auto connection = test::connect_test_user(runtime, sshd, notices.first);
  ASSERT_TRUE(connection);
  auto channel = test::run(runtime, connection->open_session());
  ASSERT_TRUE(channel);
  ASSERT_TRUE(test::run(runtime, channel->request_pty("xterm", 40, 10)));
  // The marker is printed before less starts, so it stays on the main screen.
  ASSERT_TRUE(
      test::run(runtime, channel->request_exec("printf 'before less\\n'; seq 1 100 | LESS= LESSHISTFILE=- less; "
                                               "printf 'after less\\n'; sleep 1")));
  ScreenMirror mirror(10, 40);
  bool ended = false;

  // less fills the alternate screen with the first 9 numbers and its prompt on the last row.
  ASSERT_TRUE(feed_until(
      *channel, mirror,
      [](const ScreenSnapshot& s) {
        return s.alternate && s.contents.starts_with("1\n2\n3\n") && s.contents.find("\n9\n") != std::string::npos &&
               s.cursor_row == 9;
      },
      ended))
      << mirror.snapshot().contents;
  auto s = mirror.snapshot();
  EXPECT_EQ(s.contents.find("before less"), std::string::npos);
  EXPECT_EQ(s.contents.find("\n10"), std::string::npos) << s.contents;

  // One page further on.
  ASSERT_TRUE(test::run(runtime, channel->write(" ")));
  ASSERT_TRUE(feed_until(
      *channel, mirror,
      [](const ScreenSnapshot& snap) {
        return snap.alternate && snap.contents.starts_with("10\n") && snap.contents.find("\n18\n") != std::string::npos;
      },
      ended))
      << mirror.snapshot().contents;

  // Quitting returns to the main screen, which holds what was there before and what came after.
  ASSERT_TRUE(test::run(runtime, channel->write("q")));
  ASSERT_TRUE(feed_until(
      *channel, mirror,
      [](const ScreenSnapshot& snap) {
        return !snap.alternate && snap.contents.find("after less") != std::string::npos;
      },
      ended))
      << mirror.snapshot().contents;
  s = mirror.snapshot();
  EXPECT_TRUE(s.contents.starts_with("before less")) << s.contents;
  EXPECT_EQ(s.contents.find("\n17\n"), std::string::npos) << s.contents;
  EXPECT_EQ(s.rows, 10);
  EXPECT_EQ(s.cols, 40);
}

}  // namespace
}  // namespace hal::ssh
