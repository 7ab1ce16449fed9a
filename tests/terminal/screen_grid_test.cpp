// The screen mirror's own cell grid: scroll regions, inserted and deleted lines and characters, erasing, the
// row map wrapping many times and resizing after it has, each checked against a fixed expectation, and inputs
// that once crashed or froze the mirror. The comparison with the tab's terminal widget is in
// screen_differential_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/ssh/screen_mirror.hpp"
#include "core/terminal/screen.hpp"

namespace hal::ssh {
namespace {

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '\x1b') {
      out += "\\e";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Five rows "r1".."r5" on a 5x10 screen, then `tail`.
std::string five_rows(std::string_view tail) { return "r1\r\nr2\r\nr3\r\nr4\r\nr5" + std::string(tail); }

TEST(ScreenGrid, ScrollRegionsInsertAndDeleteAndErase) {
  struct Case {
    std::string bytes;
    const char* contents;
    std::uint16_t row, col;
  };
  const Case cases[] = {
      // Rows 2 to 4 scroll among themselves; rows 1 and 5 stay.
      {five_rows("\x1b[2;4r\x1b[4;1H\nA\nB"), "r1\nr4\nA\n B\nr5", 3, 2},
      // Reverse index at the top of the region scrolls it down.
      {five_rows("\x1b[2;4r\x1b[2;1H\x1bMX"), "r1\nX\nr2\nr3\nr5", 1, 1},
      // Scroll up and down by a count within the region (SU / SD).
      {five_rows("\x1b[2;4r\x1b[2S"), "r1\nr4\n\n\nr5", 0, 0},  // setting the region homes the cursor
      {five_rows("\x1b[2;4r\x1b[1T"), "r1\n\nr2\nr3\nr5", 0, 0},
      // Insert and delete lines at the cursor, inside the region and on the whole screen.
      {five_rows("\x1b[2;1H\x1b[2L"), "r1\n\n\nr2\nr3", 1, 0},
      {five_rows("\x1b[2;1H\x1b[2M"), "r1\nr4\nr5", 1, 0},
      {five_rows("\x1b[2;4r\x1b[3;1H\x1b[L"), "r1\nr2\n\nr3\nr5", 2, 0},
      {five_rows("\x1b[2;4r\x1b[3;1H\x1b[9M"), "r1\nr2\n\n\nr5", 2, 0},
      // Outside the region insert and delete line do nothing.
      {five_rows("\x1b[2;4r\x1b[5;1H\x1b[L"), "r1\nr2\nr3\nr4\nr5", 4, 0},
      // Insert and delete characters: the rest of the row moves, what falls off the edge is gone.
      {"abcdefghij\x1b[1;3H\x1b[2@", "ab  cdefgh", 0, 2},
      {"abcdefghij\x1b[1;3H\x1b[3P", "abfghij", 0, 2},
      {"abcdefghij\x1b[1;3H\x1b[99P", "ab", 0, 2},
      {"abcdefghij\x1b[1;3H\x1b[2X", "ab  efghij", 0, 2},  // erase characters in place
      // Erase in line: to the end, to the start, the whole line.
      {"abcdefghij\r\nklm\x1b[1;4H\x1b[0K", "abc\nklm", 0, 3},
      {"abcdefghij\r\nklm\x1b[1;4H\x1b[1K", "    efghij\nklm", 0, 3},
      {"abcdefghij\r\nklm\x1b[1;4H\x1b[2K", "\nklm", 0, 3},
      // Erase in display: below, above, all.
      {five_rows("\x1b[3;2H\x1b[0J"), "r1\nr2\nr", 2, 1},
      {five_rows("\x1b[3;2H\x1b[1J"), "\n\n\nr4\nr5", 2, 1},
      {five_rows("\x1b[3;2H\x1b[2J"), "", 2, 1},
      // Left and right margins (DECLRMM, DECSLRM) are not the tab widget's: whole rows scroll, and CSI s with
      // parameters saves the cursor.
      {"aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\x1b[?69h\x1b[3;6s\x1b[1;3r\x1b[3;3H\n", "bbbbbbbbbb\ncccccccccc", 2, 2},
      {"abcdefghij\x1b[?69h\x1b[3;6s\x1b[1;3H\x1b[2@", "ab  cdefgh", 0, 2},
  };
  for (const auto& c : cases) {
    ScreenMirror mirror(5, 10);
    mirror.feed(c.bytes);
    const auto s = mirror.snapshot();
    EXPECT_EQ(s.contents, c.contents) << printable(c.bytes);
    EXPECT_EQ(s.cursor_row, c.row) << printable(c.bytes);
    EXPECT_EQ(s.cursor_col, c.col) << printable(c.bytes);
  }
}

TEST(ScreenGrid, WideCharactersScrollAndMoveAsOneCell) {
  ScreenMirror mirror(3, 10);
  mirror.feed("\xe4\xb8\xad\xe6\x96\x87x\r\n");  // "中文x"
  mirror.feed("\x1b[1;1H\x1b[2@");             // two blanks in front: both halves move on
  EXPECT_EQ(mirror.snapshot().contents, "  \xe4\xb8\xad\xe6\x96\x87x");
  mirror.feed("\x1b[3;1H\n\n");  // scrolled to the top... and off it
  EXPECT_EQ(mirror.snapshot().contents, "");
  mirror.feed("\x1b[1;1H\xf0\x9f\x98\x80\x1b[L");  // a wide emoji pushed down by an inserted line
  EXPECT_EQ(mirror.snapshot().contents, "\n\xf0\x9f\x98\x80");
}

TEST(ScreenGrid, ManyFullScreenScrollsThenResize) {
  // 1000 lines through a 4-row screen: the row map wraps around it hundreds of times.
  ScreenMirror mirror(4, 12);
  for (int i = 1; i <= 1000; ++i) mirror.feed("\r\nline " + std::to_string(i));
  auto s = mirror.snapshot();
  EXPECT_EQ(s.contents, "line 997\nline 998\nline 999\nline 1000");
  EXPECT_EQ(s.cursor_row, 3);

  // A wrapped map still scrolls regions and takes inserted lines in the right rows.
  mirror.feed("\x1b[2;3r\x1b[3;1H\nfresh\x1b[r");
  EXPECT_EQ(mirror.snapshot().contents, "line 997\nline 999\nfresh\nline 1000");

  // Growing keeps the rows in screen order; shrinking cuts the empty rows below the cursor first and then
  // scrolls the top ones away, keeping the cursor's row.
  mirror.resize(6, 20);
  s = mirror.snapshot();
  EXPECT_EQ(s.contents, "line 997\nline 999\nfresh\nline 1000");
  EXPECT_EQ(s.cursor_row, 0);  // the region reset homed the cursor
  mirror.feed("\x1b[4;10H");
  mirror.resize(2, 6);
  s = mirror.snapshot();
  EXPECT_EQ(s.contents, "fresh\nline 1");
  EXPECT_EQ(s.cursor_row, 1);
  EXPECT_EQ(s.cursor_col, 5);
  for (int i = 0; i < 7; ++i) mirror.feed("\r\nn" + std::to_string(i));
  // A row more comes back from the scrollback, with the cursor.
  mirror.resize(3, 6);
  EXPECT_EQ(mirror.snapshot().contents, "n4\nn5\nn6");
}

TEST(ScreenGrid, LinesUsedAgainComeBackBlank) {
  // Every line of the scrollback's ring is written the same way, then the last rows are lines used again: a
  // cell of their old contents left in place would show beside the marker at each row's end.
  const char* ways[] = {
      "y\n",                            // one cell a line, a column further right each time (no carriage return)
      "\x1b[5Gy\x1b[1G\x1b[4P\n",       // a cell moved left of where the line was first written
      "\x1b[7Gab\x1b[3Gcd\n",           // two runs, the later one further left
      "\x1b[5Gy\x1b[1G\x1b[2@\n",       // a cell moved right by inserted blanks
      "\x1b[5G\xe4\xb8\xad\n",          // a wide character
      "\x1b[5Ge\xcc\x81\n",             // a combining mark on a run
      "\x1b#8\x1b[4;1H\n",              // every row filled (DECALN)
  };
  constexpr int kRows = 4, kCols = 10;
  for (const char* way : ways) {
    ScreenMirror mirror(kRows, kCols);
    std::string all;
    for (int i = 0; i < terminal::Screen::kScrollback + 2 * kRows; ++i) all += way;
    mirror.feed(all);
    std::string probe = "\r\n\r\n\r\n\r\n";
    for (int r = 1; r <= kRows; ++r) probe += "\x1b[" + std::to_string(r) + ";" + std::to_string(kCols) + "Hz";
    mirror.feed(probe);
    EXPECT_EQ(mirror.snapshot().contents, "         z\n         z\n         z\n         z") << printable(way);
  }
}

// The pool of combining marks is compacted while the lines with marks are in the scrollback, in their compact
// form: each keeps its own marks, and shows them when a taller screen brings it back.
TEST(ScreenGrid, MarksInTheScrollbackSurviveTheirPoolsCompaction) {
  constexpr int kRows = 2, kCols = 4, kBack = 1000;
  ScreenMirror mirror(kRows, kCols);
  // Marks that differ from line to line (U+0300 to U+0331), so that a line showing another's marks shows.
  const auto mark = [](int k) { return std::string{'\xcc', static_cast<char>(0x80 + k % 50)}; };
  const auto line = [&](int i) {
    std::string out = std::to_string(i % 10) + "e" + mark(i);
    if (i % 3 == 0) out += mark(i / 3 + 7);
    return out;
  };
  // A full scrollback of lines with marks, then, on the bottom row, more marks than the pool keeps before it is
  // compacted (twice the cells of every line, and some).
  constexpr int kLines = terminal::Screen::kScrollback + 100;
  std::string all;
  for (int i = 0; i < kLines; ++i) all += "\r\n" + line(i);
  all += "\r\n";
  constexpr int kMarks = 3 * (terminal::Screen::kScrollback + kRows) * kCols;
  for (int k = 0; k < kMarks; ++k) all += "\re" + mark(k);
  mirror.feed(all);
  mirror.resize(kBack, kCols);
  std::string expected;
  for (int i = kLines - (kBack - 1); i < kLines; ++i) expected += line(i) + "\n";
  expected += "e" + mark(kMarks - 1);
  EXPECT_EQ(mirror.snapshot().contents, expected);
}

TEST(ScreenGrid, Utf8SplitAfterOtherTextInTheSameChunk) {
  // Every cut of a stream of wide and combining characters, each chunk holding text before the cut.
  const std::string text =
      "x\xe4\xb8\xad"
      "e\xcc\x81"
      "\xf0\x9f\x98\x80"
      "\xc3\xa9y";  // "x中é😀éy"
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    ScreenMirror mirror(2, 20);
    mirror.feed(std::string_view(text).substr(0, cut));
    mirror.feed(std::string_view(text).substr(cut));
    EXPECT_EQ(mirror.snapshot().contents, text) << cut;
    EXPECT_EQ(mirror.snapshot().cursor_col, 1 + 2 + 1 + 2 + 1 + 1) << cut;
  }
  // An unfinished sequence held back does not swallow what follows it: it becomes one U+FFFD, as on the page.
  ScreenMirror mirror(2, 20);
  mirror.feed("ab\xe4");
  mirror.feed("\x1b[2;1Hc");
  EXPECT_EQ(mirror.snapshot().contents, "ab\xef\xbf\xbd\nc");
}

// An inverted scroll region (top below bottom) is refused, and resizes in between leave nothing that reaches
// outside the cells.
TEST(ScreenGrid, ResizeWithAnInvertedScrollRegion) {
  ScreenMirror mirror(6, 22);
  mirror.feed("\x1b[3;3r\x1b[8d#\x1b[6;4r\x1b[4h");
  mirror.resize(4, 21);
  mirror.feed("HAUSsI`jp_xbyAm\r\n\x1bM\x1b[2L\x1b[3@\x1b[2P\x1b[S\x1b[T\x1b[?69h\x1b[30;2s\x1b[Lzz");
  mirror.resize(2, 3);
  mirror.feed("\x1b[r\x1b[?69l\x1b[4l\x1b[2J\x1b[Hok");
  const auto s = mirror.snapshot();
  EXPECT_EQ(s.contents, "ok");
  EXPECT_EQ(s.rows, 2);
  EXPECT_EQ(s.cols, 3);
}

// Shrinking drops the rows below the cursor, text and all, as the tab does; the lines that stay are cut to the
// new width (the cursor's is never re-wrapped), and what follows is drawn at the cursor, in insert mode too.
TEST(ScreenGrid, CursorStaysOnScreenAfterShrinking) {
  for (const char* mode : {"", "\x1b[4h"}) {
    ScreenMirror mirror(8, 10);
    mirror.feed(std::string(mode) + "\x1b#8\x1b[2;1H");  // the screen full of E, the cursor on row 2
    mirror.resize(3, 5);
    mirror.feed(
        "a\xcc\x81\xcc\x82"
        "b");
    const auto s = mirror.snapshot();
    // In insert mode the row moves on and its last E falls off the edge: the text is the same.
    EXPECT_EQ(s.contents,
              "EEEEE\nEEEEE\na\xcc\x81\xcc\x82"
              "bEEE")
        << mode;
    EXPECT_EQ(s.cursor_row, 2);
    EXPECT_EQ(s.cursor_col, 2);
  }
}

// A screen asked for one column has two, as the widget: a wide character fits on a row, and a combining mark
// after it joins it.
TEST(ScreenGrid, AOneColumnSizeGivesTwoColumnsAndAWideCharacterFits) {
  ScreenMirror mirror(2, 1);
  EXPECT_EQ(mirror.snapshot().cols, 2);
  mirror.feed("a\r\n\xf0\x9f\x98\x80");
  EXPECT_EQ(mirror.snapshot().contents, "a\n\xf0\x9f\x98\x80");
  mirror.feed("\x1b[2;1Hb");
  EXPECT_EQ(mirror.snapshot().contents, "a\nb");
  mirror.feed("\x1b[2J\x1b[H\xe4\xb8\x80\xcc\x81");
  EXPECT_EQ(mirror.snapshot().contents, "\xe4\xb8\x80\xcc\x81");
}

TEST(ScreenGrid, SelectiveEraseKeepsProtectedCells) {
  ScreenMirror mirror(2, 10);
  mirror.feed("ab\x1b[1\"qKEEP\x1b[0\"qcd\x1b[?2J");
  EXPECT_EQ(mirror.snapshot().contents, "  KEEP");
  mirror.feed("\x1b[2J");
  EXPECT_EQ(mirror.snapshot().contents, "");
}

// A scroll region or a saved cursor (DECSC, ?1049h) that lay outside a smaller screen must not reach outside it:
// after a resize the region is the whole screen and a saved cursor is the nearest cell of the new screen; the
// cursor and the text stay. Margin sequences are ignored, as in the tab's widget.
TEST(ScreenGrid, ResizeBringsTheRegionTheMarginsAndASavedCursorInside) {
  const std::string corner = "\n\n\n\n" + std::string(39, ' ') + "X";  // X in the last cell of 5x40
  struct Case {
    const char* name;
    std::string before, after;
    std::string contents;
    std::uint16_t row, col;
  };
  const Case cases[] = {
      // Rows 11-23, then a scroll down on a 5-row screen: the whole screen scrolls.
      {"region", "top\x1b[11;23r", "\x1b[Tok", "ok\ntop", 0, 2},
      {"region, scroll up", "\x1b[2;3Hmid\x1b[11;23r\x1b[5;1H", "\x1b[2Sok", "\n\n\n\nok", 4, 2},
      {"DECSC",
       "\x1b[21;151H\x1b"
       "7\x1b[H",
       "\x1b"
       "8X",
       corner, 4, 39},
      {"?1049h", "\x1b[21;151H\x1b[?1049h", "\x1b[?1049lX", corner, 4, 39},
      {"?1048h", "\x1b[21;151H\x1b[?1048h\x1b[H", "\x1b[?1048lX", corner, 4, 39},
      // Margins at columns 100-150 with a region below the new screen: a line feed at the bottom scrolls all.
      {"margins", "\x1b[?69h\x1b[100;150s\x1b[11;23r\x1b[1;1Ha", "\x1b[5;1Hb\nc", "\n\n\nb\n c", 4, 2},
      {"margins and DECSC",
       "\x1b[?69h\x1b[100;150s\x1b[21;151H\x1b"
       "7",
       "\x1b"
       "8X",
       corner, 4, 39},
      // The cursor and the text stay where they are, and so does the margin mode.
      {"cursor stays", "abc\x1b[3;20r\x1b[2;5H", "", "abc", 1, 4},
      {"margin sequences", "abcdef\x1b[?69h", "\x1b[2;4s\x1b[1;2H\x1b[@", "a bcdef", 0, 1},
  };
  for (const auto& c : cases) {
    ScreenMirror mirror(30, 200);
    mirror.feed(c.before);
    mirror.resize(5, 40);
    mirror.feed(c.after);
    const auto s = mirror.snapshot();
    EXPECT_EQ(s.contents, c.contents) << c.name;
    EXPECT_EQ(s.cursor_row, c.row) << c.name;
    EXPECT_EQ(s.cursor_col, c.col) << c.name;
  }
}

// A resize can come while the stream is inside a control sequence or a string: the sequence still takes effect
// whole (after the region is brought inside), and a string's text never shows.
TEST(ScreenGrid, ResizeInsideASequence) {
  struct Case {
    const char* name;
    std::string before, after;
    const char* contents;
  };
  const Case cases[] = {
      {"CSI", "top\x1b[11;23r\x1b[", "T", "\ntop"},
      {"CSI with arguments", "top\x1b[11;23r\x1b[?", "1049h\x1b[?1049lok", "okp"},
      {"CSI with a control inside", "top\x1b[11;23r\x1b[1", "\nT", "\ntop"},
      {"ESC", "top\x1b[11;23r\x1b", "Mok", "ok\ntop"},
      {"OSC", "top\x1b[11;23r\x1b]0;ti", "tle\x07\x1b[Tok", "ok\ntop"},
      {"OSC ended by ST", "top\x1b[11;23r\x1b]0;ti\x1b", "\\\x1b[Tok", "ok\ntop"},
      {"OSC cut off by a CSI", "top\x1b[11;23r\x1b]0;title\x1b", "[Tok", "ok\ntop"},
      {"DCS", "top\x1b[11;23r\x1bP$q", "r\x1b\\\x1b[Tok", "ok\ntop"},
      {"cancelled CSI", "top\x1b[11;23r\x1b[1", "\x18T", "Top"},
  };
  for (const auto& c : cases) {
    ScreenMirror mirror(24, 40);
    mirror.feed(c.before);
    mirror.resize(5, 40);
    mirror.feed(c.after);
    EXPECT_EQ(mirror.snapshot().contents, c.contents) << c.name;
  }
}

// Status queries (DECRQSS) for settings known or not leave no trace; a BEL does not end the string, ST does.
TEST(ScreenGrid, StatusQueryForAnUnknownSetting) {
  for (const char* query : {"\x1bP$qx\x1b\\", "\x1bP$qtle\x1b\\", "\x1bP$ql\x07\x1b\\", "\x1bP$qm\xc2\x9c"}) {
    ScreenMirror mirror(3, 10);
    mirror.feed(std::string("a") + query + "b");
    EXPECT_EQ(mirror.snapshot().contents, "ab") << query;
  }
}

// A control sequence with more parameters than are kept (32) still takes effect with the ones kept, however
// long it is, and the controls inside it happen; what follows shows.
TEST(ScreenGrid, ControlSequenceWithTooManyArguments) {
  for (const std::size_t separators : {16U, 40U, 5000U}) {
    ScreenMirror mirror(5, 40);
    mirror.feed("ab\x1b[" + std::string(separators, ';'));
    mirror.resize(4, 30);
    mirror.feed("\r1;1Hok");
    EXPECT_EQ(mirror.snapshot().contents, "ok") << separators;
  }
  ScreenMirror mirror(5, 40);
  mirror.feed("ab\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;32;33mcd");
  EXPECT_EQ(mirror.snapshot().contents, "abcd");
}

// Inputs that once froze a session: a repeat (CSI b) with nothing printed before it, or right after a C1 control,
// and counts large enough to loop for a long time. Each feed returns at once and the screen goes on.
TEST(ScreenGrid, RepeatAndHugeCountsReturn) {
  struct Case {
    std::string bytes;
    const char* contents;
  };
  const Case cases[] = {
      {"\x1b[b", ""},
      {"\xc2\x85\x1b[b", ""},
      {"\xc2\x9b"
       "b",
       ""},
      {"a\xc2\x84\x1b[b", "a"},
      {"q\x1b[2147483647b", "qqqqqqqqqq\nqqqqqqqqqq\nqqqqqqqq"},  // 2^31 in all: 8 on the last row
      {"\xe4\xb8\x80\x1b[2147483647b",
       "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\n"
       "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\n"
       "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80"},  // 3 on the last row
      {"ab\r\n\x1b[2147483647L\x1b[2147483647M\x1b[2147483647S\x1b[2147483647T\x1b[2147483647@"
       "\x1b[2147483647P\x1b[2147483647X\x1b[2147483647I\x1b[2147483647Z\x1b[2147483647C\x1b[99999999999999999999D"
       "\x1b[2147483647'}\x1b[2147483647 @",
       ""},
  };
  for (const auto& c : cases) {
    ScreenMirror mirror(3, 10);
    mirror.feed(c.bytes);
    // The huge repeats fill the screen and stop where the remainder of the count leaves the cursor.
    EXPECT_EQ(mirror.snapshot().contents, c.contents) << printable(c.bytes);
    mirror.feed("\x1b[H!");
    EXPECT_EQ(mirror.snapshot().contents.substr(0, 1), "!") << printable(c.bytes);
  }
}

// A random stream with random resizes, in random chunks, returns and keeps every snapshot inside its size.
TEST(ScreenGrid, RandomStreamsReturn) {
  std::mt19937 random(7);
  const std::string pieces[] = {"\x1b[",
                                "\x1b]",
                                "\x1bP",
                                "\x1b_",
                                "\xc2\x9b",
                                "\xc2\x90",
                                "\x1b",
                                ";",
                                "?",
                                "1",
                                "99",
                                "2147483647",
                                "b",
                                "L",
                                "M",
                                "@",
                                "P",
                                "r",
                                "h",
                                "l",
                                "J",
                                "K",
                                "\r",
                                "\n",
                                "\x07",
                                "\x18",
                                "\xe4\xb8\x80",
                                "\xcc\x81",
                                "\xf0\x9f\x98\x80",
                                "x",
                                "\xff",
                                "1049",
                                "47"};
  ScreenMirror mirror(24, 80);
  for (int round = 0; round < 20000; ++round) {
    std::string chunk;
    for (int k = static_cast<int>(random() % 12); k >= 0; --k) chunk += pieces[random() % std::size(pieces)];
    mirror.feed(chunk);
    if (random() % 500 == 0)
      mirror.resize(static_cast<std::uint16_t>(1 + random() % 40), static_cast<std::uint16_t>(1 + random() % 120));
    const auto s = mirror.snapshot();
    ASSERT_LT(s.cursor_row, s.rows);
    ASSERT_LT(s.cursor_col, s.cols);
    ASSERT_LE(static_cast<std::size_t>(std::count(s.contents.begin(), s.contents.end(), '\n')), s.rows - 1U);
  }
}

}  // namespace
}  // namespace hal::ssh
