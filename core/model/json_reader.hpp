#pragma once
// A strict streaming reader of one JSON text. Records are read straight from it (see mapping.hpp); its error
// texts and positions are those that reach the user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/json_error.hpp"

namespace hal::json {

using Value = nlohmann::ordered_json;
using Status = std::expected<void, ReadError>;

// A number as the text gave it: an integer without fraction or exponent (unsigned, or signed when
// negative), else a float.
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The description of a found value in "invalid type" and "invalid value" messages.
std::string describe(const Number& n);
std::string describe(const Value& v);
std::string describe_string(std::string_view s);

ReadError invalid_type(std::string_view found, std::string_view expected);
ReadError invalid_value_integer(const Number& n, std::string_view expected);

// Takes the decoded bytes of a string piece by piece (see TextReader::parse_str_into).
class StrSink {
 public:
  virtual void append(std::string_view bytes) = 0;

 protected:
  StrSink() = default;
  StrSink(const StrSink&) = default;
  StrSink& operator=(const StrSink&) = default;
  ~StrSink() = default;
};

// A string that is no valid Unicode text (invalid UTF-8, a lone surrogate) in a JSON object: the key of the
// top-level member it was met in (a key that is itself such a string is named as repaired UTF-8) and the
// reader's error. Command arguments are refused by it with the argument's name.
struct TextFault {
  std::string key;
  ReadError error;
};
// For a text that fails to read as one JSON object: the first member's string fault, or none when the text is
// no object or fails for another reason before one.
[[nodiscard]] std::optional<TextFault> find_text_fault(std::string_view text);

class TextReader {
 public:
  explicit TextReader(std::string_view input) : in_(input) {}

  // Skips white space (space, tab, line feed, carriage return) and returns the next byte, or -1 at the end.
  int peek_ws() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  void eat() { ++pos_; }

  // An error located where the reader stands (after the last byte read) or at the next byte.
  [[nodiscard]] ReadError error(std::string message) const;
  [[nodiscard]] ReadError peek_error(std::string message) const;
  // Gives a located error an unlocated one's position: where the reader stands now.
  void fix(ReadError& e) const;
  template <class T>
  ReadResult<T> fixed(ReadResult<T> r) const {
    if (!r) fix(r.error());
    return r;
  }

  // Nesting of arrays and objects; the 128th level fails.
  Status enter();
  void leave() { ++remaining_depth_; }

  // After the first letter of null, true or false.
  Status parse_ident(std::string_view rest);
  // After a '-' when !positive; at the first digit otherwise.
  ReadResult<Number> parse_integer(bool positive);
  // After the opening quote. The view is valid until the next string is read.
  ReadResult<std::string_view> parse_str();
  // After the opening quote: the same reading as parse_str, but the decoded bytes go to `sink` in pieces and
  // the reader keeps no copy of them (for texts that must not linger in the reader's buffers). On an error
  // the sink may have received part of the text.
  Status parse_str_into(StrSink& sink);

  // Reads and drops one whole value of any kind.
  Status ignore_value();
  // Reads one whole value of any kind.
  ReadResult<Value> parse_value();

  // The "invalid type" error for the value that starts here (it is read to describe it).
  ReadError peek_invalid_type(std::string_view expected);

  // Arrays, after the '[': true when an element follows (the reader stands at it), false at the ']'.
  ReadResult<bool> seq_next(bool& first);
  Status end_seq();
  // Objects, after the '{': the next key (nullopt at the '}'); map_colon before its value.
  ReadResult<std::optional<std::string_view>> map_next_key(bool& first);
  Status map_colon();
  Status end_map();
  // After the value: only white space may follow.
  Status end();

  // Runs the body of a '[' ... ']' or '{' ... '}' container whose opening byte the reader stands at: the
  // nesting check, the closing step (also after a failed body, for its position) and the positioning of an
  // unlocated error of the body.
  template <class Body>
  Status container(bool array, Body&& body) {
    if (auto s = enter(); !s) return s;
    eat();
    Status st = body();
    leave();
    Status closed = array ? end_seq() : end_map();
    if (!st) {
      fix(st.error());
      return st;
    }
    return closed;
  }

  [[nodiscard]] std::size_t offset() const { return pos_; }
  // True once a string failed as no valid Unicode text: invalid UTF-8, or a lone surrogate escape.
  [[nodiscard]] bool bad_text() const { return bad_text_; }

 private:
  ReadError at(std::size_t index, std::string message) const;
  std::unexpected<ReadError> text_fault(ReadError e) {
    bad_text_ = true;
    return std::unexpected(std::move(e));
  }
  ReadResult<double> parse_float_tail(bool positive, std::size_t start);
  Status ignore_number();
  Status ignore_str();
  Status parse_escape(std::string& out);
  ReadResult<std::uint16_t> decode_hex_escape();
  ReadResult<Value> parse_value_inner();

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  bool bad_text_ = false;
  std::string scratch_;
};

}  // namespace hal::json
