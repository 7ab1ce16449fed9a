// The screen mirror's own cell grid: scroll regions, inserted and deleted lines and characters, erasing, the
// row map wrapping many times and resizing after it has, each checked against a fixed expectation; and a
// differential run that feeds the same generated VT streams to the mirror and to libvterm's own screen layer
// (`test::ReferenceScreen`, the model the mirror replaced) and compares the text and the cursor after every step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/ssh/screen_mirror.hpp"
#include "tests/ssh/reference_screen.hpp"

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
      // Left and right margins: only the columns inside them scroll.
      {"aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\x1b[?69h\x1b[3;6s\x1b[1;3r\x1b[3;3H\n",
       "aabbbbaaaa\nbbccccbbbb\ncc    cccc", 2, 2},
      {"abcdefghij\x1b[?69h\x1b[3;6s\x1b[1;3H\x1b[2@", "ab  cdghij", 0, 2},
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
  mirror.resize(3, 6);
  EXPECT_EQ(mirror.snapshot().contents, "n5\nn6");
}

TEST(ScreenGrid, Utf8SplitAfterOtherTextInTheSameChunk) {
  // Every cut of a stream of wide and combining characters, each chunk holding text before the cut.
  const std::string text = "x\xe4\xb8\xad" "e\xcc\x81" "\xf0\x9f\x98\x80" "\xc3\xa9y";  // "x中é😀éy"
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    ScreenMirror mirror(2, 20);
    mirror.feed(std::string_view(text).substr(0, cut));
    mirror.feed(std::string_view(text).substr(cut));
    EXPECT_EQ(mirror.snapshot().contents, text) << cut;
    EXPECT_EQ(mirror.snapshot().cursor_col, 1 + 2 + 1 + 2 + 1 + 1) << cut;
  }
  // An unfinished sequence held back does not swallow what follows it.
  ScreenMirror mirror(2, 20);
  mirror.feed("ab\xe4");
  mirror.feed("\x1b[2;1Hc");
  EXPECT_EQ(mirror.snapshot().contents, "ab\nc");
}

// libvterm's state keeps an inverted scroll region (top below bottom) and, after a resize, gives rectangles
// outside the screen; libvterm's screen layer wrote through them and crashed.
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

// Shrinking keeps the rows below the cursor that hold text, which can move the cursor's own row off the top:
// the cursor then stays on the top row, and what follows is drawn there (libvterm's screen layer lost it, or
// in insert mode wrote outside its cells).
TEST(ScreenGrid, CursorStaysOnScreenAfterShrinking) {
  for (const char* mode : {"", "\x1b[4h"}) {
    ScreenMirror mirror(8, 10);
    mirror.feed(std::string(mode) + "\x1b#8\x1b[2;1H");  // the screen full of E, the cursor on row 2
    mirror.resize(3, 5);
    mirror.feed("a\xcc\x81\xcc\x82" "b");
    const auto s = mirror.snapshot();
    // In insert mode the row moves on and its last E falls off the edge: the text is the same.
    EXPECT_EQ(s.contents, "a\xcc\x81\xcc\x82" "bEEE\nEEEEE\nEEEEE") << mode;
    EXPECT_EQ(s.cursor_row, 0);
    EXPECT_EQ(s.cursor_col, 2);
  }
}

// A wide character does not fit a 1-column screen; libvterm's screen layer crashed on it, the mirror shows it in
// the one column.
TEST(ScreenGrid, WideCharacterOnAOneColumnScreen) {
  ScreenMirror mirror(2, 1);
  mirror.feed("a\r\n\xf0\x9f\x98\x80");
  EXPECT_EQ(mirror.snapshot().contents, "\n\xf0\x9f\x98\x80");  // wrapped first, so it scrolled
  mirror.feed("\x1b[2;1Hb");
  EXPECT_EQ(mirror.snapshot().contents, "\nb");
}

TEST(ScreenGrid, SelectiveEraseKeepsProtectedCells) {
  ScreenMirror mirror(2, 10);
  mirror.feed("ab\x1b[1\"qKEEP\x1b[0\"qcd\x1b[?2J");
  EXPECT_EQ(mirror.snapshot().contents, "  KEEP");
  mirror.feed("\x1b[2J");
  EXPECT_EQ(mirror.snapshot().contents, "");
}

