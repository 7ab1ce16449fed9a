#include "core/agent/shell_words.hpp"

#include <cstddef>
#include <optional>

#include "core/model/text.hpp"

namespace hal::agent::shell {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
bool is_special_parameter(char c) {
  return is_digit(c) || c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!';
}

bool is_fd_name(std::string_view text) {
  if (text.size() < 3 || text.front() != '{' || text.back() != '}') return false;
  const std::string_view name = text.substr(1, text.size() - 2);
  if (!is_name_start(name.front())) return false;
  for (const char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The inside of ${…} that is only a name, a positional parameter or a special parameter.
bool plain_parameter(std::string_view inside) {
  if (inside.size() == 1 && is_special_parameter(inside[0])) return true;
  if (all_digits(inside)) return true;
  if (inside.empty() || !is_name_start(inside[0])) return false;
  for (const char c : inside) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

class Reader {
 public:
  Reader(std::string_view s, TokenSink& sink) : s_(s), sink_(sink) {}

  std::expected<ReadEnd, ReadError> run() {
    if (s_.find('\0') != std::string_view::npos) return std::unexpected(ReadError::NulByte);
    if (!text::is_valid_utf8(s_)) return std::unexpected(ReadError::InvalidUtf8);
    while (i_ < s_.size() && !error_ && !done()) step();
    if (error_) return std::unexpected(*error_);
    if (done()) return end_;
    finish_word();
    if (error_) return std::unexpected(*error_);
    if (pending_) return std::unexpected(ReadError::MissingTarget);
    return end_;
  }

 private:
  bool done() const { return end_.substitution || end_.stopped; }
  void fail(ReadError e) {
    if (!error_) error_ = e;
  }
  void emit(Token&& token) {
    if (!end_.stopped && !sink_.token(std::move(token))) end_.stopped = true;
  }
  void substitution() { end_.substitution = true; }

  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  // The first position from k that is not a line continuation (bash removes them before it reads on).
  std::size_t after_continuations(std::size_t k) const {
    while (at(k) == '\\' && at(k + 1) == '\n') k += 2;
    return k;
  }

  void start_word() { in_word_ = true; }

  void finish_word() {
    if (!in_word_) return;
    if (pending_) {
      pending_->target = std::move(word_);
      emit(std::move(*pending_));
      pending_.reset();
    } else {
      emit(std::move(word_));
    }
    word_ = Word{};
    in_word_ = false;
    brace_ = {};
  }

  void push_op(Op op, std::size_t length) {
    finish_word();
    if (pending_) {
      fail(ReadError::MissingTarget);
      return;
    }
    emit(op);
    i_ += length;
  }

  // A redirection operator at i_; a word of digits or "{name}" right before it is its descriptor.
  void redirection(std::string_view op, bool may_have_fd) {
    std::string fd;
    if (may_have_fd && in_word_ && !word_.quoted && !word_.parameter && !word_.arithmetic &&
        (all_digits(word_.text) || is_fd_name(word_.text))) {
      fd = std::move(word_.text);
      word_ = Word{};
      in_word_ = false;
      brace_ = {};
    } else {
      finish_word();
    }
    if (pending_) {
      fail(ReadError::MissingTarget);
      return;
    }
    pending_ = Redirection{std::move(fd), std::string(op), Word{}};
    i_ += op.size();
  }

  void step() {
    const char c = s_[i_];
    if (is_blank(c)) {
      finish_word();
      ++i_;
      return;
    }
    switch (c) {
      case '\n': push_op(Op::Newline, 1); return;
      case '#':
        if (!in_word_) {
          while (i_ < s_.size() && s_[i_] != '\n') ++i_;
          return;
        }
        break;
      case '\\': {
        if (i_ + 1 >= s_.size()) {
          fail(ReadError::TrailingBackslash);
          return;
        }
        if (s_[i_ + 1] == '\n') {  // a line continuation: removed, no word break
          i_ += 2;
          return;
        }
        start_word();
        word_.quoted = true;
        const std::size_t length = text::decode_utf8(s_, i_ + 1).length;
        word_.text.append(s_.substr(i_ + 1, length));
        i_ += 1 + length;
        return;
      }
      case '\'': {
        start_word();
        word_.quoted = true;
        const std::size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) {
          fail(ReadError::OpenQuote);
          return;
        }
        word_.text.append(s_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
        return;
      }
      case '"':
        start_word();
        ++i_;
        double_quoted();
        return;
      case '$':
        start_word();
        dollar(false);
        return;
      case '`': substitution(); return;
      case '{':
        start_word();
        brace_.open = true;
        word_.text.push_back(c);
        ++i_;
        return;
      case '}':
        start_word();
        if (brace_.separated) word_.brace = true;
        word_.text.push_back(c);
        ++i_;
        return;
      case ',':
        start_word();
        if (brace_.open) brace_.separated = true;
        word_.text.push_back(c);
        ++i_;
        return;
      case '.':
        start_word();
        if (brace_.open && at(after_continuations(i_ + 1)) == '.') brace_.separated = true;
        word_.text.push_back(c);
        ++i_;
        return;
      case '<':
        if (at(i_ + 1) == '(') return substitution();
        if (at(i_ + 1) == '<' && at(i_ + 2) == '<') return redirection("<<<", true);
        if (at(i_ + 1) == '<' && at(i_ + 2) == '-') return redirection("<<-", true);
        if (at(i_ + 1) == '<') return redirection("<<", true);
        if (at(i_ + 1) == '&') return redirection("<&", true);
        if (at(i_ + 1) == '>') return redirection("<>", true);
        return redirection("<", true);
      case '>':
        if (at(i_ + 1) == '(') return substitution();
        if (at(i_ + 1) == '>') return redirection(">>", true);
        if (at(i_ + 1) == '|') return redirection(">|", true);
        if (at(i_ + 1) == '&') return redirection(">&", true);
        return redirection(">", true);
      case '&':
        if (at(i_ + 1) == '>' && at(i_ + 2) == '>') return redirection("&>>", false);
        if (at(i_ + 1) == '>') return redirection("&>", false);
        if (at(i_ + 1) == '&') return push_op(Op::AndIf, 2);
        return push_op(Op::Amp, 1);
      case '|':
        if (at(i_ + 1) == '|') return push_op(Op::OrIf, 2);
        if (at(i_ + 1) == '&') return push_op(Op::PipeAmp, 2);
        return push_op(Op::Pipe, 1);
      case ';':
        if (at(i_ + 1) == ';' && at(i_ + 2) == '&') return push_op(Op::DoubleSemiAmp, 3);
        if (at(i_ + 1) == ';') return push_op(Op::DoubleSemi, 2);
        if (at(i_ + 1) == '&') return push_op(Op::SemiAmp, 2);
        return push_op(Op::Semicolon, 1);
      case '(': return push_op(Op::LParen, 1);
      case ')': return push_op(Op::RParen, 1);
      default: break;
    }
    // A run of characters that none of the cases above treats specially goes into the word at once.
    start_word();
    std::size_t j = i_ + 1;
    while (j < s_.size() && plain_char(s_[j])) ++j;
    const std::string_view run = s_.substr(i_, j - i_);
    if (run.find_first_of("*?[") != std::string_view::npos) word_.glob = true;
    if (run.find('~') != std::string_view::npos) word_.tilde = true;
    word_.text.append(run);
    i_ = j;
  }

  // A character that `step` only adds to the current word (the word has begun: "#" does not start a comment).
  static bool plain_char(char c) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\\':
      case '\'':
      case '"':
      case '$':
      case '`':
      case '{':
      case '}':
      case ',':
      case '.':
      case '<':
      case '>':
      case '&':
      case '|':
      case ';':
      case '(':
      case ')': return false;
      default: return true;
    }
  }

  // After the opening quote of "…" or $"…", up to and including the closing one.
  void double_quoted() {
    word_.quoted = true;
    while (!error_ && !done()) {
      if (i_ >= s_.size()) return fail(ReadError::OpenQuote);
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        const char d = at(i_ + 1);
        if (i_ + 1 >= s_.size()) return fail(ReadError::OpenQuote);
        if (d == '$' || d == '`' || d == '"' || d == '\\') {
          word_.text.push_back(d);
          i_ += 2;
        } else if (d == '\n') {
          i_ += 2;
        } else {
          word_.text.push_back('\\');
          ++i_;
        }
        continue;
      }
      if (c == '$') {
        dollar(true);
        continue;
      }
      if (c == '`') return substitution();
      std::size_t j = i_ + 1;
      while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && s_[j] != '$' && s_[j] != '`') ++j;
      word_.text.append(s_.substr(i_, j - i_));
      i_ = j;
    }
  }

