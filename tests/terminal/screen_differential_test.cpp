// The screen mirror against the terminal widget of the tabs itself (@xterm/headless at the page's version, with
// the unicode11 widths, run in Node): the same bytes at the same size must give the same rows, cursor row and
// screen. Every stream is also fed to the mirror byte by byte and in random chunks, against the widget's result
// for the whole stream. The streams: one or more per control function, the strings with every terminator and
// with controls inside, wide and combining characters at the right edge, malformed UTF-8, and recordings of
// real programs made with `script` (tests/terminal/recordings, named NAME.COLSxROWS.out).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/ssh/screen_mirror.hpp"
#include "core/terminal/char_width.hpp"

namespace hal::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A resize before the byte at `offset`.
struct Resize {
  // Counted from the start of the stream, not from the previous resize. An offset equal to the
  // stream's length means a resize after the last byte.
  std::size_t offset;
  std::uint16_t rows, cols;
};

// One test case: the bytes, the size the screen starts with, and the resizes on the way. The
// resizes must stand in ascending order of offset, because mirror_screen() walks through them once
// and never goes back.
struct Stream {
  // Shown in failure messages only; it has no part in the comparison and is not sent to the
  // widget.
  std::string name;
  std::uint16_t rows, cols;
  std::string bytes;
  std::vector<Resize> resizes = {};
};

// The three things compared, filled from the widget's JSON on one side and from the mirror's
// snapshot on the other. Anything else, such as the cursor's column or the colours, shows up only
// through what later bytes do to the contents.
struct Screen {
  std::string contents;
  int cursor_row = 0;
  bool alternate = false;
};

// Goes up two levels from the test data folder: /src/tests/data gives /src. A trailing slash in
// the macro would use up one of the two steps.
fs::path source_root() { return fs::path(HALCYRA_TEST_DATA).parent_path().parent_path(); }

// Makes a stream printable in a failure message, in a form that can be pasted back into a case.
// The backslash is escaped too, as \x5c, so that a backslash in the output always begins an
// escape.
std::string escaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // Without the cast a byte such as 0xe4 would be negative where char is signed, and would print
    // as ffffffe4 instead of e4.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

// What a Node script prints.
std::string run_node(const std::string& script, const std::string& argument = {}) {
  // The paths are put between single quotes for the shell, so neither the source folder nor the
  // argument may contain a single quote. The script gets the frontend folder as its first argument
  // and, when there is one, `argument` as its second.
  std::string command = "node '" + (source_root() / "tests/terminal" / script).string() + "' '" +
                        (source_root() / "frontend").string() + "'";
  if (!argument.empty()) command += " '" + argument + "'";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    // Reads until the script closes its output. Stopping earlier could leave the script blocked on
    // a full pipe, or ended by a broken one, when pclose waits for it.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // A script that ends with an error fails the test here but does not stop it: the output so far
    // is still returned, and the callers check its form or length themselves.
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  return output;
}

// The widget's screens for all streams, from one run of Node.
std::vector<Screen> widget_screens(const std::vector<Stream>& streams) {
  // The process id keeps test programs that run at the same time from writing to each other's
  // file.
  const fs::path cases = fs::temp_directory_path() / ("halcyra-xterm-cases-" + std::to_string(::getpid()));
  {
    // The braces around this stream matter: its destructor flushes and closes the file before Node
    // opens it.
    std::ofstream out(cases, std::ios::binary);
    for (const auto& s : streams) {
      // Each case is a header line with rows, columns, byte count and resize count, then one line
      // for each resize, then the raw bytes. The bytes may hold newlines and NULs and have nothing
      // after them, so only the count tells where the next header begins. For the case "47" the
      // header is "4 8 13 0".
      out << s.rows << ' ' << s.cols << ' ' << s.bytes.size() << ' ' << s.resizes.size() << '\n';
      for (const auto& r : s.resizes) out << r.offset << ' ' << r.rows << ' ' << r.cols << '\n';
      out << s.bytes;
    }
  }
  const std::string output = run_node("xterm_screen.mjs", cases.string());
  fs::remove(cases);
  std::vector<Screen> screens;
  // With exceptions turned off, output that is not JSON gives a discarded value, which is not an
  // array and so takes the failure path below, with the start of the output shown.
  const auto json = nlohmann::json::parse(output, nullptr, false);
  if (!json.is_array()) {
    ADD_FAILURE() << "the widget gave no screens: " << output.substr(0, 400);
    // The empty list makes the callers' size check fail, so no screen is looked up that does not
    // exist.
    return screens;
  }
  // The screens are matched to the streams by position alone, so the script has to print them in
  // the order of the cases. A missing key throws here and fails the test.
  for (const auto& j : json)
    screens.push_back(
        Screen{j.at("contents").get<std::string>(), j.at("cursorRow").get<int>(), j.at("alternate").get<bool>()});
  return screens;
}

// Plays a stream into a new mirror, with a feed ending at each cut and at each resize. `cuts` must
// ascend; an empty list gives the longest feeds possible. For "abcd" with a resize at 3 and no
// cuts, the mirror gets "abc", then the resize, then "d".
Screen mirror_screen(const Stream& s, const std::vector<std::size_t>& cuts) {
  ScreenMirror mirror(s.rows, s.cols);
  std::size_t from = 0;
  // Kept outside the lambda, like `from`, so that each call goes on where the last one stopped and
  // each resize is applied once.
  auto resize = s.resizes.begin();
  auto feed_to = [&](std::size_t to) {
    // The comparison includes `to` itself, so a resize at the very end of the stream is still
    // applied, by the last call with the stream's length.
    for (; resize != s.resizes.end() && resize->offset <= to; ++resize) {
      // Nothing is fed when the resize falls on a place already reached, as with two resizes at
      // the same offset: they are then applied one straight after the other.
      if (resize->offset > from) mirror.feed(std::string_view(s.bytes).substr(from, resize->offset - from));
      from = std::max(from, resize->offset);
      mirror.resize(resize->rows, resize->cols);
    }
    if (to > from) mirror.feed(std::string_view(s.bytes).substr(from, to - from));
    from = std::max(from, to);
  };
  for (const std::size_t cut : cuts) feed_to(cut);
  // The cuts stop short of the end, so this call feeds what remains after the last one, or the
  // whole stream when there are no cuts.
  feed_to(s.bytes.size());
  const auto snap = mirror.snapshot();
  return Screen{snap.contents, snap.cursor_row, snap.alternate};
}

