#pragma once
// Helpers for table-driven tests of record readers: the reading's error text, or "<ok>".

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/model/mapping.hpp"

namespace hal::test {

struct JsonCase {
  std::string input;
  std::string expected;
};

template <class T>
std::string slice_error(std::string_view text) {
  auto r = json::from_slice<T>(text);
  if (r) return "<ok>";
  return r.error().text();
}

template <class T>
std::string value_error(std::string_view text) {
  auto r = json::from_value<T>(json::Value::parse(text));
  if (r) return "<ok>";
  return r.error().text();
}

// Reads a record that the test expects to read (a failure shows the reader's message).
template <class T>
T read_ok(std::string_view text) {
  auto r = json::from_slice<T>(text);
  if (!r) {
    ADD_FAILURE() << "reading " << text << " failed: " << r.error().text();
    return T{};
  }
  return std::move(*r);
}

}  // namespace hal::test
