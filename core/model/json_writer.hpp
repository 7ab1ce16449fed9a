#pragma once
// JSON text writer: compact, or indented by two spaces per level. Floats are written in the shortest form
// that reads back to the same value, always with a fraction or an exponent; non-finite floats as null.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/json_string.hpp"

namespace hal::json {

// Shortest round-trip forms ("1.0", "0.25", "1e21", "-0.0"); non-finite values give "null".
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void u64(std::uint64_t v) { append_u64(out_, v); }
  void i64(std::int64_t v) { append_i64(out_, v); }
  void f64(double v) { append_f64(out_, v); }
  void f32(float v) { append_f32(out_, v); }
  void string(std::string_view s) { write_string(out_, s); }

  void begin_object() { open('{'); }
  // Starts one member: separator, indentation, the key and its colon. The value follows.
  void key(std::string_view k);
  void end_object() { close('}'); }

  void begin_array() { open('['); }
  // Starts one element: separator and indentation. The value follows.
  void element();
  void end_array() { close(']'); }

  [[nodiscard]] bool pretty() const { return pretty_; }
  std::string& out() { return out_; }

 private:
  void open(char c) {
    out_ += c;
    empty_.push_back(true);
  }
  void close(char c);
  void separate();

  std::string& out_;
  bool pretty_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
};

}  // namespace hal::json
