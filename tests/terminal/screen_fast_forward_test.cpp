// Plain output that scrolls far more lines than the main screen keeps is walked, not written, up to its last
// lines. Each stream here is fed to one screen in big chunks (where that walk takes effect) and to another in
// chunks too small for it, and the two must agree: the rows, the cursor, the screen in use, the scrollback's
// length, and what narrower, wider and taller resizes bring back from the scrollback. A third screen is walked
// ahead in pieces as the big chunks grow (`walk_ahead`, as a caller that holds output back does) and must agree too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/terminal/screen.hpp"

namespace hal::terminal {
namespace {

constexpr int kKept = Screen::kScrollback;

std::string escaped(std::string_view bytes, std::size_t limit = 200) {
  std::string out;
  for (const char c : bytes.substr(0, limit)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += "0123456789abcdef"[b >> 4];
      out += "0123456789abcdef"[b & 15];
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

// The first row where two texts differ, with the rows themselves, or "" when they are the same.
std::string first_difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  std::size_t at = 0, row = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) {
    if (a[at] == '\n') ++row;
    ++at;
  }
  const auto row_of = [](const std::string& s, std::size_t at) {
    const std::size_t begin = s.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = begin == std::string::npos || at == 0 ? 0 : begin + 1;
    return escaped(s.substr(from, s.find('\n', from) - from));
  };
  return "row " + std::to_string(row) + ": skipping gave \"" + row_of(a, at) + "\", writing every line gave \"" +
         row_of(b, at) + "\"";
}

// One screen fed in big chunks, one walked ahead in pieces, one in chunks too small to skip anything.
class Pair {
 public:
  Pair(int rows, int cols, std::uint32_t seed)
      : fast_(rows, cols), walked_(rows, cols), slow_(rows, cols), random_(seed) {}

  // Bytes are held for the big screen until `flush`, so that runs and sequences share its calls; the walked one
  // walks ahead what it holds each time that grew by a random amount, and holds on to the rest only.
  void feed(std::string_view bytes) {
    pending_ += bytes;
    held_ += bytes;
    if (held_.size() >= walk_at_) {
      held_.erase(0, walked_.walk_ahead(held_));
      walk_at_ = held_.size() + 1 + random_() % 20000;
    }
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min<std::size_t>(1 + random_() % 999, bytes.size() - at);
      slow_.feed(bytes.substr(at, n));
      at += n;
    }
  }
  void flush() {
    fast_.feed(pending_);
    pending_.clear();
    walked_.feed(held_);
    held_.clear();
    walk_at_ = 0;
  }
  void resize(int rows, int cols) {
    flush();
    fast_.resize(rows, cols);
    walked_.resize(rows, cols);
    slow_.resize(rows, cols);
  }
  // Empty when all agree, else what differs first.
  std::string difference() {
    flush();
    EXPECT_EQ(slow_.skipped_lines(), 0U);
    if (auto d = difference(fast_); !d.empty()) return d;
    if (auto d = difference(walked_); !d.empty()) return "walked ahead in pieces: " + d;
    return "";
  }
  // The same after each of a narrower and a wider size (re-wrapping every line), unless only `taller`, and a
  // taller one (showing the whole scrollback), then back at the size before.
  std::string difference_after_resizes(bool taller_only = false) {
    const int rows = fast_.rows(), cols = fast_.cols();
    const int sizes[][2] = {
        {rows, std::max(cols / 2, Screen::kMinCols)}, {rows, cols * 2}, {rows + kKept, cols}, {rows, cols}};
    for (const auto& size : std::span(sizes).subspan(taller_only ? 2 : 0)) {
      resize(size[0], size[1]);
      if (auto d = difference(); !d.empty())
        return "after a resize to " + std::to_string(size[0]) + "x" + std::to_string(size[1]) + ": " + d;
    }
    return "";
  }
  // Line feeds skipped by the screen fed in big chunks and by the one walked ahead.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> skipped() const {
    return {fast_.skipped_lines(), walked_.skipped_lines()};
  }
  std::mt19937& random() { return random_; }

 private:
  std::string difference(const Screen& fast) const {
    if (fast.alternate() != slow_.alternate()) return "alternate screen";
    if (fast.scrollback() != slow_.scrollback())
      return "scrollback " + std::to_string(fast.scrollback()) + " against " + std::to_string(slow_.scrollback());
    if (fast.cursor_row() != slow_.cursor_row() || fast.cursor_col() != slow_.cursor_col())
      return "cursor " + std::to_string(fast.cursor_row()) + "," + std::to_string(fast.cursor_col()) + " against " +
             std::to_string(slow_.cursor_row()) + "," + std::to_string(slow_.cursor_col());
    return first_difference(fast.text(), slow_.text());
  }

