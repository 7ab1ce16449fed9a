/*
 * Turns numbers, keys and container marks into JSON text appended to a caller's string. The float
 * functions get the shortest digits from to_chars and leave the choice between plain and exponent
 * layout to format_float. Writer keeps one flag per open container to place commas and line
 * breaks, and claims space before it appends, so that in wiping mode the string does not
 * reallocate by itself.
 */
#include "core/model/json_writer.hpp"

#include "core/model/json_string.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <sodium.h>

namespace hal::json {
namespace {

// Rewrites the shortest scientific form "d.ddde±x" of to_chars into the layout of our JSON texts.
void format_float(std::string& out, const char* sci, std::size_t sci_len, int max_plain) {
  std::string_view s(sci, sci_len);
  if (!s.empty() && s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  int exp10 = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped first.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  char digits[32];
  int n = 0;
  for (char c : mant)
    if (c != '.') digits[n++] = c;
  if (n == 1 && digits[0] == '0') {
    out += "0.0";
    return;
  }
  // For "1.5e+02" the digits are "15", n = 2, kk = 3 and k = 1, which gives "150.0".
  int kk = exp10 + 1;  // digits before the decimal point
  int k = kk - n;      // value = digits * 10^k
  if (k >= 0 && kk <= max_plain) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    // 1e-5 has kk = -4 and gives "0.00001"; 1e-6 has kk = -5 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    append_i64(out, kk - 1);
  }
}

}  // namespace

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  format_float(out, buf, static_cast<std::size_t>(r.ptr - buf), 16);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // The float overload finds the shortest digits for a float: 0.1f gives "0.1", while widening it
  // to double first would give "0.10000000149011612".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  format_float(out, buf, static_cast<std::size_t>(r.ptr - buf), 13);
}

void Writer::grow(std::size_t n) {
  std::string bigger;
  bigger.reserve(std::max(2 * out_.capacity(), out_.size() + n));
  bigger.append(out_);
  // Clears the whole capacity, not just the current length, and only after the text has been
  // copied.
  sodium_memzero(out_.data(), out_.capacity());
  out_.swap(bigger);
}

void Writer::separate() {
  // Needs an open container: back() on an empty stack is undefined.
  bool first = empty_.back();
  empty_.back() = false;
  room(2 + 2 * empty_.size());
  if (!first) out_ += ',';
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
  }
}

void Writer::key(std::string_view k) {
  separate();
  if (wiping_) room(string_room(k) + 2);
  write_string(out_, k);
  out_ += pretty_ ? ": " : ":";
}

void Writer::element() { separate(); }

void Writer::close(char c) {
  bool was_empty = empty_.back();
  // Popped before indenting, so the closing mark lines up with the parent level; an empty
  // container stays on one line as "{}".
  empty_.pop_back();
  room(2 + 2 * empty_.size());
  if (pretty_ && !was_empty) {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
  }
  out_ += c;
}

}  // namespace hal::json