// Compares one way of feeding with the widget's screen and reports a difference without stopping,
// so the other ways and streams still run. The result lets a caller count the streams that differ.
// `how` names the way of feeding in the message.
bool expect_same(const Stream& s, const Screen& widget, const std::vector<std::size_t>& cuts, const char* how) {
  const Screen ours = mirror_screen(s, cuts);
  const bool same = ours.contents == widget.contents && ours.cursor_row == widget.cursor_row &&
                    ours.alternate == widget.alternate;
  std::string resizes;
  // Written as offset:COLSxROWS, columns first as in the recordings' names, although the Resize
  // fields hold the rows first.
  for (const auto& r : s.resizes)
    resizes += " " + std::to_string(r.offset) + ":" + std::to_string(r.cols) + "x" + std::to_string(r.rows);
  EXPECT_TRUE(same) << s.name << " (" << how << ", " << s.cols << "x" << s.rows << ", resized at" << resizes
                    << ")\nbytes: " << escaped(s.bytes).substr(0, 1500) << "\nwidget (row " << widget.cursor_row
                    << (widget.alternate ? ", alternate" : "") << "):\n"
                    << widget.contents << "\nmirror (row " << ours.cursor_row << (ours.alternate ? ", alternate" : "")
                    << "):\n"
                    << ours.contents;
  return same;
}

// Compares each stream in five ways: whole, byte by byte, and three times in random chunks. The
// widget runs each stream just once, because its result must not depend on how the mirror was fed.
void compare_all(const std::vector<Stream>& streams) {
  const auto screens = widget_screens(streams);
  // Needed before screens[i] is used below. It leaves only this function, so a test with more to
  // do after the call would go on.
  ASSERT_EQ(screens.size(), streams.size());
  // The fixed seed makes the chunks of a failing run come back in the next one. All streams share
  // the generator, so adding a case changes the cuts of the cases after it.
  std::mt19937 random(12345);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = streams[i];
    expect_same(s, screens[i], {}, "whole");
    std::vector<std::size_t> every;
    // A stream of three bytes gets the cuts 1 and 2, which makes three feeds of one byte. This
    // splits each escape sequence and each multi-byte character at every place it can be split.
    for (std::size_t k = 1; k < s.bytes.size(); ++k) every.push_back(k);
    expect_same(s, screens[i], every, "byte by byte");
    for (int round = 0; round < 3; ++round) {
      std::vector<std::size_t> cuts;
      // The first piece is 1 to 7 bytes long and the later ones 1 to 23, so the cuts fall inside
      // some sequences and leave others whole.
      for (std::size_t k = 1 + random() % 7; k < s.bytes.size(); k += 1 + random() % 23) cuts.push_back(k);
      expect_same(s, screens[i], cuts, "random chunks");
    }
  }
}

// Fills a screen with letters and leaves the cursor on the last row. For 4 x 8 the rows are
// abcdefgh, hijklmno, opqrstuv and vwxyzabc.
std::string fill_rows(int rows, int cols) {
  std::string out;
  for (int r = 0; r < rows; ++r) {
    // Starting each row seven letters further on makes neighbouring rows differ, so a row that was
    // moved, lost or doubled can be told from the text.
    for (int c = 0; c < cols; ++c) out += static_cast<char>('a' + (r * 7 + c) % 26);
    // No line end follows the last row, since that would scroll the first one away. The cursor is
    // therefore left at the pending wrap of the last cell.
    if (r + 1 < rows) out += "\r\n";
  }
  return out;
}