// libvterm's state does not bring a scroll region, the left/right margins or a saved cursor (DECSC, ?1049h) into
// a smaller screen: scrolling then moved its line table by a negative size, and restoring the cursor wrote outside
// it. After a resize the region and the margins are the whole screen (as in the window's terminal) and a saved
// cursor is the nearest cell of the new screen; the cursor and the text stay.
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
      {"DECSC", "\x1b[21;151H\x1b" "7\x1b[H", "\x1b" "8X", corner, 4, 39},
      {"?1049h", "\x1b[21;151H\x1b[?1049h", "\x1b[?1049lX", corner, 4, 39},
      {"?1048h", "\x1b[21;151H\x1b[?1048h\x1b[H", "\x1b[?1048lX", corner, 4, 39},
      // Margins at columns 100-150 with a region below the new screen: a line feed at the bottom scrolls all.
      {"margins", "\x1b[?69h\x1b[100;150s\x1b[11;23r\x1b[1;1Ha", "\x1b[5;1Hb\nc", "\n\n\nb\n c", 4, 2},
      {"margins and DECSC", "\x1b[?69h\x1b[100;150s\x1b[21;151H\x1b" "7", "\x1b" "8X", corner, 4, 39},
      // The cursor and the text stay where they are, and so does the margin mode.
      {"cursor stays", "abc\x1b[3;20r\x1b[2;5H", "", "abc", 1, 4},
      {"margin mode stays", "abcdef\x1b[?69h", "\x1b[2;4s\x1b[1;2H\x1b[@", "a bcef", 0, 1},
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

// libvterm 0.1.4 crashes on a status query (DECRQSS) for a setting it does not know; strings never reach it.
TEST(ScreenGrid, StatusQueryForAnUnknownSetting) {
  for (const char* query : {"\x1bP$qx\x07", "\x1bP$qtle\x1b\\", "\x1bP$ql\x07"}) {
    ScreenMirror mirror(3, 10);
    mirror.feed(std::string("a") + query + "b");
    EXPECT_EQ(mirror.snapshot().contents, "ab");
  }
}

// libvterm keeps 16 arguments of a control sequence and writes past them when there are more: such a sequence is
// dropped (the controls inside it still happen), as is one too long to be real; what follows shows.
TEST(ScreenGrid, ControlSequenceWithTooManyArguments) {
  for (const std::size_t separators : {16U, 40U, 5000U}) {
    ScreenMirror mirror(5, 40);
    mirror.feed("ab\x1b[" + std::string(separators, ';'));
    mirror.resize(4, 30);
    mirror.feed("\r1;1Hok");
    EXPECT_EQ(mirror.snapshot().contents, "ok") << separators;
  }
  ScreenMirror mirror(5, 40);
  mirror.feed("ab\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16mcd");  // 16 are kept
  EXPECT_EQ(mirror.snapshot().contents, "abcd");
}

// A generator of VT streams that touches every path of the grid.
class StreamGenerator {
 public:
  explicit StreamGenerator(std::uint32_t seed) : random_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string next(int rows, int cols) {
    auto arg = [&](int limit) { return std::to_string(below(limit + 3)); };
    switch (below(35)) {
      case 0: case 1: case 2: case 3: case 4: case 5: {
        std::string text;
        const int n = 1 + below(3 * cols / 2 + 2);
        for (int i = 0; i < n; ++i) text += static_cast<char>('!' + below(94));
        if (below(3) == 0) text += ' ';
        return text;
      }
      case 6: return "\r\n";
      case 7: return below(2) == 0 ? "\n" : "\r";
      case 8: return below(2) == 0 ? "\t" : "\b";
      case 9: { if (cols < 2) return "w";  // libvterm's screen layer crashes on a wide character in 1 column
                const char* wide[] = {"\xe4\xb8\xad", "\xe6\x96\x87", "\xf0\x9f\x98\x80", "\xef\xbc\xa1"};
                return wide[below(4)]; }
      case 10: return below(2) == 0 ? "e\xcc\x81" : "a\xcc\x81\xcc\x82";
      case 11: case 12: return "\x1b[" + arg(rows) + ";" + arg(cols) + "H";
      case 13: return "\x1b[" + arg(rows) + "ABCD"[below(4)];
      case 14: {
        // libvterm's screen layer can crash on an inverted region (see ResizeWithAnInvertedScrollRegion).
        const int top = below(rows + 2);
        return below(4) == 0 ? "\x1b[r" : "\x1b[" + std::to_string(top) + ";" + std::to_string(top + below(rows)) + "r";
      }
      case 15: return "\x1b[" + arg(rows) + (below(2) == 0 ? "L" : "M");
      case 16: return "\x1b[" + arg(cols) + (below(2) == 0 ? "@" : "P");
      case 17: return "\x1b[" + arg(cols) + "X";
      case 18: return "\x1b[" + std::to_string(below(3)) + "K";
      case 19: return "\x1b[" + std::to_string(below(3)) + "J";
      case 20: { const char* esc[] = {"\x1bM", "\x1b" "D", "\x1b" "E", "\x1b" "7", "\x1b" "8"};
                 return esc[below(5)]; }
      case 21: return "\x1b[" + arg(rows) + (below(2) == 0 ? "S" : "T");
      case 22: { const char* alt[] = {"\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l", "\x1b[?1047h",
                                      "\x1b[?1047l"};
                 return alt[below(6)]; }
      case 23: return below(3) == 0 ? "\x1b[?69l" : "\x1b[?69h\x1b[" + arg(cols) + ";" + arg(cols) + "s";
      case 24: return below(2) == 0 ? "\x1b[4h" : "\x1b[4l";  // insert mode
      case 25: return below(2) == 0 ? "\x1b[?7l" : "\x1b[?7h";  // autowrap
      case 26: return below(2) == 0 ? "\x1b[1\"q" : "\x1b[0\"q";
      case 27: return below(2) == 0 ? "\x1b[?" + std::to_string(below(3)) + "J"
                                    : "\x1b[?" + std::to_string(below(3)) + "K";
      case 28: return below(4) == 0 ? "\x1b#8" : "\x1b[" + arg(rows) + "d";
      case 29: return below(6) == 0 ? "\x1b" "c" : "\x1b[" + arg(cols) + "G";
      case 30: return "\x1b[" + arg(cols) + (below(2) == 0 ? "'}" : "'~");  // insert / delete columns
      case 31: return "\x1b[" + arg(rows) + "E";
      case 32: {  // a title (maybe with a control inside) or a status query, ended or cut off by a CSI
        const char* end[] = {"\x07", "\x1b\\", "\x1b[" "1C"};
        const std::string string = below(2) == 0 ? std::string("\x1b]0;ti") + (below(2) == 0 ? "t\nle" : "tle")
                                                 : std::string("\x1bP$q") + "rms"[below(3)];
        return string + end[below(3)];
      }
      default: return "";  // a resize, done by the caller
    }
  }

