#pragma once
// The JSON form of hal::Part for the records that carry parts: untagged, {"code":..,"params":{..}} or
// {"text":..}; a reader tries the coded form first.

#include "core/model/error.hpp"
#include "core/model/mapping.hpp"

template <>
struct hal::json::Record<hal::Part::Coded> {
  static constexpr std::string_view name = "Coded";
  static constexpr auto fields = std::tuple{
      field("code", &hal::Part::Coded::code),
      field("params", &hal::Part::Coded::params),
  };
};

template <>
struct hal::json::Record<hal::Part::Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::tuple{field("text", &hal::Part::Text::text)};
};

template <>
struct hal::json::Untagged<decltype(hal::Part::value)> {
  static constexpr std::string_view name = "Part";
};

template <>
struct hal::json::Codec<hal::Part> {
  using V = decltype(hal::Part::value);
  static Status read(TextReader& r, Part& out) { return Codec<V>::read(r, out.value); }
  static Status read(const Value& v, Part& out) { return Codec<V>::read(v, out.value); }
  static void write(Writer& w, const Part& p) { Codec<V>::write(w, p.value); }
};
