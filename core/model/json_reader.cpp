/*
 * Reads JSON text with one forward cursor, pos_, and reports each failure as a returned ReadError
 * rather than an exception. Callers either build a whole tree with parse_value, step through
 * containers with seq_next or map_next_key and map_colon, or skip a value with ignore_value.
 * Strings with escapes are decoded into one shared buffer, so a returned view has to be copied
 * before the next string is read. Nesting is counted in remaining_depth_, which has to be back at
 * its old value when a container is left. The free functions at the top word the messages for
 * values of the wrong type or range.
 */
#include "core/model/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "core/model/json_writer.hpp"
#include "core/model/text.hpp"

#include <sodium.h>

namespace hal::json {
namespace {

constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";

// Takes an int so that the negative value peek() gives at the end of the text is simply not a
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// True for the bytes at which a string scan must stop: quote, backslash and control characters.
bool stops_string(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The members of an object being read. A repeated key keeps its first place and takes the last value. A few
// members are compared one by one; past that they are found through a table keyed by a hash with a secret
// key of this process (SipHash), so that no text can make its keys collide: an object of any size is read
// in linear time.
class Members {
 public:
  // Works in two modes, told apart by hashes_: while it is empty the keys are compared directly,
  // and once it is filled each lookup goes through slots_. In both modes a repeated key overwrites
  // the value in place and adds no member.
  void add(std::string key, Value value) {
    if (hashes_.empty()) {
      for (auto& [k, v] : members_) {
        if (k == key) {
          v = std::move(value);
          return;
        }
      }
      members_.emplace_back(std::move(key), std::move(value));
      // The 17th distinct key switches modes: all 17 keys are hashed in member order, so that
      // hashes_[i] belongs to members_[i], and the table is built.
      if (members_.size() > kCompared) {
        for (const auto& m : members_) hashes_.push_back(hash(m.first));
        rebuild();
      }
      return;
    }
    const std::uint64_t h = hash(key);
    // The slot count is a power of two, so the mask replaces a division when the hash is reduced
    // to an index.
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = h & mask;
    // Linear probing, wrapping at the end. It terminates because at least half of the slots are
    // free, and a free slot proves that the key is new.
    for (;; at = (at + 1) & mask) {
      const std::uint32_t i = slots_[at];
      if (i == kEmpty) break;
      // Comparing the full hashes first avoids most string comparisons; the key itself still
      // decides, since different keys can share a hash.
      if (hashes_[i] == h && members_[i].first == key) {
        members_[i].second = std::move(value);
        return;
      }
    }
    // The size before the append is the index the new member will get, so this line has to come
    // before emplace_back.
    slots_[at] = static_cast<std::uint32_t>(members_.size());
    members_.emplace_back(std::move(key), std::move(value));
    hashes_.push_back(h);
    // With 128 slots the 65th member triggers this, and the new table has 512, the first power of
    // two not below 260. Growing by such steps keeps the total cost of rebuilding linear.
    if (members_.size() * 2 > slots_.size()) rebuild();
  }

  // Moves the members out, so the collector is used up afterwards. Reading a=1, b=2, a=3 gives
  // a=3, b=2 in that order.
  Value object() && {
    Value out = Value::object();
    auto& map = out.get_ref<Value::object_t&>();
    // The keys are distinct: appended in place, without the map's own search for each.
    map.reserve(members_.size());
    for (auto& [k, v] : members_) map.emplace_back(std::move(k), std::move(v));
    return out;
  }

 private:
  static constexpr std::size_t kCompared = 16;
  // Marks a free slot, so this number cannot serve as a member index.
  static constexpr std::uint32_t kEmpty = 0xFFFF'FFFF;

  static std::uint64_t hash(std::string_view key) {
    static const std::array<unsigned char, crypto_shorthash_KEYBYTES> secret = [] {
      std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
      // The library has to be initialised before random bytes are drawn. A negative result is
      // failure, while a positive one only means it was initialised earlier. Without a key there
      // is no usable hash, hence the abort.
      if (sodium_init() < 0) std::abort();
      randombytes_buf(k.data(), k.size());
      return k;
    }();
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), secret.data());
    std::uint64_t h = 0;
    // Copied because the byte array need not be aligned for a 64-bit integer. The byte order does
    // not matter, as the hash never leaves the process.
    std::memcpy(&h, out.data(), sizeof h);
    return h;
  }