  // A `$` at i_, unquoted or inside double quotes.
  void dollar(bool in_double) {
    // Bash removes a line continuation before it reads what follows the "$" ("$\<newline>HOME" is $HOME,
    // "$\<newline>'\x2d'" an ANSI-C string): too rare to be worth reading, refused.
    if (at(i_ + 1) == '\\' && at(i_ + 2) == '\n') return fail(ReadError::SplitDollar);
    const char next = at(i_ + 1);
    if (i_ + 1 >= s_.size()) {
      word_.text.push_back('$');
      ++i_;
      return;
    }
    if (next == '(') {
      if (at(i_ + 2) == '(') return arithmetic_parens();
      return substitution();
    }
    if (next == '{') return parameter_braces();
    if (next == '[') return arithmetic_brackets();
    if (is_name_start(next)) {
      std::size_t j = i_ + 1;
      while (j < s_.size() && is_name_char(s_[j])) ++j;
      word_.parameter = true;
      word_.text.append(s_.substr(i_, j - i_));
      i_ = j;
      return;
    }
    if (is_special_parameter(next)) {
      word_.parameter = true;
      word_.text.append(s_.substr(i_, 2));
      i_ += 2;
      return;
    }
    if (!in_double && next == '\'') {
      i_ += 2;
      return ansi_c();
    }
    if (!in_double && next == '"') {
      i_ += 2;
      return double_quoted();
    }
    word_.text.push_back('$');
    ++i_;
  }

