#pragma once
// A reader of one shell command line as a POSIX shell with bash's lexical additions reads it: words,
// control operators and redirections. It runs and expands nothing. It removes quotes, decodes $'…' strings,
// drops comments and line continuations, and notes on each word which expansions it holds, so that a caller
// can judge what the line would do without knowing the values.
//
// Quoting: '…' is literal; "…" and $"…" keep `\` (before $ ` " \ and newline), `$` and backquotes
// active; $'…' ends where bash's lexer ends it (each backslash taken with the byte after it) and is then
// decoded as bash 5.2 decodes it (\n \t \xHH \NNN \uHHHH \UHHHHHHHH \cX, unknown escapes kept); a backslash
// outside quotes takes the next character literally, and a backslash before a newline is removed. Blanks
// are space and tab.
//
// Command substitution ($(…), backquotes) and process substitution (<(…), >(…)) outside single quotes set
// `Line::substitution` and end the reading there: what follows cannot be judged without running it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hal::agent::shell {

struct Word {
  std::string text;           // after quote removal; an expansion stays as written ("$HOME")
  bool quoted = false;        // some part of it was quoted or escaped
  bool parameter = false;     // $name, ${…}, $1, $@ …, outside single quotes
  bool arithmetic = false;    // $((…)) or $[…]
  bool brace = false;         // an unquoted brace expansion: {a,b}, {1..3}
  bool glob = false;          // an unquoted "*", "?" or "[": a pattern once files of matching names exist
  bool tilde = false;         // an unquoted "~": a home folder (bash also expands one after "=" or ":")
  // Text that bash evaluates as code when it expands the word: ${…} with anything but a name inside
  // (operators, ${!…}, subscripts, which are arithmetic), $((…)), $[…], or a $'…' whose decoded text holds
  // a "$" or a backquote.
  bool evaluated = false;
};

enum class Op : std::uint8_t {
  Newline,
  Semicolon,   // ;
  Amp,         // &
  AndIf,       // &&
  OrIf,        // ||
  Pipe,        // |
  PipeAmp,     // |&
  DoubleSemi,  // ;;
  SemiAmp,     // ;&
  DoubleSemiAmp,  // ;;&
  LParen,      // (
  RParen,      // )
};

// A redirection: an optional descriptor in front ("2", "{fd}"), the operator (">", ">>", ">|", "<", "<>",
// "<&", ">&", "&>", "&>>", "<<", "<<-", "<<<") and the word after it.
struct Redirection {
  std::string fd;
  std::string op;
  Word target;
};

using Token = std::variant<Word, Op, Redirection>;

struct Line {
  std::vector<Token> tokens;
  bool substitution = false;  // reading stopped at a command or process substitution
};

enum class ReadError : std::uint8_t {
  OpenQuote,          // a quote, ${, $(( or $[ that never closes
  TrailingBackslash,  // a backslash at the very end
  NulByte,            // a NUL in the line or decoded from $'…'
  InvalidUtf8,
  MissingTarget,      // a redirection operator without a word after it
  UnclearEscape,      // a $'…' escape whose bytes bash might write otherwise (a surrogate, a non-ASCII \c)
  SplitDollar,        // a "$" with a line continuation after it (bash joins the two)
};

// Receives a line's tokens in order as they are read; returning false stops the reading there.
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual bool token(Token&& token) = 0;
};

struct ReadEnd {
  bool substitution = false;  // reading stopped at a command or process substitution
  bool stopped = false;       // the sink stopped it
};

// Reads the line token by token into the sink. A read error can come after some tokens were handed over.
[[nodiscard]] std::expected<ReadEnd, ReadError> read_tokens(std::string_view line, TokenSink& sink);

// The whole line's tokens at once.
[[nodiscard]] std::expected<Line, ReadError> read_line(std::string_view line);

}  // namespace hal::agent::shell