  // Compares no keys: the members are already distinct, so the first free slot on the probe path
  // is right.
  void place(std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hashes_[i] & mask;
    while (slots_[at] != kEmpty) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(i);
  }

  // Sizes the table to at least four slots a member, which leaves it at most a quarter full. The
  // first call, with 17 members, needs 68 and so gets 128. Old positions depend on the old mask,
  // so every index is placed anew.
  void rebuild() {
    std::size_t size = 64;
    while (size < members_.size() * 4) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::size_t i = 0; i < members_.size(); ++i) place(i);
  }

  std::vector<std::pair<std::string, Value>> members_;
  std::vector<std::uint64_t> hashes_;  // of each member's key, once there are more than kCompared
  std::vector<std::uint32_t> slots_;   // open addressing: member indices, at most half full
};

}  // namespace

// Only the field that matches kind is read; the others are filler.
std::string describe(const Number& n) {
  std::string s;
  switch (n.kind) {
    case Number::Kind::U64:
      s = "integer `";
      append_u64(s, n.u);
      break;
    case Number::Kind::I64:
      s = "integer `";
      append_i64(s, n.i);
      break;
    case Number::Kind::F64:
      s = "floating point `";
      append_f64(s, n.f);
      break;
  }
  s += '`';
  return s;
}

std::string describe_string(std::string_view text) {
  std::string s = "string ";
  write_string(s, text);
  return s;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return describe(Number{Number::Kind::U64, v.get<std::uint64_t>(), 0, 0});
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // A signed value that is not negative is described as unsigned, so the same number reads the
      // same however the tree stores it.
      if (i >= 0) return describe(Number{Number::Kind::U64, static_cast<std::uint64_t>(i), 0, 0});
      return describe(Number{Number::Kind::I64, 0, i, 0});
    }
    case Value::value_t::number_float: return describe(Number{Number::Kind::F64, 0, 0, v.get<double>()});
    case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "byte array";
  }
}

// The result has no position yet: line stays 0 until fix() fills it in. Found "null" and expected
// "a string" give "invalid type: null, expected a string".
ReadError invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return ReadError{std::move(m)};
}

ReadError invalid_value_integer(const Number& n, std::string_view expected) {
  std::string m = "invalid value: ";
  m += describe(n);
  m += ", expected ";
  m += expected;
  return ReadError{std::move(m)};
}

// Reads an object again to learn which top-level member holds faulty text. A fault deeper inside
// is reported under the outermost key. The result is empty when the text is not an object, has no
// fault, or fails for another reason, such as a missing comma.
std::optional<TextFault> find_text_fault(std::string_view text) {
  TextReader r(text);
  if (r.peek_ws() != '{') return std::nullopt;
  std::optional<TextFault> fault;
  (void)r.container(false, [&]() -> Status {
    bool first = true;
    for (;;) {
      // Taken before the key is read, so that the first quote found from here is the key's opening
      // quote, past any comma and white space.
      const std::size_t before = r.offset();
      auto k = r.map_next_key(first);
      if (!k) {
        if (r.bad_text()) {
          // The key as sent, from its opening quote to where the reader stopped.
          const std::size_t start = text.find('"', before) + 1;
          std::string_view raw = text.substr(start, r.offset() - start);
          // Invalid UTF-8 is noticed only after the closing quote was consumed, whereas a bad
          // surrogate stops the reader inside the key. The quote is therefore cut off only if it
          // is there.
          if (raw.ends_with('"')) raw.remove_suffix(1);
          fault = TextFault{text::repair_utf8(raw), k.error()};
        }
        return std::unexpected(std::move(k.error()));
      }
      if (!*k) return {};
      // Copied because reading the value may overwrite the buffer the key's view points into.
      std::string key(**k);
      if (auto col = r.map_colon(); !col) return col;
      auto v = r.parse_value();
      if (!v) {
        if (r.bad_text()) fault = TextFault{std::move(key), v.error()};
        return std::unexpected(std::move(v.error()));
      }
    }
  });
  return fault;
}

