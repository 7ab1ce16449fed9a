#pragma once
// The error of reading a record from JSON: one message text, and for JSON text the point where
// the reader stopped.

#include <cstddef>
#include <expected>
#include <string>

namespace hal::json {

struct ReadError {
  std::string message;
  std::size_t line = 0;    // 0: no position (errors of reading a parsed value)
  std::size_t column = 0;

  // The message, followed by " at line L column C" when there is a position.
  [[nodiscard]] std::string text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

}  // namespace hal::json
