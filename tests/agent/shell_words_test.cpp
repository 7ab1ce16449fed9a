#include "core/agent/shell_words.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using hal::agent::shell::Line;
using hal::agent::shell::Op;
using hal::agent::shell::read_line;
using hal::agent::shell::ReadError;
using hal::agent::shell::Redirection;
using hal::agent::shell::Word;

std::vector<std::string> words_of(const Line& line) {
  std::vector<std::string> out;
  for (const auto& token : line.tokens) {
    if (const auto* w = std::get_if<Word>(&token)) out.push_back(w->text);
  }
  return out;
}

// The arguments bash itself hands to a program for the line: `printf '%s\0' LINE` run by bash.
std::vector<std::string> bash_words(std::string_view line) {
  int out[2];
  if (pipe(out) != 0) return {"pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script = "printf '%s\\0' " + std::string(line);
  std::vector<std::string> argv_text = {"bash", "--norc", "--noprofile", "-c", script};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A UTF-8 locale, so that bash decodes \u escapes as UTF-8 as the reader does.
  std::string locale = "LC_ALL=C.UTF-8";
  std::string path = "PATH=/usr/bin:/bin";
  char* env[] = {locale.data(), path.data(), nullptr};
  const int spawned = posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  if (spawned != 0) return {"spawn failed"};
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::string> words;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = bytes.find('\0', start);
    words.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Quoted and escaped lines without expansions: our words are the shell's.
TEST(ShellWords, WordsEqualBashs) {
  const std::string_view lines[] = {
      "a b  c\td",
      "'a b' c",
      "\"a b\" 'c d'e",
      "a\\ b \\x \\\\",
      "\"a\\\"b\" \"a\\\\b\" \"a\\b\" \"a\\$b\" \"a\\`b\"",
      "$'a\\nb' $'\\x41\\102\\u00e9' $'\\t|' $'it\\'s' $'\\e[1m' $'\\cA' $'\\q' $'\\x' $'\\101x'",
      "'it'\\''s'",
      "$\"x y\"",
      "a#b #c d",
      "\\$x \\`x '$x' \\#x",
      "\"\" '' a\"\"b",
      "a'b'\"c\"d",
      "\xC3\xA9 \"\xC3\xBC\" $'\\u263A' \\\xC3\xA9",
      "x\\\ny \"p\\\nq\"",
      "{a} {} ,a, a..b",
      "a$ \"$\" \"x$\"",
      "\"'\" '\"'",
      "abc#def#ghi \"a long double-quoted run, with spaces\"tail plain-word_with:colons%and=signs",
      // The lexer pairs each backslash with the next byte before \c takes its letter.
      "$'\\c\\\\b' $'\\c\\'x' $'\\c?' $'\\c' $'\\cI' $'a\\c\\\\\\\\'",
      "$'\\1010' $'\\x4g' $'\\u' $'\\U' $'\\U1F600' $'\\u00e9x' $'\\q\\\\' $'\\\xC3\xA9'",
  };
  for (const std::string_view line : lines) {
    const auto read = read_line(line);
    ASSERT_TRUE(read.has_value()) << line;
    EXPECT_FALSE(read->substitution) << line;
    EXPECT_EQ(words_of(*read), bash_words(line)) << "line: " << line;
  }
}

TEST(ShellWords, OperatorsAndRedirections) {
  const auto read = read_line("a 2>/dev/null|b &&c||d;e&f |& g ;; h\ni 2>&1 {fd}>x &>y <z x2>w >>v <<<u");
  ASSERT_TRUE(read.has_value());
  std::vector<std::string> seen;
  for (const auto& token : read->tokens) {
    if (const auto* w = std::get_if<Word>(&token)) {
      seen.push_back("w:" + w->text);
    } else if (const auto* r = std::get_if<Redirection>(&token)) {
      seen.push_back("r:" + r->fd + r->op + r->target.text);
    } else {
      seen.push_back("op:" + std::to_string(static_cast<int>(std::get<Op>(token))));
    }
  }
  const auto op = [](Op o) { return "op:" + std::to_string(static_cast<int>(o)); };
  const std::vector<std::string> expected = {"w:a",           "r:2>/dev/null", op(Op::Pipe),
                                             "w:b",           op(Op::AndIf),   "w:c",
                                             op(Op::OrIf),    "w:d",           op(Op::Semicolon),
                                             "w:e",           op(Op::Amp),     "w:f",
                                             op(Op::PipeAmp), "w:g",           op(Op::DoubleSemi),
                                             "w:h",           op(Op::Newline), "w:i",
                                             "r:2>&1",        "r:{fd}>x",      "r:&>y",
                                             "r:<z",          "w:x2",          "r:>w",
                                             "r:>>v",         "r:<<<u"};
  EXPECT_EQ(seen, expected);
}

TEST(ShellWords, ExpansionMarks) {
  const auto read = read_line("$a \"${b}\" '$c' $((1+2)) $[3] {x,y} '{x,y}' {1..3} x{} \\$d $ @");
  ASSERT_TRUE(read.has_value());
  std::vector<std::string> marks;
  for (const auto& token : read->tokens) {
    const auto& w = std::get<Word>(token);
    marks.push_back(std::string(w.parameter ? "p" : "") + (w.arithmetic ? "a" : "") + (w.brace ? "b" : ""));
  }
  EXPECT_EQ(marks, (std::vector<std::string>{"p", "p", "", "a", "a", "b", "", "b", "", "", "", ""}));
}

TEST(ShellWords, SubstitutionsStopTheReading) {
  for (const std::string_view line : {"a $(b) c", "a `b`", "a \"x$(b)\"", "cat <(ls)", "tee >(cat)", "echo ${x:-$(id)}",
                                      "echo $((x) )", "echo $(( (1) ))", "echo \"`id`\""}) {
    const auto read = read_line(line);
    ASSERT_TRUE(read.has_value()) << line;
    EXPECT_TRUE(read->substitution) << line;
  }
  const auto single = read_line("echo '$(id)' $'`id`'");
  ASSERT_TRUE(single.has_value());
  EXPECT_FALSE(single->substitution);
}

TEST(ShellWords, UnreadableLines) {
  const std::pair<std::string_view, ReadError> cases[] = {
      {"a 'b", ReadError::OpenQuote},
      {"a \"b", ReadError::OpenQuote},
      {"a $'b", ReadError::OpenQuote},
      {"a ${b", ReadError::OpenQuote},
      {"a $((1", ReadError::OpenQuote},
      {"a \\", ReadError::TrailingBackslash},
      {std::string_view("a\0b", 3), ReadError::NulByte},
      {"a $'\\0'", ReadError::NulByte},
      {"a $'\\x00'", ReadError::NulByte},
      {"a \xC3", ReadError::InvalidUtf8},
      {"a >", ReadError::MissingTarget},
      {"a > | b", ReadError::MissingTarget},
      {"a 2>&", ReadError::MissingTarget},
      {"a $'\\400'", ReadError::NulByte},
      {"a $'\\c@'", ReadError::NulByte},
      {"a $'\\ud800'", ReadError::UnclearEscape},
      {"a $'\\U110000'", ReadError::UnclearEscape},
      {"a $'\\c\xC3\xA9'", ReadError::UnclearEscape},
      {"a $'\\x{41}'", ReadError::UnclearEscape},
      {"a $\\\nHOME", ReadError::SplitDollar},
      {"a \"$\\\nHOME\"", ReadError::SplitDollar},
      {"find . $\\\n'\\x2d'delete", ReadError::SplitDollar},
  };
  for (const auto& [line, error] : cases) {
    const auto read = read_line(line);
    ASSERT_FALSE(read.has_value()) << line;
    EXPECT_EQ(read.error(), error) << line;
  }
}

// Where $'…' ends: bash takes each backslash with the byte after it first, so "\c" before a quote or an
// escaped backslash leaves the string where bash leaves it, and what follows is a command.
TEST(ShellWords, AnsiCStringsEndWhereBashEndsThem) {
  const auto commands = [](std::string_view line) {
    std::vector<std::vector<std::string>> out(1);
    const auto read = read_line(line);
    if (!read) return out;
    for (const auto& token : read->tokens) {
      if (const auto* w = std::get_if<Word>(&token)) {
        out.back().push_back(w->text);
      } else {
        out.emplace_back();
      }
    }
    return out;
  };
  using Commands = std::vector<std::vector<std::string>>;
  EXPECT_EQ(commands("echo $'\\c'; touch m #'"), (Commands{{"echo", "\\c"}, {"touch", "m"}}));
  EXPECT_EQ(commands("echo $'\\c\\'; touch m #'"), (Commands{{"echo", "\x1C'; touch m #"}}));
  EXPECT_EQ(commands("echo $'\\c\\\\'; touch m #'"), (Commands{{"echo", "\x1C"}, {"touch", "m"}}));
  EXPECT_EQ(commands("echo $'a\\\\'; touch m"), (Commands{{"echo", "a\\"}, {"touch", "m"}}));
}

// Generated lines, read by the reader and by bash itself: wherever the reader reads a line, the commands
// and their words are bash's. Bash evals each line in a loop with `p` and the not-found handler printing
// every command's words, in an empty folder with no programs on its PATH.
class BashReadsLines {
 public:
  BashReadsLines() {
    char folder[] = "/tmp/halcyra-lexer-XXXXXX";
    if (::mkdtemp(folder) != nullptr) folder_ = folder;
  }
  ~BashReadsLines() {
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  BashReadsLines(const BashReadsLines&) = delete;
  BashReadsLines& operator=(const BashReadsLines&) = delete;

  // Each line's words as bash ran them: each command's words and "@C", and "@L" after each line.
  std::vector<std::vector<std::string>> run(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& line : lines) input.append(line).push_back('\0');
    char lines_path[] = "/tmp/halcyra-lexer-lines-XXXXXX";  // outside the folder, where "*" would find it
    const int written = ::mkstemp(lines_path);
    if (written < 0) return {};
    if (::write(written, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
    ::close(written);
    int out[2];
    if (::pipe(out) != 0) return {};
    const int in = ::open(lines_path, O_RDONLY | O_CLOEXEC);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, out[0]);  // first: it may be descriptor 3
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, null, 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);
    posix_spawn_file_actions_adddup2(&actions, out[1], 3);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    std::string script =
        "shopt -s execfail\n"
        "p() { printf '%s\\0' p \"$@\" @C >&3; }\n"
        "command_not_found_handle() { printf '%s\\0' \"$@\" @C >&3; }\n"
        "while IFS= read -r -d '' line; do eval \"$line\"; wait; printf '%s\\0' @L >&3; done\n";
    std::vector<std::string> argv_text = {"bash", "--norc", "--noprofile", "-c", script};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string locale = "LC_ALL=C.UTF-8";
    std::string path = "PATH=/nonexistent";
    char* env[] = {locale.data(), path.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in);
    ::close(null);
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::unlink(lines_path);
    if (spawned != 0) return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::vector<std::string>> seen(1);
    for (std::size_t start = 0; start < bytes.size();) {
      const std::size_t end = bytes.find('\0', start);
      std::string word = bytes.substr(start, end - start);
      start = end == std::string::npos ? bytes.size() : end + 1;
      if (word == "@L") {
        seen.emplace_back();
      } else {
        seen.back().push_back(std::move(word));
      }
    }
    seen.pop_back();
    return seen;
  }

 private:
  std::string folder_;
};

// The reader's commands for a line in the same form, or nothing when the classifier would refuse the line
// for what the reader saw anyway (an error, an expansion, a redirection, another operator, a group) or
// bash would refuse it as a whole (an "&&" or ";" without a command before it, an "&&" without one after).
std::optional<std::vector<std::string>> reader_commands(std::string_view line) {
  constexpr std::size_t npos = std::string::npos;
  const auto read = read_line(line);
  if (!read || read->substitution) return std::nullopt;
  std::vector<std::string> out;
  std::vector<std::string> command;
  bool first_quoted = false;
  bool grouped = false;
  bool empty_operand = false;
  bool after_and = false;
  const auto flush = [&] {
    if (command.empty()) return;
    // A group or "]]" (reserved words), test's builtin "[" (quoted or not) and "[[", or a first word that bash
    // reads as the start of an array assignment: the classifier refuses all of them but "[", which it judges.
    const std::string& first = command.front();
    if ((!first_quoted && (first == "{" || first == "}" || first == "]]")) || first.find('[') != npos) grouped = true;
    out.insert(out.end(), command.begin(), command.end());
    out.emplace_back("@C");
    command.clear();
  };
  for (const auto& token : read->tokens) {
    if (const auto* w = std::get_if<Word>(&token)) {
      if (w->parameter || w->arithmetic || w->brace || w->tilde) return std::nullopt;
      if (command.empty()) first_quoted = w->quoted;
      command.push_back(w->text);
      after_and = false;
    } else if (const auto* op = std::get_if<Op>(&token)) {
      if (*op != Op::Newline && *op != Op::Semicolon && *op != Op::AndIf) return std::nullopt;
      if (*op != Op::Newline && command.empty()) empty_operand = true;
      if (*op == Op::AndIf) after_and = true;
      flush();
    } else {
      return std::nullopt;
    }
  }
  flush();
  if (grouped || empty_operand || after_and) return std::nullopt;
  return out;
}

TEST(ShellWords, GeneratedLinesReadAsBashReadsThem) {
  static constexpr std::string_view kPieces[] = {
      "q",        "z",   "7",       " ",   "\t",       "'",     "\"",  "\\",  "$'",   "$\"",  "$", "\\c",
      "\\x4",     "\\x", "\\u00e9", "\\u", "\\U1F600", "\\10",  "\\e", "\\'", "\\\\", "\\\"", "#", ";",
      "\n",       "&&",  "{",       "}",   ",",        "*",     "?",   "a",   "n",    "E",    "c", "x",
      "\xC3\xA9", "|",   "&",       "\r",  "\\0",      "\\377", "\\8", "\\a", "[",    "]"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Seeds 1 to 6 run here; local runs over seeds 7 to 109 (about 100 000 lines compared) found bash's
  // brace pairing, the line continuation after "$" and "\x{…}".
  BashReadsLines bash;
  std::size_t compared = 0;
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
    std::uniform_int_distribution<int> length(1, 14);
    std::vector<std::string> lines;
    for (int n = 0; n < 1500; ++n) {
      std::string line = "p ";
      for (int k = length(random); k > 0; --k) line.append(kPieces[piece(random)]);
      lines.push_back(std::move(line));
    }
    // A line can end bash itself (a failed ${x?}): its own answer is none, and bash goes on after it.
    std::vector<std::optional<std::vector<std::string>>> seen;
    while (seen.size() < lines.size()) {
      const std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(seen.size()), lines.end());
      const auto part = bash.run(rest);
      seen.insert(seen.end(), part.begin(), part.end());
      if (seen.size() < lines.size()) seen.emplace_back();
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const auto ours = reader_commands(lines[k]);
      if (!ours) continue;
      ++compared;
      ASSERT_TRUE(seen[k].has_value()) << "seed " << seed << ", bash ended at line: " << lines[k];
      EXPECT_EQ(*ours, *seen[k]) << "seed " << seed << ", line: " << lines[k];
    }
  }
  EXPECT_GT(compared, 1000u);
  RecordProperty("compared", static_cast<int>(compared));
}

}  // namespace