ReadError TextReader::at(std::size_t index, std::string message) const {
  std::size_t line_start = 0;
  std::size_t lines = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (in_[i] == '\n') {
      ++lines;
      line_start = i + 1;
    }
  }
  return ReadError{std::move(message), lines, index - line_start};
}

// Points at the last byte consumed, so it suits a check made after advancing.
ReadError TextReader::error(std::string message) const { return at(pos_, std::move(message)); }

// Points at the next byte, not yet consumed, and is held at the end of the text when there is
// none. Using error() there instead would put the column one too low.
ReadError TextReader::peek_error(std::string message) const {
  return at(std::min(in_.size(), pos_ + 1), std::move(message));
}

void TextReader::fix(ReadError& e) const {
  // A line of 0 means no position, as at() counts from 1. An error located earlier keeps its more
  // exact place.
  if (e.line != 0) return;
  ReadError located = at(pos_, {});
  e.line = located.line;
  e.column = located.column;
}

// A counter of 3 admits two more levels; the third attempt would reach 0 and fails. The failed
// step is undone because no leave() will follow it.
Status TextReader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error("recursion limit exceeded"));
  }
  return {};
}

// The caller has consumed the first letter, so rest is "ull", "rue" or "alse". What follows the
// word is not looked at: in "nullx" the x is left for the next step to reject.
Status TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (in_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// For a negative number the caller has consumed the minus sign, and start steps back over it so
// that a later float conversion sees it. The result is the narrowest fit: unsigned, signed for
// negatives, or a float when there is a fraction, an exponent or too many digits.
ReadResult<Number> TextReader::parse_integer(bool positive) {
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a value"));
  char c = in_[pos_++];
  std::uint64_t sig = 0;
  if (c == '0') {
    // JSON allows no leading zeros: "0" is a number, "01" is not.
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      auto d = static_cast<std::uint64_t>(peek() - '0');
      // Tests sig * 10 + d against the limit without computing it, as the product could wrap. With
      // sig 1844674407370955161, a 5 still fits and gives the largest 64-bit value, while a 6 does
      // not.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        // Too large for 64 bits: the number becomes a float.
        while (is_digit(peek())) eat();
        auto f = parse_float_tail(positive, start);
        if (!f) return std::unexpected(f.error());
        return Number{Number::Kind::F64, 0, 0, *f};
      }
      eat();
      sig = sig * 10 + d;
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  int next = peek();
  if (next == '.' || next == 'e' || next == 'E') {
    auto f = parse_float_tail(positive, start);
    if (!f) return std::unexpected(f.error());
    return Number{Number::Kind::F64, 0, 0, *f};
  }
  if (positive) return Number{Number::Kind::U64, sig, 0, 0};
  // An integer has no negative zero, so "-0" becomes a float to keep its sign.
  if (sig == 0) return Number{Number::Kind::F64, 0, 0, -0.0};
  // The negative range reaches one further than the positive: 9223372036854775808 is still
  // accepted here and becomes the smallest signed value.
  if (sig > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    return Number{Number::Kind::F64, 0, 0, -static_cast<double>(sig)};
  }
  // Negated while unsigned, where wrapping is defined; negating the smallest signed value as a
  // signed number would overflow. A sig of 5 wraps to 2^64 - 5, which converts to -5.
  return Number{Number::Kind::I64, 0, static_cast<std::int64_t>(0 - sig), 0};
}

// The reader stands after the integer digits, at '.', 'e', 'E' or whatever ends the number.
ReadResult<double> TextReader::parse_float_tail(bool positive, std::size_t start) {
  // Checks the grammar first and converts the whole number from start afterwards, so integer
  // digits that did not fit in 64 bits still count.
  if (peek() == '.') {
    eat();
    bool digit = false;
    while (is_digit(peek())) {
      eat();
      digit = true;
    }
    if (!digit) {
      if (peek() >= 0) return std::unexpected(peek_error("invalid number"));
      return std::unexpected(peek_error("EOF while parsing a value"));
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exp = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      eat();
      positive_exp = false;
    }
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(in_[pos_++])) return std::unexpected(error("invalid number"));
    std::int64_t exp = in_[pos_ - 1] - '0';
    while (is_digit(peek())) {
      eat();
      exp = exp * 10 + (in_[pos_ - 1] - '0');
      // Stops long before the 64-bit exponent could overflow. Such an exponent settles the result
      // by itself: a mantissa of zeros stays zero, a negative exponent underflows to zero, and a
      // positive one is out of range. On the zero result the remaining digits are still consumed,
      // so the reader ends behind the number.
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        bool zero = true;
        for (std::size_t i = start; i < pos_ && in_[i] != 'e' && in_[i] != 'E'; ++i)
          if (in_[i] >= '1' && in_[i] <= '9') zero = false;
        if (!zero && positive_exp) return std::unexpected(error("number out of range"));
        while (is_digit(peek())) eat();
        return positive ? 0.0 : -0.0;
      }
    }
  }
  double v = 0;
  const char* first = in_.data() + start;
  const char* last = in_.data() + pos_;
  auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the sign of the decimal exponent of the leading digit tells which.
    std::int64_t int_digits = 0;  // significant digits before the point
    std::int64_t lead_zeros = 0;  // zeros after the point before the first significant digit
    std::int64_t exp = 0;
    std::size_t i = start + (positive ? 0 : 1);
    bool seen = false;
    for (; i < pos_ && in_[i] != '.' && in_[i] != 'e' && in_[i] != 'E'; ++i) {
      if (in_[i] != '0') seen = true;
      if (seen) ++int_digits;
    }
    if (i < pos_ && in_[i] == '.') {
      for (++i; i < pos_ && is_digit(in_[i]); ++i) {
        if (!seen && in_[i] == '0') ++lead_zeros;
        else seen = true;
      }
    }
    // from_chars accepts a minus sign but no plus, so a plus is stepped over. Without an exponent
    // exp stays 0.
    if (i < pos_) std::from_chars(in_.data() + i + 1 + (in_[i + 1] == '+' ? 1 : 0), last, exp);
    // For 1e400 this is 1 + 400 = 401, an overflow and an error. For 0.001e-400 it is -2 - 400 =
    // -402, an underflow that gives a signed zero.
    std::int64_t magnitude = (int_digits > 0 ? int_digits : -lead_zeros) + exp;
    if (magnitude > 0) return std::unexpected(error("number out of range"));
    return positive ? 0.0 : -0.0;
  }
  if (std::isinf(v)) return std::unexpected(error("number out of range"));
  return v;
}