// 8 x 4 unless the case says otherwise; most start from a filled screen so that moves and erases show.
std::vector<Stream> control_functions() {
  // Two rules for the literals below. A hex escape takes in all hex digits that follow, so a
  // literal is broken after \x1b or another escape when the next character is 0 to 9 or a to f in
  // either case. A stream with a NUL inside needs the s suffix, because a plain literal would end
  // at the NUL.
  const std::string full = fill_rows(4, 8);
  // `tail` begins at the pending wrap in the last row, since that is where the fill ends; most
  // cases therefore move the cursor before they print.
  auto on_full = [&](std::string name, std::string tail) { return Stream{std::move(name), 4, 8, full + tail}; };
  return {
      // Cursor movement, with and without margins and origin mode
      on_full("CUU CUD CUF CUB", "\x1b[2;3H\x1b[AX\x1b[2BY\x1b[3CZ\x1b[9DW"),
      on_full("CUP HVP CHA VPA HPA", "\x1b[3;5HA\x1b[fB\x1b[7GC\x1b[2dD\x1b[4`E\x1b[99;99HF"),
      on_full("CNL CPL HPR VPR", "\x1b[2;4H\x1b[EA\x1b[2FB\x1b[3aC\x1b[eD"),
      on_full("movement stops at the region", "\x1b[2;3r\x1b[3;4H\x1b[5AX\x1b[9BY"),
      on_full("movement outside the region", "\x1b[2;3r\x1b[4;1H\x1b[AX\x1b[1;1H\x1b[5BY"),
      on_full("origin mode", "\x1b[2;3r\x1b[?6h\x1b[HA\x1b[5;5HB\x1b[AC\x1b[?6lD"),
      on_full("origin mode relative moves", "\x1b[2;4r\x1b[?6h\x1b[2;2H\x1b[BX\x1b[CY"),
      // Save and restore
      on_full("DECSC DECRC",
              "\x1b[2;3H\x1b"
              "7\x1b[4;6HX\x1b"
              "8Y"),
      on_full("SCOSC SCORC", "\x1b[2;3H\x1b[s\x1b[4;6HX\x1b[uY"),
      Stream{"restore after scrolling", 4, 8, "a\r\nb\x1b[s\r\nc\r\nd\r\ne\r\nf\x1b[uX"},
      on_full("restore without save",
              "\x1b[3;3H\x1b"
              "8X"),
      // Scroll regions and scrolling
      on_full("LF in a region", "\x1b[2;3r\x1b[3;1H\nX\nY"),
      on_full("RI at the region's top", "\x1b[2;3r\x1b[2;1H\x1bMX\x1bMY"),
      on_full("IND NEL RI",
              "\x1b[4;1H\x1b"
              "DA\x1b"
              "EB\x1b[1;1H\x1bMC"),
      on_full("SU SD", "\x1b[2S\x1b[1;1HX\x1b[T"),
      on_full("SU SD in a region", "\x1b[2;3r\x1b[S\x1b[4T"),
      on_full("bad regions", "\x1b[3;2rX\x1b[0;0rY\x1b[2;99rZ\x1b[4;4rW"),
      Stream{"scrolling the whole screen", 3, 5, "1\r\n2\r\n3\r\n4\r\n5\r\n6"},
      // Lines and characters
      on_full("IL DL", "\x1b[2;3H\x1b[LX\x1b[3;1H\x1b[2MY"),
      on_full("IL DL outside the region", "\x1b[2;3r\x1b[4;2H\x1b[LX\x1b[1;2H\x1b[MY"),
      on_full("IL DL counts beyond the region", "\x1b[2;3r\x1b[2;1H\x1b[99L\x1b[1;1H\x1b[3;1H\x1b[9999M"),
      on_full("ICH DCH", "\x1b[1;3H\x1b[2@X\x1b[2;2H\x1b[3PY\x1b[3;1H\x1b[99@\x1b[4;5H\x1b[99P"),
      on_full("ICH DCH in a region, outside it", "\x1b[2;3r\x1b[1;2H\x1b[@\x1b[4;2H\x1b[P"),
      on_full("ECH", "\x1b[1;3H\x1b[3X\x1b[2;6H\x1b[99X\x1b[3;1H\x1b[X"),
      on_full("SL SR", "\x1b[2;3r\x1b[2;1H\x1b[2 @\x1b[ A"),
      on_full("DECIC DECDC", "\x1b[1;3H\x1b[2'}\x1b[1;1H\x1b[3'~"),
      Stream{"REP", 3, 8, "ab\x1b[3bc\x1b[b\x1b[b\r\n\x1b[bx\x1b[0b"},
      Stream{"REP wraps", 3, 5, "xy\x1b[9b"},
      Stream{"REP with a large count", 3, 5, "q\x1b[9999bZ"},
      Stream{"REP before anything", 3, 5, "\x1b[b\x1b[5bok"},
      Stream{"REP after a C1 control", 3, 5, "a\xc2\x85\x1b[bb\xc2\x84\x1b[3b"},
      Stream{"REP after SGR", 3, 8, "a\x1b[31m\x1b[3b"},
      Stream{"REP of a wide character", 3, 7, "\xe4\xb8\x80\x1b[3b"},
      Stream{"REP of a combined character", 3, 8, "e\xcc\x81\x1b[2b"},
      // Erasing
      on_full("EL 0 1 2", "\x1b[1;4H\x1b[K\x1b[2;4H\x1b[1K\x1b[3;4H\x1b[2K"),
      on_full("ED 0", "\x1b[2;4H\x1b[J"),
      on_full("ED 1", "\x1b[3;4H\x1b[1J"),
      on_full("ED 2 3", "\x1b[2;4H\x1b[2JX\x1b[3J"),
      on_full("unknown erase modes", "\x1b[2;4H\x1b[5J\x1b[7K"),
      on_full("DECSCA and selective erase", "\x1b[1;1H\x1b[1\"qPR\x1b[0\"q\x1b[1;1H\x1b[?K\x1b[?2J"),
      on_full("protected cells and normal erase", "\x1b[1\"qP\x1b[2\"q\x1b[1;1H\x1b[K"),
      Stream{"grep --color: a match at the last column, then EL", 3, 8,
             "ab \x1b[01;31m\x1b[Kmatch\x1b[m\x1b[Kxy\x1b[m\x1b[K\r\nnext"},
      Stream{"EL at the pending wrap", 3, 6, "abcdef\x1b[K\r\n"},
      // Tab stops
      Stream{"HT and stops", 3, 20, "a\tb\tc\r\n\x1b[3g\tX\r\n\x1b[5G\x1bH\r\tY"},
      Stream{"TBC 0, CHT CBT", 3, 30, "\x1b[9G\x1b[0g\r\tA\x1b[2IB\x1b[3ZC"},
      Stream{"HTS as C1", 2, 20, "\x1b[3G\xc2\x88\r\tZ"},
      Stream{"HT at the pending wrap", 2, 8, "12345678\tX"},
      // Autowrap and the pending wrap
      Stream{"autowrap", 3, 5, "abcdefghijkl"},
      Stream{"pending wrap then CR LF", 3, 5, "abcde\r\nf"},
      Stream{"pending wrap then BS", 3, 5, "abcde\bX"},
      Stream{"pending wrap then LF", 3, 5, "abcde\nX"},
      Stream{"autowrap off", 3, 5, "\x1b[?7labcdefgh\x1b[?7hij"},
      Stream{"autowrap at the bottom of a region", 4, 5, "\x1b[1;2r\x1b[2;1Habcdefgh"},
      // Insert mode
      Stream{"IRM", 2, 8, "abcdef\r\x1b[4hXY\x1b[4lZ"},
      Stream{"IRM pushes a wide character out", 2, 6, "abc\xe4\xb8\x80\r\x1b[4hX"},
      Stream{"LNM", 3, 8, "\x1b[20habc\ndef\x1b[20l\nx"},
      // Alternate screens
      Stream{"1049", 4, 8, "main\x1b[?1049halt\x1b[2;2Hx"},
      Stream{"1049 and back", 4, 8, "main\r\nline\x1b[?1049halt\x1b[3;3H\x1b[?1049lX"},
      Stream{"47", 4, 8, "main\x1b[?47halt"},
      Stream{"47 and back", 4, 8, "main\x1b[?47halt\x1b[?47lX"},
      Stream{"1047 and back, cleared", 4, 8, "main\x1b[?1047hjunk\x1b[?1047l\x1b[?1047h"},
      Stream{"1048", 4, 8, "\x1b[2;3H\x1b[?1048h\x1b[4;4H\x1b[?1048lX"},
      Stream{"saved cursors are per screen", 4, 8,
             "\x1b[2;2H\x1b"
             "7\x1b[?1049h\x1b[3;3H\x1b"
             "7\x1b[?1049l\x1b"
             "8X"},
      Stream{"alternate region", 4, 8, "\x1b[?1049h\x1b[2;3r\x1b[3;1H\n\nX\x1b[?1049l\x1b[4;1H\nY"},
      // Resets
      on_full("DECSTR", "\x1b[2;3r\x1b[?6h\x1b[4h\x1b[?7l\x1b(0\x1b[!p\x1b[4;7Hqrstuvw"),
      on_full("DECSTR and the saved cursor",
              "\x1b[3;3H\x1b"
              "7\x1b[!p\x1b"
              "8X"),
      on_full("RIS",
              "\x1b[?1049h\x1b[2;3r\x1b"
              "cX"),
      on_full("DECALN", "\x1b[2;3r\x1b#8\x1b[2;2HX"),
      // Character sets
      Stream{"DEC line drawing", 3, 12, "\x1b(0lqqk\r\nx  x\r\nmqqj\x1b(Bq"},
      Stream{"G1 with SO SI", 2, 12, "\x1b)0a\x0eq\x0fq\x1b*0\x1bnq\x1b(Bq"},
      Stream{"UK and other sets", 2, 20, "\x1b(A#\x1b(K@[\x1b(B#\x1b%G\x1b(0\x1b%@q"},
      Stream{"charset saved with the cursor", 2, 12,
             "\x1b(0\x1b"
             "7\x1b(Bq\x1b"
             "8q"},
      // Strings: OSC, DCS, SOS, PM, APC with every terminator and controls inside
      Stream{"OSC BEL", 2, 12,
             "a\x1b]0;title\x07"
             "b"},
      Stream{"OSC ST", 2, 12, "a\x1b]2;title\x1b\\b"},
      Stream{"OSC C1 ST", 2, 12,
             "a\x1b]2;title\xc2\x9c"
             "b"},
      Stream{"OSC 8-bit start", 2, 12,
             "a\xc2\x9d"
             "0;t\x07"
             "b"},
      Stream{"OSC with CR LF inside", 3, 12,
             "a\x1b]0;x\r\ny\x07"
             "b"},
      Stream{"OSC cut by CAN SUB", 2, 12,
             "a\x1b]0;x\x18"
             "b\x1b]0;y\x1a"
             "c"},
      Stream{"OSC cut by ESC", 2, 12, "a\x1b]0;x\x1b[2Cb"},
      Stream{"OSC with UTF-8", 2, 12,
             "a\x1b]0;\xc3\xa9\xe4\xb8\x80\x07"
             "b"},
      Stream{"DCS with ST", 2, 12, "a\x1bP1$r0m\x1b\\b"},
      Stream{"DCS ignores BEL", 2, 12, "a\x1bPq#0\x07xyz\x1b\\b"},
      Stream{"DCS with CR LF inside", 3, 12, "a\x1bPq\r\nxyz\x1b\\b"},
      Stream{"DCS cut by CAN", 2, 12,
             "a\x1bP1$rxx\x18"
             "b"},
      Stream{"DCS params and intermediates", 2, 12, "a\x1bP1;2|x\x1b\\b\x1bP?1$p\x1b\\c\x1bP1:2;<q\x1b\\d"},
      Stream{"DCS 8-bit", 2, 12,
             "a\xc2\x90q\xc2\x9c"
             "b"},
      Stream{"SOS PM APC", 2, 12, "a\x1bXsos\x1b\\b\x1b^pm\x1b\\c\x1b_apc\x1b\\d"},
      Stream{"APC with C0 and BEL", 3, 12, "a\x1b_x\r\n\x07y\x1b\\b"},
      Stream{"APC 8-bit", 2, 12,
             "a\xc2\x9fz\xc2\x9c"
             "b\xc2\x9ez\xc2\x9c"
             "c\xc2\x98z\xc2\x9c"
             "d"},
      Stream{"APC cut by UTF-8 text", 2, 12,
             "a\x1b_xy\xc3\xa9"
             "b"},
      // Sequences: C0 inside, CAN/SUB, DEL, bad forms, many parameters, C1 as UTF-8
      Stream{"C0 inside CSI", 3, 12,
             "abc\x1b[2\r\nC!\x1b[\x08"
             "1D?"},
      Stream{"CAN SUB inside CSI", 2, 12,
             "ab\x1b[3\x18"
             "C\x1b[3\x1a"
             "D"},
      Stream{"ESC inside CSI", 2, 12, "ab\x1b[3\x1b[2Cc"},
      Stream{"DEL inside sequences", 2, 12,
             "abc\x1b[\x7f"
             "2\x7f"
             "D!\x1b\x7f"
             "7"},
      Stream{"CSI ignored forms", 2, 12, "a\x1b[1?2Cb\x1b[ 1Cc\x1b[?>1Cd\x1b[>1Ce"},
      Stream{"CSI with many parameters", 2, 12,
             "a\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;32;33;34;35Hb"},
      Stream{"CSI sub-parameters", 2, 12, "a\x1b[38:2:1:2:3mb\x1b[1:2;5Hc"},
      Stream{"ESC intermediates", 2, 12, "a\x1b (Bb\x1b#5c"},
      Stream{"C1 controls in UTF-8", 4, 12,
             "ab\xc2\x85"
             "c\xc2\x84"
             "d\xc2\x8d"
             "e\xc2\x9b"
             "2Cf"},
      Stream{"raw C1 bytes", 2, 12,
             "a\x85"
             "b\x9b"
             "2Cc\x90"
             "d"},
      Stream{"NUL and other C0", 2, 12,
             "a\x00"
             "b\x01\x02\x05\x07\x1c\x1f"
             "c"s},
      Stream{"BS at the left edge", 2, 12,
             "\x08\x08"
             "ab\x08\x08\x08X"},
      Stream{"VT FF", 3, 12,
             "ab\x0b"
             "c\x0c"
             "d"},
      Stream{"DEL in text", 2, 12,
             "a\x7f"
             "b"},
      // Wide and combining characters at the right edge, overwrites, autowrap off
      Stream{"wide at the right edge", 3, 5,
             "abcd\xe4\xb8\x80"
             "e"},
      Stream{"wide at the right edge, autowrap off", 3, 5,
             "\x1b[?7labcd\xe4\xb8\x80"
             "e\xe4\xb8\x80"},
      Stream{"overwriting half a wide character", 3, 8,
             "\xe4\xb8\x80\xe4\xb8\x80\x1b[1;2HX\x1b[2;1H\xe4\xb8\x80\xe4\xb8\x80\x1b[2;3HY"},
      Stream{"erasing half a wide character", 3, 8,
             "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\x1b[1;2H\x1b[X\x1b[1;5H\x1b[K"},
      Stream{"deleting into a wide character", 3, 8,
             "a\xe4\xb8\x80"
             "bc\x1b[1;3H\x1b[P\x1b[2;1H\xe4\xb8\x80"
             "z\x1b[2;1H\x1b[@"},
      Stream{"emoji widths", 2, 12, "\xf0\x9f\x98\x80|\xe2\x9c\x85|\xf0\x9f\xa5\xb0|\xe2\x8c\x9a|"},
      Stream{"combining marks", 2, 12,
             "e\xcc\x81"
             "a\xcc\x88\xcc\xa3|\xe4\xb8\x80\xcc\x81|"},
      Stream{"combining at the last column", 3, 5,
             "abcde\xcc\x81"
             "f"},
      Stream{"combining after a control", 2, 8,
             "ab\r\xcc\x81"
             "c\x1b[m\xcc\x81"},
      Stream{"combining at the start", 2, 8,
             "\xcc\x81\xcc\x82"
             "a"},
      Stream{"zero width joiner and variation selector", 2, 12,
             "a\xe2\x80\x8d"
             "b\xef\xb8\x8f"
             "c\xe2\x80\x8b"
             "d"},
      // Malformed UTF-8
      Stream{"malformed UTF-8", 3, 16,
             "a\xff"
             "b\xc3"
             "c\xe4\xb8"
             "d\xf0\x9f\x98"
             "e\x80\xbf"
             "f\xc0\xaf"
             "g\xed\xa0\x80"
             "h\xef\xbb\xbf"
             "i\xf4\x90\x80\x80"
             "j"},
      Stream{"UTF-8 cut by a control", 2, 12, "a\xe4\x1b[2Cb\xc3\r\nc"},
  };
}

