#include "core/agent/sed_script.hpp"

#include <cstddef>

namespace hal::agent {
namespace {

// A scanner of sed's script syntax that refuses the commands and flags that run programs or write files,
// any command letter it does not know and any script it cannot read. With `brackets` it reads bracket
// expressions in regular expressions as BSD sed does (a delimiter inside one does not end the expression);
// a script passes only when both readings pass.
class SedScript {
 public:
  SedScript(std::string_view s, bool brackets) : s_(s), brackets_(brackets) {}

  bool safe() {
    while (true) {
      while (i_ < s_.size() && (blank(s_[i_]) || s_[i_] == '\n' || s_[i_] == ';')) ++i_;
      if (i_ >= s_.size()) return depth_ == 0;
      if (s_[i_] == '#') {
        skip_line();
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        if (--depth_ < 0 || !end_of_command()) return false;
        continue;
      }
      if (!address(false)) return false;
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        skip_blanks();
        if (!address(true)) return false;
        skip_blanks();
      }
      while (i_ < s_.size() && s_[i_] == '!') {
        ++i_;
        skip_blanks();
      }
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '{': ++depth_; continue;
        case '=':
        case 'd':
        case 'D':
        case 'g':
        case 'G':
        case 'h':
        case 'H':
        case 'n':
        case 'N':
        case 'p':
        case 'P':
        case 'x':
        case 'z':
        case 'F': break;
        case 'l':
        case 'L':
        case 'q':
        case 'Q':
          skip_blanks();
          while (i_ < s_.size() && digit(s_[i_])) ++i_;
          break;
        case 'a':
        case 'i':
        case 'c': text(); continue;
        // GNU sed ends a label at white space, ";" or "}": whatever follows is the next command.
        case ':':
          skip_blanks();
          if (label() == 0) return false;
          continue;
        case 'b':
        case 't':
        case 'T':
        case 'v':
          skip_blanks();
          label();
          continue;
        case 'r':
        case 'R':  // reads a file
          skip_line();
          continue;
        case 's':
          if (!substitute()) return false;
          break;
        case 'y':
          if (!transliterate()) return false;
          break;
        default:  // e, w, W, and letters this scanner does not know
          return false;
      }
      if (!end_of_command()) return false;
    }
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  void skip_blanks() {
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
  }
  std::size_t label() {
    const std::size_t start = i_;
    while (i_ < s_.size() && !blank(s_[i_]) && s_[i_] != '\n' && s_[i_] != ';' && s_[i_] != '}') ++i_;
    return i_ - start;
  }
  void skip_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  bool end_of_command() {
    skip_blanks();
    return i_ >= s_.size() || s_[i_] == ';' || s_[i_] == '\n' || s_[i_] == '}' || s_[i_] == '#';
  }

  // The text of a, i and c: to the end of the line, and on while a line ends in a backslash.
  void text() {
    while (true) {
      const std::size_t start = i_;
      skip_line();
      std::size_t backslashes = 0;
      for (std::size_t k = i_; k > start && s_[k - 1] == '\\'; --k) ++backslashes;
      if (backslashes % 2 == 1 && i_ < s_.size()) {
        ++i_;
        continue;
      }
      return;
    }
  }

  bool address(bool second) {
    if (i_ >= s_.size()) return !second;
    const char c = s_[i_];
    if (second && (c == '+' || c == '~')) {
      ++i_;
      if (i_ >= s_.size() || !digit(s_[i_])) return false;
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
      return true;
    }
    if (digit(c)) {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
      if (i_ < s_.size() && s_[i_] == '~') {
        ++i_;
        while (i_ < s_.size() && digit(s_[i_])) ++i_;
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') {
      ++i_;
      char delimiter = '/';
      if (c == '\\') {
        if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\\') return false;
        delimiter = s_[i_++];
      }
      if (!delimited(delimiter, true)) return false;
      while (i_ < s_.size() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
      return true;
    }
    return !second;
  }

  // Up to and past the next unescaped delimiter.
  bool delimited(char delimiter, bool regex) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        i_ += 2;
        continue;
      }
      if (c == '\n') return false;
      if (regex && brackets_ && c == '[' && delimiter != '[') {
        if (!bracket()) return false;
        continue;
      }
      ++i_;
      if (c == delimiter) return true;
    }
    return false;
  }

  bool bracket() {
    std::size_t j = i_ + 1;
    if (j < s_.size() && s_[j] == '^') ++j;
    if (j < s_.size() && s_[j] == ']') ++j;
    while (j < s_.size() && s_[j] != ']') {
      if (s_[j] == '[' && j + 1 < s_.size() && (s_[j + 1] == ':' || s_[j + 1] == '.' || s_[j + 1] == '=')) {
        const char kind = s_[j + 1];
        std::size_t k = j + 2;
        while (k + 1 < s_.size() && !(s_[k] == kind && s_[k + 1] == ']')) ++k;
        if (k + 1 >= s_.size()) return false;
        j = k + 2;
        continue;
      }
      ++j;
    }
    if (j >= s_.size()) return false;
    i_ = j + 1;
    return true;
  }

  bool substitute() {
    if (i_ >= s_.size()) return false;
    const char d = s_[i_++];
    if (d == '\n' || d == '\\') return false;
    if (!delimited(d, true) || !delimited(d, false)) return false;
    while (i_ < s_.size()) {
      const char f = s_[i_];
      if (f == 'e' || f == 'w') return false;
      if (!(digit(f) || f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M')) break;
      ++i_;
    }
    return true;
  }

  bool transliterate() {
    if (i_ >= s_.size()) return false;
    const char d = s_[i_++];
    if (d == '\n' || d == '\\') return false;
    return delimited(d, false) && delimited(d, false);
  }

  std::string_view s_;
  bool brackets_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

bool sed_script_safe(std::string_view script) {
  return SedScript(script, false).safe() && SedScript(script, true).safe();
}

}  // namespace hal::agent