// Expects the cursor just behind the "u". All four characters are consumed before a bad digit is
// reported, so the error position is the end of the escape.
ReadResult<std::uint16_t> TextReader::decode_hex_escape() {
  if (in_.size() - pos_ < 4) {
    // Moves to the end so that the error points there and not at the start of the cut-off escape.
    pos_ = in_.size();
    return std::unexpected(error("EOF while parsing a string"));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit(in_[pos_ + static_cast<std::size_t>(k)]);
    if (d < 0) ok = false;
    v = v * 16 + d;
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error("invalid escape"));
  return static_cast<std::uint16_t>(v);
}

// Appends the character of one escape to out; the backslash has already been consumed. Characters
// beyond U+FFFF arrive as two escapes, a high and then a low surrogate, and are joined here, so
// half a pair is never appended.
Status TextReader::parse_escape(std::string& out) {
  if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
  char c = in_[pos_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(n.error());
  if (*n >= 0xDC00 && *n <= 0xDFFF) return text_fault(error("lone leading surrogate in hex escape"));
  if (*n < 0xD800 || *n > 0xDBFF) {
    text::append_utf8(out, *n);
    return {};
  }
  for (char want : {'\\', 'u'}) {
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
    if (in_[pos_++] != want) return text_fault(error("unexpected end of hex escape"));
  }
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return text_fault(error("lone leading surrogate in hex escape"));
  // Each half carries ten bits. D83D and DE00 leave 3D and 200, which combine to F600, and adding
  // 10000 gives U+1F600 (all in hexadecimal).
  text::append_utf8(
      out, static_cast<char32_t>(
               ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | static_cast<std::uint32_t>(*n2 - 0xDC00)) + 0x10000));
  return {};
}

