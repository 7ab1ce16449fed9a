/*
 * Implements the part of the mapping layer that does not depend on a record's type: error texts,
 * scalar codecs and the readers that find which alternative of an enumeration is meant. Most
 * readers come as a pair, one over the text and one over a parsed value. A text reader peeks at
 * the next byte to choose its path and hands errors made outside the reader to fix or fixed, while
 * the parsed-value reader returns them as they are. The enumeration readers yield an index into
 * the caller's name list, which the templates in the header turn into a value or an alternative.
 */
#include "core/model/mapping.hpp"

namespace hal::json {

std::string expected_names(const std::string_view* names, std::size_t count) {
  std::string s;
  auto quoted = [&](std::string_view n) {
    s += '`';
    s += n;
    s += '`';
  };
  // Keeps the sentence whole when there is nothing to list: "unknown variant `x`, expected no
  // variants".
  if (count == 0) return "no variants";
  if (count == 1) {
    quoted(names[0]);
  } else if (count == 2) {
    quoted(names[0]);
    s += " or ";
    quoted(names[1]);
  } else {
    s = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) s += ", ";
      quoted(names[i]);
    }
  }
  return s;
}

ReadError unknown_variant(std::string_view text, const std::string_view* names, std::size_t count) {
  return ReadError{"unknown variant `" + std::string(text) + "`, expected " + expected_names(names, count)};
}

ReadError missing_field(std::string_view key) { return ReadError{"missing field `" + std::string(key) + "`"}; }

ReadError duplicate_field(std::string_view key) { return ReadError{"duplicate field `" + std::string(key) + "`"}; }

// n is the position of the field that could not be filled. With three required fields and one
// element given, that is 1, the number of elements present; absent fields with defaults before it
// make n larger than that number.
ReadError invalid_length_struct(std::size_t n, std::string_view name, std::size_t fields, bool variant) {
  return ReadError{"invalid length " + std::to_string(n) +
                   (variant ? ", expected struct variant " : ", expected struct ") + std::string(name) + " with " +
                   std::to_string(fields) + (fields == 1 ? " element" : " elements")};
}

// n is the length of the whole array, not the number of surplus elements.
ReadError invalid_length_fewer(std::size_t n) {
  return ReadError{"invalid length " + std::to_string(n) + ", expected fewer elements in array"};
}

// Names just the enumeration, because try_alts drops the error of each alternative it tries.
ReadError no_variant_matched(std::string_view name) {
  return ReadError{"data did not match any variant of untagged enum " + std::string(name)};
}

// c is the byte the caller has already peeked; a negative one means the text has ended, which gets
// its own message instead of a type mismatch.
ReadError wrong_start(TextReader& r, int c, std::string_view expected) {
  if (c < 0) return r.peek_error("EOF while parsing a value");
  return r.peek_invalid_type(expected);
}

// Recurses once per nesting level. The element or key call has to come before each nested value,
// since it writes the separator and indentation that the value follows.
void write_value(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: w.null(); break;
    case Value::value_t::boolean: w.boolean(v.get<bool>()); break;
    case Value::value_t::number_unsigned: w.u64(v.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: w.i64(v.get<std::int64_t>()); break;
    case Value::value_t::number_float: w.f64(v.get<double>()); break;
    case Value::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& e : v) {
        w.element();
        write_value(w, e);
      }
      w.end_array();
      break;
    case Value::value_t::object:
      w.begin_object();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      break;
    // Kinds without a JSON form, such as binary, are written as null.
    default: w.null(); break;
  }
}

// ---- Scalars ------------------------------------------------------------------------------------------------

Status Codec<bool>::read(TextReader& r, bool& out) {
  int c = r.peek_ws();
  if (c == 't' || c == 'f') {
    // The first letter has decided the outcome, so it is consumed and only the rest of the word is
    // matched. out changes only after the whole word has matched.
    r.eat();
    if (auto s = r.parse_ident(c == 't' ? "rue" : "alse"); !s) return s;
    out = c == 't';
    return {};
  }
  return std::unexpected(wrong_start(r, c, "a boolean"));
}