TEST(ScreenDifferential, ControlFunctionsStringsWidthsAndMalformedInput) { compare_all(control_functions()); }

// Reverse wraparound (DECSET 45): a backspace at the pending wrap stays on the last column, one at the first
// column goes back onto the line a wrap came from. A wide character that does not fit on the bottom row below the
// region goes to its start, the cells it skipped at the right blanked.
TEST(ScreenDifferential, ReverseWraparoundAndAWideCharacterOnTheBottomRow) {
  // Five columns wide, to fit the 4 x 5 screens of the two cases that use it.
  const std::string full = fill_rows(4, 5);
  compare_all({
      Stream{"BS at the pending wrap", 3, 5, "\x1b[?45habcde\bX"},
      Stream{"BS at the pending wrap, twice", 3, 5, "\x1b[?45habcde\b\bX"},
      Stream{"BS from the first column back over a wrap", 3, 5, "\x1b[?45habcdefg\b\b\bX\r\n\b\bY"},
      Stream{"BS at the pending wrap without reverse wraparound", 3, 5, "abcde\b\bX"},
      Stream{"a wide character past the edge of the bottom row below the region", 4, 5,
             full + "\x1b[1;2r\x1b[4;3Hxy\xe4\xb8\x80"},
      Stream{"the same on a row of the region", 4, 5, full + "\x1b[1;2r\x1b[2;3Hxy\xe4\xb8\x80"},
  });
}