  // ${…}, nested braces and quotes skipped over; a substitution inside counts as one.
  void parameter_braces() {
    std::size_t j = i_ + 2;
    int depth = 1;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (c == '\'' || c == '"') {
        const std::size_t close = s_.find(c, j + 1);
        if (close == std::string_view::npos) return fail(ReadError::OpenQuote);
        if (c == '"' && (s_.substr(j, close - j).find("$(") != std::string_view::npos ||
                         s_.substr(j, close - j).find('`') != std::string_view::npos)) {
          return substitution();
        }
        j = close + 1;
        continue;
      }
      if (c == '`' || ((c == '$' || c == '<' || c == '>') && at(j + 1) == '(')) return substitution();
      if (c == '{') ++depth;
      if (c == '}' && --depth == 0) {
        word_.parameter = true;
        if (!plain_parameter(s_.substr(i_ + 2, j - i_ - 2))) word_.evaluated = true;
        word_.text.append(s_.substr(i_, j + 1 - i_));
        i_ = j + 1;
        return;
      }
      ++j;
    }
    fail(ReadError::OpenQuote);
  }

  // $((…)): any parenthesis inside, or a single ")" where "))" should close it, may make the shell read
  // it as a command substitution instead, so those count as one.
  void arithmetic_parens() {
    std::size_t j = i_ + 3;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '`' || c == '(') return substitution();
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (c == ')') {
        if (at(j + 1) != ')') return substitution();
        word_.arithmetic = true;
        word_.evaluated = true;
        word_.text.append(s_.substr(i_, j + 2 - i_));
        i_ = j + 2;
        return;
      }
      ++j;
    }
    fail(ReadError::OpenQuote);
  }

  void arithmetic_brackets() {
    std::size_t j = i_ + 2;
    int depth = 1;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '`' || (c == '$' && at(j + 1) == '(')) return substitution();
      if (c == '[') ++depth;
      if (c == ']' && --depth == 0) {
        word_.arithmetic = true;
        word_.evaluated = true;
        word_.text.append(s_.substr(i_, j + 1 - i_));
        i_ = j + 1;
        return;
      }
      ++j;
    }
    fail(ReadError::OpenQuote);
  }

  // $'…' from i_ (after the opening quote). Bash's lexer first pairs every backslash with the byte after it
  // to find the closing quote, and only then decodes the escapes of the body; so does this.
  void ansi_c() {
    word_.quoted = true;
    std::size_t close = i_;
    while (close < s_.size() && s_[close] != '\'') close += s_[close] == '\\' ? 2 : 1;
    if (close >= s_.size()) return fail(ReadError::OpenQuote);
    const std::string_view body = s_.substr(i_, close - i_);
    i_ = close + 1;
    const std::size_t start = word_.text.size();
    if (!decode_ansi_c(body)) return;
    if (word_.text.find_first_of("$`", start) != std::string::npos) word_.evaluated = true;
  }

  // The escapes of a $'…' body as bash 5.2 decodes them; false (with the error set) where the result would
  // hold a NUL or where the bytes bash writes depend on more than the line (a non-ASCII control letter, a
  // \u or \U value that is no Unicode scalar value).
  bool decode_ansi_c(std::string_view body) {
    std::string& out = word_.text;
    for (std::size_t k = 0; k < body.size();) {
      if (body[k] != '\\') {
        out.push_back(body[k++]);
        continue;
      }
      const char e = body[k + 1];  // the lexer paired the backslash: there is a byte after it
      k += 2;
      unsigned byte = 0;
      switch (e) {
        case 'a': byte = 7; break;
        case 'b': byte = 8; break;
        case 'e':
        case 'E': byte = 27; break;
        case 'f': byte = 12; break;
        case 'n': byte = 10; break;
        case 'r': byte = 13; break;
        case 't': byte = 9; break;
        case 'v': byte = 11; break;
        case '\\':
        case '\'':
        case '"':
        case '?': byte = static_cast<unsigned char>(e); break;
        case 'c': {
          if (k >= body.size()) {  // nothing to control: bash keeps the two characters
            out.append("\\c");
            continue;
          }
          const auto letter = static_cast<unsigned char>(body[k]);
          if (letter >= 0x80) {
            fail(ReadError::UnclearEscape);
            return false;
          }
          // "\c\" is control-backslash, and a second backslash right after it belongs to it.
          k += letter == '\\' && k + 1 < body.size() && body[k + 1] == '\\' ? 2 : 1;
          byte = letter == '?' ? 0x7Fu : (letter >= 'a' && letter <= 'z' ? letter - 32u : letter) & 0x1Fu;
          break;
        }
        case 'x':
        case 'u':
        case 'U': {
          if (e == 'x' && k < body.size() && body[k] == '{') {  // bash's \x{…}: any number of digits
            fail(ReadError::UnclearEscape);
            return false;
          }
          const std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          unsigned value = 0;
          std::size_t n = 0;
          while (n < max && k < body.size() && text::hex_digit_value(body[k]) >= 0) {
            value = value * 16 + static_cast<unsigned>(text::hex_digit_value(body[k]));
            ++k;
            ++n;
          }
          if (n == 0) {  // no digits: bash keeps the backslash and the letter
            out.push_back('\\');
            out.push_back(e);
            continue;
          }
          if (e == 'x' || value < 0x80) {
            byte = value;
            break;
          }
          if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            fail(ReadError::UnclearEscape);
            return false;
          }
          text::append_utf8(out, static_cast<char32_t>(value));
          continue;
        }
        default:
          if (e >= '0' && e <= '7') {
            byte = static_cast<unsigned>(e - '0');
            for (int n = 1; n < 3 && k < body.size() && body[k] >= '0' && body[k] <= '7'; ++n, ++k) {
              byte = byte * 8 + static_cast<unsigned>(body[k] - '0');
            }
            byte &= 0xFFu;
            break;
          }
          out.push_back('\\');  // an unknown escape stays as written
          byte = static_cast<unsigned char>(e);
          break;
      }
      if (byte == 0) {
        fail(ReadError::NulByte);
        return false;
      }
      out.push_back(static_cast<char>(byte));
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  TokenSink& sink_;
  ReadEnd end_;
  Word word_;
  bool in_word_ = false;
  // The current word's unquoted braces: any "{", then a "," or "..", then a "}" may be a brace expansion
  // (bash pairs braces in ways of its own: "{a}b,c\\}" expands), so such a word counts as one.
  struct {
    bool open = false;
    bool separated = false;
  } brace_;
  std::optional<Redirection> pending_;  // a redirection waiting for its word
  std::optional<ReadError> error_;
};

}  // namespace

std::expected<ReadEnd, ReadError> read_tokens(std::string_view line, TokenSink& sink) {
  return Reader(line, sink).run();
}

std::expected<Line, ReadError> read_line(std::string_view line) {
  struct Collect final : TokenSink {
    std::vector<Token>* tokens = nullptr;
    bool token(Token&& t) override {
      tokens->push_back(std::move(t));
      return true;
    }
  };
  Line out;
  Collect collect;
  collect.tokens = &out.tokens;
  const auto end = read_tokens(line, collect);
  if (!end) return std::unexpected(end.error());
  out.substitution = end->substitution;
  return out;
}

}  // namespace hal::agent::shell