  Screen fast_, walked_, slow_;
  std::mt19937 random_;
  std::string pending_, held_;
  std::size_t walk_at_ = 0;
};

std::string times(std::string_view piece, int n) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Lines of `length` base64 characters, each ended by CR LF.
std::string base64_lines(std::mt19937& random, int length, int lines) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (int i = 0; i < lines; ++i) {
    for (int k = 0; k < length; ++k) out += kAlphabet[random() % kAlphabet.size()];
    out += "\r\n";
  }
  return out;
}

// More line feeds than the screen keeps lines (and its rows again), so that a run of them is skipped in part.
int flood_lines(std::mt19937& random, int rows) { return kKept + 2 * rows + 20 + static_cast<int>(random() % 300); }

// Screens in states that decide how the cursor moves through plain output, each then flooded, then left in a way
// that reads what the flood left: the lines after it, the saved cursor, the wrapped lines in a resize. The cases
// follow one another on one screen (each flood fills the scrollback for the next), but for those that start
// from a scrollback not yet full.
TEST(ScreenFastForward, FloodsFromEveryStateEndAsWhenEveryLineIsWritten) {
  struct Case {
    const char* name;
    bool fresh, rewrap;
    std::string before, flood, after;
  };
  constexpr int kRows = 4, kCols = 20;
  const int lines = kKept + 2 * kRows + 150;
  const std::string y_raw = times("y\n", lines), y_pty = times("y\r\n", lines);
  const std::string long_lines = times("0123456789012345678901234567890123456789012\n", lines);
  std::mt19937 random(3);
  std::string raw_base64 = base64_lines(random, 33, lines);
  std::erase(raw_base64, '\r');
  const Case cases[] = {
      {"raw yes from the top, the scrollback filling", true, true, "", y_raw, "tail"},
      {"saved cursor restored after, the scrollback filling", true, false,
       "\x1b[2;3H\x1b"
       "7",
       y_raw,
       "\x1b"
       "8*"},
      {"raw yes with a full scrollback", false, false, "", y_raw, "tail"},
      {"yes through a pty, cursor mid-screen", false, false, "\x1b[2;5H", y_pty, "x\ry"},
      {"lines longer than the screen wrap", false, true, "", long_lines, ""},
      {"autowrap off", false, true, "\x1b[?7l", long_lines, "abc"},
      {"newline mode", false, false, "\x1b[20h", y_raw, "ab\ncd"},
      {"insert mode", false, true, "\x1b[4h", long_lines, "zz\r\nq"},
      {"raw yes broken by other lines", false, false, "", times("y\n", 100) + "yyy\n" + times("y\n", 30) + "\n" + y_raw,
       ""},
      {"raw yes, then lines that keep the column moving", false, false, "",
       times("y\n", 100) + "yyy\n" + times(std::string(25, 'y') + "\n", lines), ""},
      {"raw lines of one length that do not repeat", false, true, "", raw_base64, ""},
      {"pending wrap at the start", false, true, "\x1b[1;18Hxyz", y_raw, ""},
      {"line drawing set", false, false, "\x1b(0", y_pty, "qqq"},
      {"saved cursor restored after", false, false,
       "\x1b[3;7H\x1b"
       "7",
       y_pty,
       "\x1b"
       "8*"},
      {"a wide character and marks before", false, true,
       "\xe4\xb8\xad"
       "e\xcc\x81",
       "\xcc\x81" + y_pty, "e\xcc\x81\xcc\x82"},
      {"origin mode and a reset region", false, true, "\x1b[2;4r\x1b[?6h\x1b[r", long_lines, ""},
      {"scrollback cleared first", false, false, "\x1b[3J", y_pty, "\x1b[3J!"},
      {"no line feeds at all", false, false, "", times("abcdefghij", 300), "\r\n!"},
      {"carriage returns only", false, false, "", times("abc\r", 300), ""},
  };
  Pair shared(kRows, kCols, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair fresh(kRows, kCols, 1);
    Pair& pair = c.fresh ? fresh : shared;
    // DECSTR and LNM off: the modes of the case before go.
    pair.feed("\x1b[!p\x1b[20l" + c.before);
    pair.flush();
    const auto before = pair.skipped();
    pair.feed(c.flood);
    pair.feed(c.after);
    EXPECT_EQ(pair.difference(), "");
    EXPECT_EQ(pair.difference_after_resizes(!c.rewrap), "");
    if (std::count(c.flood.begin(), c.flood.end(), '\n') > kKept) {
      EXPECT_GT(pair.skipped().first, before.first);
      EXPECT_GT(pair.skipped().second, before.second);
    }
  }
}