// Lines that leave the screen are kept in a compact form: every kind of line comes back from the scrollback as it
// went, when a taller screen brings lines back, when a wider or narrower one re-wraps them, under a selective erase,
// and after the 10,000 lines of the scrollback have gone round (their slots used again).
TEST(ScreenDifferential, LinesComeBackFromTheScrollbackAsTheyWent) {
  // Nine line ends in all. The last line has no carriage return, so text that follows begins in
  // the fourth column, which shifts the first line of the next round in round_trip.
  const std::string kinds =
      "plain text\r\n"
      "\x1b[5Gshifted\r\n"  // written from the middle
      "wide \xe4\xb8\xad\xe6\x96\x87\r\n"
      "marks e\xcc\x81 a\xcc\x82\xcc\x83\r\n"
      "\x1b[1\"qguard\x1b[0\"q free\r\n"
      "a line long enough to wrap twice\r\n"
      "\x1b[3Ge\xcc\x81x\x1b[1G\x1b[2@\r\n"  // the text of a joined cell moved by inserted blanks
      "\xe2\x94\x80\x1b(0qx\x1b(B\r\n"       // line drawing
      "raw\n";                               // no carriage return
  // The text above leaves the cursor on the bottom row of a screen of three or four rows, so six
  // more line feeds scroll all of it into the scrollback.
  const std::string feeds(6, '\n');
  std::string round_trip;
  // 1300 rounds of nine line ends make 11,700 lines even before wrapping, more than the scrollback
  // holds. The digit tells neighbouring rounds apart, and being a single one it keeps all rounds
  // the same length.
  for (int i = 0; i < 1300; ++i) round_trip += std::to_string(i % 10) + kinds;
  // As an offset this places the resize after the last byte, when the lines are already in the
  // scrollback.
  const auto at_end = [](const std::string& bytes) { return bytes.size(); };
  const std::string some = kinds + feeds;
  compare_all({
      Stream{"taller", 4, 12, some, {Resize{at_end(some), 30, 12}}},
      Stream{"taller, then a selective erase", 4, 12, some + "\x1b[?2J", {Resize{at_end(some), 30, 12}}},
      Stream{"wider and taller", 4, 12, some, {Resize{at_end(some), 30, 40}}},
      Stream{
          "narrower, then wider and taller", 4, 12, some, {Resize{at_end(some), 4, 7}, Resize{at_end(some), 40, 20}}},
      Stream{"a wrapped group half on the screen, wider", 3, 12, kinds + "\x1b[2A", {Resize{at_end(kinds), 20, 30}}},
  });
  // Compared whole and in a few chunks only: byte by byte would take long under the sanitizers.
  const std::vector<Stream> long_streams = {
      Stream{"after the scrollback went round, taller", 4, 12, round_trip, {Resize{at_end(round_trip), 60, 12}}},
      Stream{"after the scrollback went round, wider", 4, 12, round_trip, {Resize{at_end(round_trip), 60, 30}}},
  };
  const auto screens = widget_screens(long_streams);
  // Checked here as well, because these streams do not go through compare_all().
  ASSERT_EQ(screens.size(), long_streams.size());
  for (std::size_t i = 0; i < long_streams.size(); ++i) {
    expect_same(long_streams[i], screens[i], {}, "whole");
    std::vector<std::size_t> cuts;
    // 4093 is a prime, so the length of a round does not divide it and successive cuts fall at
    // different places in the repeated text.
    for (std::size_t k = 4093; k < long_streams[i].bytes.size(); k += 4093) cuts.push_back(k);
    expect_same(long_streams[i], screens[i], cuts, "in chunks");
  }
}

