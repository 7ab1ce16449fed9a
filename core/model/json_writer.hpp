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
  // How the output grows. Wiping: before the text outgrows its buffer, it is moved to a larger one and the old
  // buffer is overwritten with zeros, so a text that holds secrets leaves no copy behind in freed memory (the
  // caller wipes the final buffer itself once done with it).
  enum class Growth { Plain, Wiping };

  Writer(std::string& out, bool pretty, Growth growth = Growth::Plain)
      : out_(out), pretty_(pretty), wiping_(growth == Growth::Wiping) {}

  void null() {
    room(4);
    out_ += "null";
  }
  void boolean(bool b) {
    room(5);
    out_ += b ? "true" : "false";
  }
  void u64(std::uint64_t v) {
    room(kNumberRoom);
    append_u64(out_, v);
  }
  void i64(std::int64_t v) {
    room(kNumberRoom);
    append_i64(out_, v);
  }
  void f64(double v) {
    room(kNumberRoom);
    append_f64(out_, v);
  }
  void f32(float v) {
    room(kNumberRoom);
    append_f32(out_, v);
  }
  void string(std::string_view s) {
    if (wiping_) room(string_room(s));
    write_string(out_, s);
  }

  void begin_object() { open('{'); }
  // Starts one member: separator, indentation, the key and its colon. The value follows.
  void key(std::string_view k);
  void end_object() { close('}'); }

  void begin_array() { open('['); }
  // Starts one element: separator and indentation. The value follows.
  void element();
  void end_array() { close(']'); }

  [[nodiscard]] bool pretty() const { return pretty_; }
  // Direct access for writers of their own forms; they call reserve first with the most they will append.
  std::string& out() { return out_; }
  void reserve(std::size_t n) { room(n); }

 private:
  static constexpr std::size_t kNumberRoom = 40;
  // The most that write_string appends for s: the quotes and written_size_bound.
  static std::size_t string_room(std::string_view s) { return 2 + written_size_bound(s); }
  void room(std::size_t n) {
    if (wiping_ && out_.capacity() - out_.size() < n) grow(n);
  }
  void grow(std::size_t n);
  void open(char c) {
    room(1);
    out_ += c;
    empty_.push_back(true);
  }
  void close(char c);
  void separate();

  std::string& out_;
  bool pretty_;
  bool wiping_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
};

}  // namespace hal::json