// Expects the opening quote to be consumed and consumes the closing one. Without escapes the view
// points straight into the input and nothing is copied; with escapes it points into scratch_ and
// holds only until the next string with an escape is read.
ReadResult<std::string_view> TextReader::parse_str() {
  std::size_t start = pos_;
  bool copied = false;
  for (;;) {
    while (pos_ < in_.size() && !stops_string(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (pos_ == in_.size()) return std::unexpected(error("EOF while parsing a string"));
    char c = in_[pos_];
    if (c == '"') {
      std::string_view s;
      if (copied) {
        scratch_.append(in_.data() + start, pos_ - start);
        s = scratch_;
      } else {
        s = in_.substr(start, pos_ - start);
      }
      ++pos_;
      // Checked after the closing quote is consumed, so the position reported for bad UTF-8 is the
      // end of the string.
      if (!text::is_valid_utf8(s)) return text_fault(error("invalid unicode code point"));
      return s;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      // Saves the plain run before the escape; start then moves behind the escape, so each stretch
      // is copied once.
      scratch_.append(in_.data() + start, pos_ - start);
      ++pos_;
      if (auto r = parse_escape(scratch_); !r) return std::unexpected(r.error());
      start = pos_;
      continue;
    }
    // Consumed first so that error() points at the control character itself.
    ++pos_;
    return std::unexpected(error(kControl));
  }
}

// Hands the string to the sink in pieces and decodes escapes into a local buffer instead of
// scratch_, so the reader keeps no copy of the text. The sink may have received pieces by the time
// an error is returned, so its content counts only on success.
Status TextReader::parse_str_into(StrSink& sink) {
  // The runs between escapes are checked one by one: an escape always yields whole characters, so the text
  // is valid UTF-8 exactly when every run is. As in parse_str, the fault is reported at the closing quote.
  bool valid = true;
  std::string piece;  // one decoded escape, at most four bytes: it stays in the string object itself
  // Every return goes through here, so the last decoded character is wiped on failure too. The
  // whole capacity is cleared because the string may have been longer before.
  auto done = [&](Status s) {
    sodium_memzero(piece.data(), piece.capacity());
    return s;
  };
  std::size_t start = pos_;
  for (;;) {
    while (pos_ < in_.size() && !stops_string(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (pos_ == in_.size()) return done(std::unexpected(error("EOF while parsing a string")));
    std::string_view run = in_.substr(start, pos_ - start);
    if (valid && !text::is_valid_utf8(run)) valid = false;
    if (!run.empty()) sink.append(run);
    char c = in_[pos_++];
    if (c == '"') {
      if (!valid) return done(text_fault(error("invalid unicode code point")));
      return done({});
    }
    if (c != '\\') return done(std::unexpected(error(kControl)));
    piece.clear();
    if (auto r = parse_escape(piece); !r) return done(r);
    sink.append(piece);
    start = pos_;
  }
}

// Skips a string without decoding it. The form of each escape is checked, but UTF-8 and the
// pairing of surrogates are not, so text that parse_str rejects can pass when its value is
// ignored.
Status TextReader::ignore_str() {
  for (;;) {
    while (pos_ < in_.size() && !stops_string(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (pos_ == in_.size()) return std::unexpected(error("EOF while parsing a string"));
    char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') return std::unexpected(error(kControl));
    ++pos_;
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = in_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u':
        if (auto r = decode_hex_escape(); !r) return std::unexpected(r.error());
        break;
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

// Checks the grammar only, with a minus sign already consumed by the caller. The size plays no
// part: 1e999 is skipped here, while parse_integer reports it as out of range.
Status TextReader::ignore_number() {
  int c = 0;
  if (pos_ < in_.size()) c = static_cast<unsigned char>(in_[pos_++]);
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return std::unexpected(error("invalid number"));
  }
  if (peek() == '.') {
    eat();
    bool digit = false;
    while (is_digit(peek())) {
      eat();
      digit = true;
    }
    if (!digit) return std::unexpected(peek_error("invalid number"));
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : 0;
    if (pos_ < in_.size()) ++pos_;
    if (!is_digit(d)) return std::unexpected(error("invalid number"));
    while (is_digit(peek())) eat();
  }
  return {};
}

// Keeps the open brackets in frames, innermost last. For [1,[2]] it grows to "[[" and shrinks to
// empty at the last bracket, where the value ends. Each pass of the outer loop takes one scalar or
// one opening bracket, then closes what ends there and reads the key of the next member if there
// is one.
Status TextReader::ignore_value() {
  // Iterative, so that deep nesting costs no stack; the nesting limit holds here too.
  std::string frames;
  // A failure can leave several levels entered but not left, so the counter is put back to this
  // value in one step.
  const int depth_at_start = remaining_depth_;
  auto fail = [&](ReadError e) {
    remaining_depth_ = depth_at_start;
    return std::unexpected(std::move(e));
  };
  for (;;) {
    int c = peek_ws();
    if (c < 0) return fail(peek_error("EOF while parsing a value"));
    bool opened = false;
    switch (c) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return fail(r.error());
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return fail(r.error());
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return fail(r.error());
        break;
      case '-':
        eat();
        if (auto r = ignore_number(); !r) return fail(r.error());
        break;
      case '"':
        eat();
        if (auto r = ignore_str(); !r) return fail(r.error());
        break;
      case '[':
      case '{':
        // Called before the bracket is consumed, so that a depth error points at the bracket.
        if (auto r = enter(); !r) return fail(r.error());
        eat();
        frames += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (is_digit(c)) {
          if (auto r = ignore_number(); !r) return fail(r.error());
          break;
        }
        return fail(peek_error("expected value"));
    }
    // Right after an opening bracket a closing one may follow but a comma may not, which rejects
    // [,1]. After a finished value both are allowed.
    bool accept_comma = !opened;
    if (frames.empty()) return {};
    // Close every container that ends here; stop at the start of the next element or member.
    for (;;) {
      char frame = frames.back();
      int n = peek_ws();
      if (n == ',' && accept_comma) {
        eat();
        // After a comma the loop is left without looking for a closing bracket, so [1,] fails in
        // the next pass, where a value is expected.
        break;
      }
      if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        leave();
        if (frames.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (n < 0) return fail(peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (accept_comma) return fail(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    // Inside an object a key and a colon come before each value, so both are consumed here and the
    // next pass starts at the value, as it does in an array.
    if (frames.back() == '{') {
      int k = peek_ws();
      if (k < 0) return fail(peek_error("EOF while parsing an object"));
      if (k != '"') return fail(peek_error("key must be a string"));
      eat();
      if (auto r = ignore_str(); !r) return fail(r.error());
      int colon = peek_ws();
      if (colon < 0) return fail(peek_error("EOF while parsing an object"));
      if (colon != ':') return fail(peek_error("expected `:`"));
      eat();
    }
  }
}

// The recursion stays in parse_value_inner, so fixed() is applied once to the outcome and not at
// each level.
ReadResult<Value> TextReader::parse_value() { return fixed(parse_value_inner()); }

ReadResult<Value> TextReader::parse_value_inner() {
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      return Value(nullptr);
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
      return Value(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
      return Value(false);
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return std::unexpected(s.error());
      // Copied, because the view may point into the shared buffer.
      return Value(std::string(*s));
    }
    case '[': {
      Value arr = Value::array();
      Status st = container(true, [&]() -> Status {
        bool first = true;
        for (;;) {
          auto more = seq_next(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          auto v = parse_value_inner();
          if (!v) return std::unexpected(std::move(v.error()));
          arr.push_back(std::move(*v));
        }
      });
      if (!st) return std::unexpected(std::move(st.error()));
      return arr;
    }
    case '{': {
      Members members;
      Status st = container(false, [&]() -> Status {
        bool first = true;
        for (;;) {
          auto k = map_next_key(first);
          if (!k) return std::unexpected(std::move(k.error()));
          if (!*k) return {};
          std::string key(**k);
          if (auto col = map_colon(); !col) return col;
          auto v = parse_value_inner();
          if (!v) return std::unexpected(std::move(v.error()));
          members.add(std::move(key), std::move(*v));
        }
      });
      if (!st) return std::unexpected(std::move(st.error()));
      return std::move(members).object();
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    // The sign is consumed first because parse_integer, when told the number is negative, steps
    // back one byte to find it.
    if (c == '-') eat();
    auto n = parse_integer(c != '-');
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Kind::U64: return Value(n->u);
      case Number::Kind::I64: return Value(n->i);
      case Number::Kind::F64: return Value(n->f);
    }
  }
  return std::unexpected(peek_error("expected value"));
}

// Builds the error for a value of the wrong type, with the cursor already at its first byte, as
// white space is not skipped here. Scalars are read in full so that the message can quote them;
// arrays and objects are named from their bracket alone. If the value is itself malformed, that
// error is returned instead.
ReadError TextReader::peek_invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return s.error();
      found = describe_string(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') eat();
        auto n = parse_integer(c != '-');
        if (!n) return n.error();
        found = describe(*n);
        break;
      }
      return peek_error("expected value");
  }
  ReadError e = invalid_type(found, expected);
  fix(e);
  return e;
}

// Says whether another element follows and leaves the cursor at its start, or at the closing
// bracket, which is not consumed. The caller passes the same flag for the whole array, true at
// first; it is what tells a missing comma from a first element.
ReadResult<bool> TextReader::seq_next(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return std::unexpected(peek_error("expected `,` or `]`"));
    first = false;
  } else {
    return std::unexpected(peek_error("EOF while parsing a list"));
  }
  // Reached with a closing bracket only after a comma, since one without a comma returned false
  // above.
  if (c == ']') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  return true;
}

// Consumes the closing bracket once the caller wants no more elements. If one more is there, as in
// [1,2] after only the 1 was taken, the array is too long and the error is "trailing characters".
Status TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
  return std::unexpected(peek_error("trailing characters"));
}

// The counterpart of seq_next for objects. An empty optional means the closing brace is next,
// still unconsumed, and differs from an error. The key's view is only as durable as one from
// parse_str, and map_colon has to be called before the value is read.
ReadResult<std::optional<std::string_view>> TextReader::map_next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return std::optional<std::string_view>{};
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return std::unexpected(peek_error("expected `,` or `}`"));
    first = false;
  } else {
    return std::unexpected(peek_error("EOF while parsing an object"));
  }
  if (c == '"') {
    eat();
    auto s = parse_str();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string_view>{*s};
  }
  if (c == '}') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  return std::unexpected(peek_error("key must be a string"));
}

Status TextReader::map_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

// Any comma here is reported as a trailing one, without a look at what follows it, unlike in
// end_seq.
Status TextReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("trailing characters"));
}

// Called after the outermost value: only white space may remain, so "1 2" fails at the 2.
Status TextReader::end() {
  if (peek_ws() < 0) return {};
  return std::unexpected(peek_error("trailing characters"));
}

}  // namespace hal::json