// Cases the random streams below found, made small.
TEST(ScreenDifferential, FoundByRandomStreams) {
  // The offsets count bytes, with an escape as one. In the first case "abc" fills the row of three
  // and leaves a wrap pending; the resize at 3 changes nothing, and "d" must still go to the next
  // row. In the third, \x1b[3g, \x1b[9C and \x1bH take 4, 4 and 2 bytes, so both resizes at 10
  // come straight after the tab stop is set. Editing a stream's bytes means counting its offsets
  // again.
  compare_all({
      Stream{"a resize to the same size keeps the pending wrap", 2, 3, "abcd", {Resize{3, 2, 3}}},
      Stream{"tab stops after a resize, all cleared before", 2, 10, "\x1b[3g\r\tX", {Resize{4, 2, 20}}},
      Stream{"tab stops after a resize, one set past the edge",
             2,
             10,
             "\x1b[3g\x1b[9C\x1bH\r\tX",
             {Resize{10, 2, 4}, Resize{10, 2, 16}}},
      Stream{"zero-width characters past the edge of a wider alternate line",
             2,
             5,
             "d\x1b[?1049h95\xf0[2e\x1bl\xe2\x80\x8b\xe2\x80\x8d",
             {Resize{12, 2, 4}}},
      Stream{"a keyword, an ESC broken off by a character beyond ASCII, and a mark, asked for one column", 2, 1,
             "failed\x1b\x9c\xe1\xb7\x80"},
      Stream{"a keyword, DEL and a mark, asked for one column", 2, 1, "\x1bsok\x7f\xe0\xa3\x93"},
      Stream{"narrower lines as the cursor moves down: the lines dropped are still read",
             3,
             12,
             "d31mword\xa0\x80\xb0\x80\x80\x1b"
             "8\xc2\x9b"
             "7'}\x1bM",
             {Resize{22, 4, 2}}},
      Stream{"narrower lines as the cursor moves down, after a form feed",
             3,
             5,
             "or % \x9a\x0cokx\xff\x1b[u",
             {Resize{14, 3, 2}}},
      Stream{"an alternate screen with room for fewer lines grows in rows",
             3,
             2,
             "f\x1b[?1049hror\x9c\x1b"
             "8",
             {Resize{1, 2, 2}, Resize{15, 3, 2}}},
      Stream{"full unwrapped lines made narrower, then wider", 4, 7, "\x1b#8\x0b", {Resize{3, 3, 3}, Resize{4, 4, 8}}},
      Stream{"full unwrapped lines made narrower and taller", 4, 10, "\x1b#8\xcc;error ox", {Resize{13, 4, 3}}},
      Stream{"a joined cell moved by a reflow takes the text that an earlier move left at its column",
             1,
             2,
             "J\xc0\xaf\xe2\x80\x8d"
             "ab\xf0\x91\x84\x80\xc2\x84",
             {Resize{6, 1, 8}, Resize{14, 2, 6}}},
      Stream{"a byte-order mark inside a PM string ends nothing", 5, 2, "\xc2\x9e\xef\xbb\xbfhttp://x "},
      Stream{"erasing characters clears an alternate line past the edge of a narrower screen",
             3,
             8,
             "\x81\x1b[?47h7or\x80\x81\x1b[2X\xe0\xa3\x93",
             {Resize{8, 5, 3}, Resize{12, 7, 2}}},
      Stream{"erase above from the last cell of a screen that has not scrolled", 2, 5, "abcdefghi\x1b[1Jz\r\nok"},
      Stream{"selective erase above from the last cell, pending a wrap", 2, 3, "abcdef\x1b[?1Jz\r\nok"},
      Stream{"erase above from the last cell of a screen that has scrolled", 2, 3, "abcdefghi\x1b[1Jz\r\nok"},
  });
}