Status Codec<bool>::read(const Value& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(describe(v), "a boolean"));
  out = v.get<bool>();
  return {};
}

Status Codec<std::string>::read(TextReader& r, std::string& out) {
  int c = r.peek_ws();
  if (c != '"') return std::unexpected(wrong_start(r, c, "a string"));
  // The opening quote is consumed here; parse_str starts at the first character of the content.
  r.eat();
  auto s = r.parse_str();
  if (!s) return std::unexpected(std::move(s.error()));
  out.assign(s->data(), s->size());
  return {};
}

Status Codec<std::string>::read(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(describe(v), "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

namespace {
constexpr std::string_view kUuidExpected = "a formatted UUID string";

// Shared by the codec and the map key, so a malformed UUID gives the same message in both places.
ReadResult<Uuid> parse_uuid(std::string_view s) {
  auto u = Uuid::parse(s);
  if (!u) return std::unexpected(ReadError{"UUID parsing failed: " + u.error()});
  return *u;
}
}  // namespace

Status Codec<Uuid>::read(TextReader& r, Uuid& out) {
  int c = r.peek_ws();
  if (c != '"') return std::unexpected(wrong_start(r, c, kUuidExpected));
  r.eat();
  auto s = r.parse_str();
  if (!s) return std::unexpected(std::move(s.error()));
  auto u = parse_uuid(*s);
  if (!u) {
    // The message was built without the reader, so it passes through fix before it is returned.
    // MapKey<Uuid>::parse has no reader at hand and leaves this step to the map codec.
    r.fix(u.error());
    return std::unexpected(std::move(u.error()));
  }
  out = *u;
  return {};
}

Status Codec<Uuid>::read(const Value& v, Uuid& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(describe(v), kUuidExpected));
  auto u = parse_uuid(v.get_ref<const std::string&>());
  if (!u) return std::unexpected(std::move(u.error()));
  out = *u;
  return {};
}

void Codec<Uuid>::write(Writer& w, const Uuid& u) {
  // 36 characters of the UUID and two quotes. The appends below bypass the Writer's own space
  // check, so without this a wiping Writer's string could reallocate and leave an uncleared copy
  // behind. Hex digits and hyphens need no escaping.
  w.reserve(38);
  std::string& out = w.out();
  out += '"';
  u.append_to(out);
  out += '"';
}

ReadResult<Uuid> MapKey<Uuid>::parse(std::string_view s) { return parse_uuid(s); }

// Goes through key, not out, so that the separator, indentation and colon are written too.
void MapKey<Uuid>::write(Writer& w, const Uuid& k) { w.key(k.to_string()); }

Status Codec<Value>::read(TextReader& r, Value& out) {
  auto v = r.parse_value();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Status Codec<Value>::read(const Value& v, Value& out) {
  out = v;
  return {};
}

// The sign is consumed here and passed on as the flag: false for a negative number, true
// otherwise. A leading digit is left for parse_integer to read. width, such as "u8", serves only
// as the expected type in messages.
ReadResult<Number> read_number(TextReader& r, std::string_view width) {
  int c = r.peek_ws();
  if (c == '-') {
    r.eat();
    return r.fixed(r.parse_integer(false));
  }
  if (c >= '0' && c <= '9') return r.fixed(r.parse_integer(true));
  return std::unexpected(wrong_start(r, c, width));
}

ReadResult<Number> read_number(const Value& v, std::string_view width) {
  switch (v.type()) {
    case Value::value_t::number_unsigned: return Number{Number::Kind::U64, v.get<std::uint64_t>(), 0, 0};
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // Non-negative values become U64 whatever their stored kind, so I64 means negative. The
      // integer codec's fits relies on this: it refuses every I64 for an unsigned type and checks
      // a signed type only against its minimum. A stored signed 5 would otherwise fail to read as
      // u8.
      if (i >= 0) return Number{Number::Kind::U64, static_cast<std::uint64_t>(i), 0, 0};
      return Number{Number::Kind::I64, 0, i, 0};
    }
    case Value::value_t::number_float: return Number{Number::Kind::F64, 0, 0, v.get<double>()};
    default: return std::unexpected(invalid_type(describe(v), width));
  }
}

// A fraction is the wrong type, an integer out of range the wrong value: for u8, 1.5 gives an
// invalid type error and 300 an invalid value error. 1.0 is refused as well, since fits accepts no
// F64.
ReadError out_of_width(const Number& n, std::string_view width) {
  if (n.kind == Number::Kind::F64) return invalid_type(describe(n), width);
  return invalid_value_integer(n, width);
}

// ---- Enumerations -------------------------------------------------------------------------------------------

namespace {

// The match is exact, including case, and the position found is the result. The order of names
// must therefore follow the enumeration's values or the variant's alternatives.
ReadResult<std::size_t> lookup(std::string_view s, const std::string_view* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (names[i] == s) return i;
  return std::unexpected(unknown_variant(s, names, count));
}

constexpr std::string_view kVariantIdentifier = "variant identifier";

// A variant name from the text: a string naming one of the values.
ReadResult<std::size_t> read_variant_name(TextReader& r, const std::string_view* names, std::size_t count) {
  int c = r.peek_ws();
  if (c != '"') return std::unexpected(wrong_start(r, c, kVariantIdentifier));
  r.eat();
  auto s = r.parse_str();
  if (!s) return std::unexpected(std::move(s.error()));
  return r.fixed(lookup(*s, names, count));
}

ReadResult<std::size_t> read_variant_name(const Value& v, const std::string_view* names, std::size_t count) {
  if (!v.is_string()) return std::unexpected(invalid_type(describe(v), kVariantIdentifier));
  return lookup(v.get_ref<const std::string&>(), names, count);
}

}  // namespace

// Accepts "name" or an object with that name as its single key and null as its value. Anything
// else in the text is "expected value", where the overload for parsed values reports an invalid
// type.
ReadResult<std::size_t> read_enum_index(TextReader& r, const std::string_view* names, std::size_t count) {
  int c = r.peek_ws();
  if (c == '"') return read_variant_name(r, names, count);
  if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (c != '{') return std::unexpected(r.peek_error("expected value"));
  // {"name": null}
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.eat();
  // The steps sit in a lambda so that each way out of them, failed or not, reaches the leave call
  // that pairs with enter.
  auto body = [&]() -> ReadResult<std::size_t> {
    auto idx = read_variant_name(r, names, count);
    if (!idx) return idx;
    if (auto s = r.map_colon(); !s) return std::unexpected(std::move(s.error()));
    int n = r.peek_ws();
    if (n == 'n') {
      r.eat();
      if (auto s = r.parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
    } else {
      return std::unexpected(wrong_start(r, n, "unit"));
    }
    return idx;
  }();
  r.leave();
  if (!body) return body;
  // Only the closing brace may follow the null, so a second member is an error.
  int close = r.peek_ws();
  if (close == '}') {
    r.eat();
    return body;
  }
  if (close < 0) return std::unexpected(r.error("EOF while parsing an object"));
  return std::unexpected(r.error("expected value"));
}

ReadResult<std::size_t> read_enum_index(const Value& v, const std::string_view* names, std::size_t count) {
  if (v.is_string()) return lookup(v.get_ref<const std::string&>(), names, count);
  if (!v.is_object()) return std::unexpected(invalid_type(describe(v), "string or map"));
  // Also guards the front call below, which needs at least one member.
  if (v.size() != 1) return std::unexpected(ReadError{"invalid value: map, expected map with a single key"});
  const auto& [k, inner] = v.get_ref<const Value::object_t&>().front();
  // The name is checked before its value, so an unknown name is reported even when the value is
  // not null.
  auto idx = lookup(k, names, count);
  if (!idx) return idx;
  if (!inner.is_null()) return std::unexpected(invalid_type(describe(inner), "unit"));
  return idx;
}

// Finds the tag and holds the other fields back as parsed values, because the tag may come after
// them and their types are unknown until then. read_alt later reads them into the chosen
// alternative.
ReadResult<TaggedBody> read_tagged_body(TextReader& r, std::string_view tag, std::string_view name,
                                        const std::string_view* names, std::size_t count) {
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  TaggedBody body;
  if (c == '{') {
    // Optional, so that a missing tag can be told from index 0.
    std::optional<std::size_t> index;
    Status st = read_container(r, false, [&]() -> Status {
      bool first = true;
      for (;;) {
        auto k = r.map_next_key(first);
        if (!k) return std::unexpected(std::move(k.error()));
        if (!*k) break;
        if (**k == tag) {
          // Only a repeated tag is caught here. Other repeated keys stay in entries, where
          // read_entries reports those that belong to the record.
          if (index) return std::unexpected(duplicate_field(tag));
          if (auto s = r.map_colon(); !s) return s;
          auto i = read_variant_name(r, names, count);
          if (!i) return std::unexpected(std::move(i.error()));
          index = *i;
          continue;
        }
        // Copied before the reader moves on, as the entry outlives this step.
        std::string key(**k);
        if (auto s = r.map_colon(); !s) return s;
        auto v = r.parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        body.entries.emplace_back(std::move(key), std::move(*v));
      }
      if (!index) return std::unexpected(missing_field(tag));
      return {};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    body.index = *index;
    return body;
  }
  if (c == '[') {
    body.array_form = true;
    // Set up front so that an array holding just the tag yields an empty list, not null. ["a", 1,
    // 2] yields the index of "a" and the elements [1, 2].
    body.elements = Value::array();
    Status st = read_container(r, true, [&]() -> Status {
      bool first = true;
      auto more = r.seq_next(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return std::unexpected(missing_field(tag));
      auto i = read_variant_name(r, names, count);
      if (!i) return std::unexpected(std::move(i.error()));
      body.index = *i;
      for (;;) {
        // The same first flag carries on from the tag, so this element is not taken for the
        // array's first.
        auto next = r.seq_next(first);
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) return {};
        auto v = r.parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        body.elements.push_back(std::move(*v));
      }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return body;
  }
  // Parsed only to describe it in the message; a syntax error inside the value is reported
  // instead.
  auto v = r.parse_value();
  if (!v) return std::unexpected(std::move(v.error()));
  ReadError e = invalid_type(describe(*v), "internally tagged enum " + std::string(name));
  r.fix(e);
  return std::unexpected(std::move(e));
}

ReadResult<TaggedBody> read_tagged_body(const Value& v, std::string_view tag, std::string_view name,
                                        const std::string_view* names, std::size_t count) {
  TaggedBody body;
  if (v.is_object()) {
    std::optional<std::size_t> index;
    for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
      if (k == tag) {
        auto i = read_variant_name(e, names, count);
        if (!i) return std::unexpected(std::move(i.error()));
        index = *i;
      } else {
        // Key and value are copied, since the body owns its entries and v is const.
        body.entries.emplace_back(k, e);
      }
    }
    if (!index) return std::unexpected(missing_field(tag));
    body.index = *index;
    return body;
  }
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(missing_field(tag));
    auto i = read_variant_name(v[0], names, count);
    if (!i) return std::unexpected(std::move(i.error()));
    body.index = *i;
    body.array_form = true;
    body.elements = Value::array();
    // Starts at 1 to leave out the tag, so element 0 lines up with the record's first field.
    for (std::size_t k = 1; k < v.size(); ++k) body.elements.push_back(v[k]);
    return body;
  }
  return std::unexpected(invalid_type(describe(v), "internally tagged enum " + std::string(name)));
}

}  // namespace hal::json