// Where the screen is not in a state the walk knows, nothing is skipped, and all still agrees.
TEST(ScreenFastForward, ScreensItCannotWalkAreWrittenInFull) {
  const std::string flood = times("y\r\n", kKept + 200);
  const std::pair<const char*, const char*> states[] = {
      {"\x1b[?1049h", "\x1b[?1049l"},  // the alternate screen
      {"\x1b[2;4r", "\x1b[r"},         // a scroll region
      {"\x1b[1;4r", "\x1b[r"},         // a region from the top only
      {"\x1bP", "\x1b\\"},           // inside a string: the parser is not at rest
  };
  Pair pair(5, 20, 2);
  pair.feed(flood);
  for (const auto& [state, undo] : states) {
    SCOPED_TRACE(escaped(state));
    pair.feed(state);
    pair.flush();
    const auto before = pair.skipped();
    pair.feed(flood);
    pair.flush();
    EXPECT_EQ(pair.skipped(), before);
    EXPECT_EQ(pair.difference(), "");
    pair.feed(undo);
  }
}

// Random streams of plain runs (raw and pty `yes`, base64 lines, lines longer than the screen, no line feeds)
// between escape sequences that change how the cursor moves and where lines go.
TEST(ScreenFastForward, RandomStreams) {
  const std::string sequences[] = {
      "\x1b[H",
      "\x1b[3;7H",
      "\x1b[99;99H",
      "\x1b[2A",
      "\x1b[5B",
      "\x1b[3C",
      "\x1b[9D",
      "\x1b[2;4r",
      "\x1b[1;3r",
      "\x1b[r",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?47h",
      "\x1b[?47l",
      "\x1b[?1047h",
      "\x1b[?1047l",
      "\x1b[J",
      "\x1b[1J",
      "\x1b[2J",
      "\x1b[3J",
      "\x1b[K",
      "\x1b[1K",
      "\x1b[2K",
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1b[s",
      "\x1b[u",
      "\x1b[?7l",
      "\x1b[?7h",
      "\x1b[20h",
      "\x1b[20l",
      "\x1b[4h",
      "\x1b[4l",
      "\x1b(0",
      "\x1b(B",
      "\x1b[?6h",
      "\x1b[?6l",
      "\x1bM",
      "\x1b"
      "D",
      "\x1b"
      "E",
      "\x1b[2L",
      "\x1b[M",
      "\t",
      "\b",
      "\x1b[!p",
      "\xe4\xb8\xad",
      "e\xcc\x81",
      "\xcc\x81",
      "\xe4\xb8\xad\xe4\xb8\xad",
      "\x1b[2@",
      "\x1b[P",
      "\x1b[3X",
      "\x1b[?1048h",
      "\x1b[?1048l",
  };
  std::uint64_t skipped = 0;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 setup(seed);
    const int rows = 2 + static_cast<int>(setup() % 7), cols = 10 + static_cast<int>(setup() % 31);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(rows) + "x" + std::to_string(cols));
    Pair pair(rows, cols, seed);
    auto& random = pair.random();
    std::string last;  // what the step that failed fed
    for (int step = 0; step < 30; ++step) {
      std::string bytes;
      const auto kind = random() % 10;
      const int lines = random() % 6 == 0 ? flood_lines(random, rows) : static_cast<int>(random() % 300);
      if (step == 15) {
        // Once a stream, a flood the walk can take.
        bytes = "\x1b[?1049l\x1b[r" + times("y\r\n", flood_lines(random, rows));
      } else if (kind == 0) {
        bytes = times("y\n", lines);
      } else if (kind == 1) {
        bytes = times("y\r\n", lines);
      } else if (kind == 2) {
        bytes = base64_lines(random, 1 + static_cast<int>(random() % static_cast<unsigned>(3 * cols)), lines);
      } else if (kind == 3) {
        bytes = times("abcdefghijklmnopqrstuvwxyz", static_cast<int>(random() % 400));
      } else if (kind == 4 && random() % 4 == 0) {
        pair.resize(2 + static_cast<int>(random() % 8), 5 + static_cast<int>(random() % 40));
      } else {
        for (int k = 1 + static_cast<int>(random() % 3); k > 0; --k)
          bytes += sequences[random() % std::size(sequences)];
      }
      last = bytes;
      pair.feed(bytes);
      if (random() % 3 == 0) pair.flush();
      if (random() % 8 == 0) {
        const std::string d = pair.difference();
        ASSERT_EQ(d, "") << "step " << step << " fed " << escaped(last);
      }
    }
    ASSERT_EQ(pair.difference(), "") << "the last step fed " << escaped(last);
    ASSERT_EQ(pair.difference_after_resizes(), "");
    EXPECT_GT(pair.skipped().first, 0U);
    EXPECT_GT(pair.skipped().second, 0U);
    skipped += pair.skipped().first;
  }
  EXPECT_GT(skipped, 0U);
}

}  // namespace
}  // namespace hal::terminal