// Random streams of what terminals receive: text with keywords the page colours, controls, sequences with small
// and huge counts, modes, strings of every kind with every terminator (7-bit and C1), malformed UTF-8, wide,
// combining and newer characters, and resizes between feeds. The seeds are fixed, so a run is repeatable.
std::vector<Stream> random_streams(std::uint32_t seed, int count) {
  // One generator decides everything in the streams of a seed, so one more draw or another entry
  // in a list below changes all that follows. A failure worth keeping is better copied into the
  // fixed cases above than left to its seed.
  std::mt19937 random(seed);
  // Gives 0 to n - 1; n must be above zero, which holds for the sizes of the lists below as none
  // is empty.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
  // The first three entries are also the words that the coloured piece draws from, so their place
  // in the list matters.
  const std::vector<std::string> text = {"ab",
                                         "word ",
                                         "error ",
                                         "ok",
                                         " failed",
                                         "10.0.0.1 ",
                                         "95% ",
                                         "https://x.test ",
                                         "  ",
                                         "xyzzy",
                                         "E",
                                         "\xe4\xb8\x80",
                                         "\xf0\x9f\x98\x80",
                                         "\xf0\x9f\xa5\xb0",
                                         "\xf0\x9f\xab\xa0",
                                         "\xf0\xa0\x80\x80",
                                         "\xf0\xb0\x80\x80",
                                         "\xf0\x9f\xaa\x80",
                                         "\xe2\x8c\x9a",
                                         "e\xcc\x81",
                                         "\xcc\x81",
                                         "\xe2\x80\x8d",
                                         "\xef\xb8\x8f",
                                         "\xe1\xb7\x80",
                                         "\xf0\x91\x84\x80",
                                         "\xe0\xa3\x93",
                                         "\xc3\xa9",
                                         "\xef\xbb\xbf",
                                         "\xe2\x80\x8b",
                                         "\xf3\xa0\x80\x81"};
  // None of these is a whole character by itself. The pieces are joined with nothing between them,
  // so a following piece can still complete one: \xc3 and then \x80 make a valid character.
  const std::vector<std::string> broken = {"\xff",     "\xc3",         "\xe4\xb8",         "\xf0\x9f\x98", "\x80",
                                           "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80",     "\xf5"};
  const std::vector<std::string> controls = {"\r\n", "\r",       "\n",       "\b",      "\t",   "\x0b",
                                             "\x0c", "\x0e",     "\x0f",     "\x07",    "\x18", "\x1a",
                                             "\x7f", "\xc2\x84", "\xc2\x85", "\xc2\x88"};
  // What comes after the number in a control sequence. A leading question mark is the exception:
  // it has to stand before the number and is moved there below. A space, quote or exclamation mark
  // stays with the final letter.
  const std::vector<std::string> finals = {"A", "B", "C", "D",  "E",  "F",  "G",  "H",  "I",  "J",   "K", "L", "M",
                                           "P", "S", "T", "X",  "Z",  "@",  "`",  "a",  "b",  "d",   "e", "f", "g",
                                           "r", "s", "u", " @", " A", "'}", "'~", "?J", "?K", "\"q", "!p"};
  // Those with a question mark are private modes; 4 and 20 are the insert and new line modes. Each
  // is set or reset at random, so a reset may come without a set before it.
  const std::vector<std::string> modes = {"?7", "?6", "?45", "?1049", "?47", "?1047", "?1048", "4", "20", "?25", "?2"};
  const std::vector<std::string> escapes = {
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1b"
      "D",
      "\x1b"
      "E",
      "\x1b"
      "M",
      "\x1b"
      "H",
      "\x1b#8",
      "\x1b(0",
      "\x1b(B",
      "\x1b)0",
      "\x1bn",
      "\x1b"
      "c"};
  // Each kind of string comes in its 7-bit form and then in its C1 form, which is written as
  // UTF-8.
  const std::vector<std::string> openers = {"\x1b]0;",
                                            "\xc2\x9d"
                                            "2;",
                                            "\x1bPq",
                                            "\xc2\x90"
                                            "1$r",
                                            "\x1bX",
                                            "\xc2\x98",
                                            "\x1b^",
                                            "\xc2\x9e",
                                            "\x1b_",
                                            "\xc2\x9f"};
  // The empty entry leaves the string open, so the pieces that follow are taken as its content
  // until something ends it.
  const std::vector<std::string> closers = {"\x07", "\x1b\\", "\xc2\x9c", "\x18", ""};
  // Of eight draws, one gives no number, which stands for the default, one the largest signed
  // 32-bit value, one a number up to 399, and five a number up to 11, about the size of these
  // screens.
  auto number = [&]() -> std::string {
    switch (pick(8)) {
      case 0: return "";
      case 1: return "2147483647";
      case 2: return std::to_string(pick(400));
      default: return std::to_string(pick(12));
    }
  };
  std::vector<Stream> out;
  for (int k = 0; k < count; ++k) {
    // 1 to 8 rows and 2 to 12 columns, small enough that wrapping and scrolling happen often. The
    // braces fix the order of the draws, rows before columns; with parentheses the order would be
    // left to the compiler.
    Stream s{"random " + std::to_string(seed) + "/" + std::to_string(k),
             static_cast<std::uint16_t>(1 + pick(8)),
             static_cast<std::uint16_t>(2 + pick(11)),
             {}};
    // The number of pieces, 5 to 64, is drawn once, before the loop.
    for (int p = 0, pieces = 5 + pick(60); p < pieces; ++p) {
      // The number of case labels sets the weights: text takes 4 of 14 draws, controls 2 and
      // sequences 2. A new kind of piece needs a higher bound here, or it is never drawn.
      switch (pick(14)) {
        case 0:
        case 1:
        case 2:
        case 3: s.bytes += text[static_cast<std::size_t>(pick(static_cast<int>(text.size())))]; break;
        case 4: s.bytes += broken[static_cast<std::size_t>(pick(static_cast<int>(broken.size())))]; break;
        case 5:
        case 6: s.bytes += controls[static_cast<std::size_t>(pick(static_cast<int>(controls.size())))]; break;
        case 7:
        case 8: {
          const std::string f = finals[static_cast<std::size_t>(pick(static_cast<int>(finals.size())))];
          // The entry "?J" with the number 2 becomes \x1b[?2J, while " @" with 2 becomes \x1b[2 @.
          const std::string prefix = f.size() > 1 && f[0] == '?' ? "?" : "";
          const std::string fin = f.size() > 1 && f[0] == '?' ? f.substr(1) : f;
          // One sequence in six begins with the C1 form, and one in three has a second parameter.
          // Either number may be empty, which leaves a bare semicolon.
          s.bytes += (pick(6) == 0 ? "\xc2\x9b" : "\x1b[") + prefix + number() + (pick(3) == 0 ? ";" + number() : "") +
                     fin;
          break;
        }
        case 9:
          s.bytes += "\x1b[" + modes[static_cast<std::size_t>(pick(static_cast<int>(modes.size())))] +
                     (pick(2) ? "h" : "l");
          break;
        case 10: s.bytes += escapes[static_cast<std::size_t>(pick(static_cast<int>(escapes.size())))]; break;
        case 11:
          // The BEL in the middle ends an OSC, so its "x" and the closer arrive as ordinary input;
          // in the other kinds of string the BEL is content and the string goes on to the closer.
          s.bytes += openers[static_cast<std::size_t>(pick(static_cast<int>(openers.size())))] + "error ok\x07x" +
                     closers[static_cast<std::size_t>(pick(static_cast<int>(closers.size())))];
          break;
        case 12: s.bytes += "\x1b[31m" + text[static_cast<std::size_t>(pick(3))] + "\x1b[0m"; break;
        default:
          // A resize is noted only once there are bytes, so this piece adds nothing at the start
          // of a stream. Bytes are only ever appended, so the offsets ascend as mirror_screen()
          // needs; two resizes in a row share one offset.
          if (!s.bytes.empty())
            s.resizes.push_back(Resize{s.bytes.size(), static_cast<std::uint16_t>(1 + pick(8)),
                                       static_cast<std::uint16_t>(2 + pick(11))});
          break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// 2,000 streams from four seeds, each compared whole and in random chunks; the first few that differ are shown.
TEST(ScreenDifferential, RandomStreams) {
  std::vector<Stream> streams;
  for (const std::uint32_t seed : {1U, 2U, 3U, 4U}) {
    auto more = random_streams(seed, 500);
    streams.insert(streams.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // All streams go to the widget in one run, so Node is started once and not 2,000 times.
  const auto screens = widget_screens(streams);
  ASSERT_EQ(screens.size(), streams.size());
  // A generator apart from those of the streams, so a change to the chunks here leaves the streams
  // themselves as they were.
  std::mt19937 random(777);
  int differ = 0;
  // Ends the loop after five streams that differ, since one fault in the mirror can show in
  // hundreds of them.
  for (std::size_t i = 0; i < streams.size() && differ < 5; ++i) {
    const Stream& s = streams[i];
    std::vector<std::size_t> cuts;
    // The first piece is 1 to 5 bytes long and the later ones 1 to 9, shorter than in
    // compare_all().
    for (std::size_t k = 1 + random() % 5; k < s.bytes.size(); k += 1 + random() % 9) cuts.push_back(k);
    // When the whole stream already differs the chunks are not tried, so each stream is reported
    // and counted once at most. A stream that differs in chunks only points at state lost between
    // two feeds.
    if (!expect_same(s, screens[i], {}, "whole") || !expect_same(s, screens[i], cuts, "random chunks")) ++differ;
  }
}

TEST(ScreenDifferential, WidthOfEveryCodePoint) {
  // The script prints one byte for each code point, starting at U+00A0, with no separator or line
  // end.
  const std::string widths = run_node("xterm_widths.mjs");
  // Makes 1,113,952 bytes. Even one stray line end in the output fails here, before it could shift
  // the lookups below.
  ASSERT_EQ(widths.size(), 0x110000U - 0xA0);
  int differ = 0;
  for (char32_t c = 0xA0; c < 0x110000; ++c) {
    // The byte's value is itself the width, not a digit character, so it is compared without a
    // conversion. U+00A0 is at index 0.
    const int page = widths[c - 0xA0];
    // The count goes on past the 20 differences shown, so the check after the loop reports how
    // many there are in all.
    if (terminal::char_width(c) != page && ++differ <= 20)
      ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c) << ": mirror " << terminal::char_width(c)
                    << ", page " << page;
  }
  EXPECT_EQ(differ, 0);
}

TEST(ScreenDifferential, RecordedPrograms) {
  std::vector<Stream> streams;
  for (const auto& entry : fs::directory_iterator(source_root() / "tests/terminal/recordings")) {
    const std::string name = entry.path().filename().string();
    // For demo.80x24.out the first dot is at 4 and the x at 7. The program's part of the name must
    // have no dot of its own, or the size would be read from the wrong place.
    const auto dot = name.find('.');
    // Searched from the dot on, so an x in the program's name is not taken for the one in the
    // size. Without a dot this finds nothing either, and the file is skipped.
    const auto x = name.find('x', dot);
    if (dot == std::string::npos || x == std::string::npos || entry.path().extension() != ".out") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The name gives the columns first, so the rows are the number after the x. stoi stops at the
    // first character that is not a digit: "24.out" gives 24, and "80x24.out" on the next line
    // gives 80.
    const auto rows = static_cast<std::uint16_t>(std::stoi(name.substr(x + 1)));
    // The resized stream below takes away 13 columns and 4 rows, so a recording must be larger
    // than that, or the cast would turn a negative number into a huge size. An 80x24 recording
    // goes to 67x29 and then to 100x20.
    const auto cols = static_cast<std::uint16_t>(std::stoi(name.substr(dot + 1)));
    // Offsets and the half are counted in bytes, so they may fall inside a sequence or a
    // character. That does no harm to the comparison, since both sides get the same bytes and the
    // same resizes.
    const std::string all = bytes.str();
    streams.push_back(Stream{name, rows, cols, all});
    // Halfway through, a full-screen program is still showing.
    streams.push_back(Stream{name + " (first half)", rows, cols, all.substr(0, all.size() / 2)});
    // The window resized while the program runs: narrower and taller at a third, wider and shorter at two thirds.
    streams.push_back(Stream{
        name + " (resized)",
        rows,
        cols,
        all,
        {Resize{all.size() / 3, static_cast<std::uint16_t>(rows + 5), static_cast<std::uint16_t>(cols - 13)},
         Resize{all.size() * 2 / 3, static_cast<std::uint16_t>(rows - 4), static_cast<std::uint16_t>(cols + 20)}}});
  }
  // Without this an empty folder, or names that no longer fit the pattern, would let the test pass
  // with nothing compared.
  ASSERT_FALSE(streams.empty());
  compare_all(streams);
}

}  // namespace
}  // namespace hal::ssh