 private:
  std::mt19937 random_;
};

void expect_same(const ScreenSnapshot& ours, const ScreenSnapshot& theirs, const std::string& log, bool& failed) {
  if (ours.contents == theirs.contents && ours.cursor_row == theirs.cursor_row &&
      ours.cursor_col == theirs.cursor_col && ours.rows == theirs.rows && ours.cols == theirs.cols &&
      ours.alternate == theirs.alternate) {
    return;
  }
  failed = true;
  ADD_FAILURE() << "after " << log << "\nours:\n" << ours.contents << "\n(" << ours.cursor_row << ","
                << ours.cursor_col << " " << ours.rows << "x" << ours.cols << (ours.alternate ? " alt" : "")
                << ")\nlibvterm screen:\n" << theirs.contents << "\n(" << theirs.cursor_row << ","
                << theirs.cursor_col << " " << theirs.rows << "x" << theirs.cols
                << (theirs.alternate ? " alt" : "") << ")";
}

TEST(ScreenGrid, SameScreenAsLibvtermScreenLayer) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    StreamGenerator gen(seed);
    int rows = 1 + gen.below(seed % 4 == 0 ? 3 : 12);
    int cols = 1 + gen.below(seed % 4 == 0 ? 4 : 24);
    ScreenMirror mirror(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
    test::ReferenceScreen reference(rows, cols);
    std::string log = "seed " + std::to_string(seed) + " size " + std::to_string(rows) + "x" +
                      std::to_string(cols) + ": ";
    bool failed = false;
    for (int step = 0; step < 250 && !failed; ++step) {
      std::string bytes = gen.next(rows, cols);
      if (bytes.empty()) {
        rows = 1 + gen.below(14);
        cols = 1 + gen.below(26);
        mirror.resize(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
        reference.resize(rows, cols);
        log += "[resize " + std::to_string(rows) + "x" + std::to_string(cols) + "]";
        if (!reference.cursor_on_screen()) {
          // The screen's text still agrees; what follows would not (see CursorStaysOnScreenAfterShrinking).
          EXPECT_EQ(mirror.snapshot().contents, reference.snapshot().contents) << log;
          break;
        }
        reference.settle();
      } else {
        // The same two chunks to both, cut anywhere but inside a UTF-8 sequence (libvterm's screen layer loses
        // those; the mirror's own test covers them).
        auto cut = static_cast<std::size_t>(gen.below(static_cast<int>(bytes.size()) + 1));
        while (cut < bytes.size() && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) ++cut;
        for (const auto chunk : {std::string_view(bytes).substr(0, cut), std::string_view(bytes).substr(cut)}) {
          mirror.feed(chunk);
          reference.feed(chunk);
        }
        log += printable(bytes);
      }
      expect_same(mirror.snapshot(), reference.snapshot(), log, failed);
    }
  }
}

}  // namespace
}  // namespace hal::ssh
