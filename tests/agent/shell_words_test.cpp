#include "core/agent/shell_words.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using hal::agent::shell::Line;
using hal::agent::shell::Op;
using hal::agent::shell::ReadError;
using hal::agent::shell::Redirection;
using hal::agent::shell::Word;
using hal::agent::shell::read_line;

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
  const std::vector<std::string> expected = {
      "w:a",         "r:2>/dev/null", op(Op::Pipe),  "w:b",    op(Op::AndIf),      "w:c",
      op(Op::OrIf),  "w:d",           op(Op::Semicolon), "w:e", op(Op::Amp),       "w:f",
      op(Op::PipeAmp), "w:g",         op(Op::DoubleSemi), "w:h", op(Op::Newline),  "w:i",
      "r:2>&1",      "r:{fd}>x",      "r:&>y",       "r:<z",   "w:x2",             "r:>w",
      "r:>>v",       "r:<<<u"};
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
  for (const std::string_view line :
       {"a $(b) c", "a `b`", "a \"x$(b)\"", "cat <(ls)", "tee >(cat)", "echo ${x:-$(id)}", "echo $((x) )",
        "echo $(( (1) ))", "echo \"`id`\""}) {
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
  };
  for (const auto& [line, error] : cases) {
    const auto read = read_line(line);
    ASSERT_FALSE(read.has_value()) << line;
    EXPECT_EQ(read.error(), error) << line;
  }
}

}  // namespace
