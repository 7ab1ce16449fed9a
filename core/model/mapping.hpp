#pragma once
// The record mapping layer: every record has one JSON form, derived from a single declaration of its fields.
//
// A record is declared once by specialising `hal::json::Record<T>`:
//
//   template <> struct hal::json::Record<Folder> {
//     static constexpr std::string_view name = "Folder";
//     static constexpr auto fields = std::tuple{
//         field("id", &Folder::id),              // required
//         field("parentId", &Folder::parentId),  // std::optional: none when absent
//         field("name", &Folder::name),
//     };
//   };
//
// `field(key, member, make_default)` gives a field a default for when its key is absent. A record whose every
// absent field comes from one default value of the whole record also declares `static T make_default();`.
// `field_with<C>(key, member)` reads and writes one field with the codec C in place of its type's own.
// Unit enumerations specialise `EnumNames<E>` (names in declaration order, values 0..N-1); enumerations
// tagged by a key specialise `Tagged<std::variant<...>>` (each alternative a record, whose name is the one
// "struct variant <name>" messages give); untagged ones `Untagged<std::variant<...>>`. A class derived from
// such a variant (so that its alternatives can be named as its members) takes the variant's form. Any other
// type can take part by specialising `Codec<T>` directly.
//
// Reading from JSON text (`from_slice`) streams through the text once; reading from a parsed value
// (`from_value`) walks it. Both produce the error texts that reach the user.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/json_error.hpp"
#include "core/model/json_reader.hpp"
#include "core/model/json_writer.hpp"
#include "core/model/uuid.hpp"

namespace hal::json {

template <class T, class Enable = void>
struct Codec;
template <class T>
struct Record;
template <class E>
struct EnumNames;
template <class V>
struct Tagged;
template <class V>
struct Untagged;

// ---- Field declarations -------------------------------------------------------------------------------------

enum class Presence { Required, Optional, Default };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

struct NoDefault {};

template <class T, class M, class D, class C = Codec<M>>
struct Field {
  using record_type = T;
  using member_type = M;
  using codec = C;
  std::string_view key;
  M T::*member;
  Presence presence;
  D make_default;
};

template <class T, class M>
constexpr auto field(std::string_view key, M T::*member) {
  return Field<T, M, NoDefault>{key, member, is_optional<M>::value ? Presence::Optional : Presence::Required, {}};
}
template <class T, class M, class D>
constexpr auto field(std::string_view key, M T::*member, D make_default) {
  return Field<T, M, D>{key, member, Presence::Default, make_default};
}
template <class C, class T, class M>
constexpr auto field_with(std::string_view key, M T::*member) {
  return Field<T, M, NoDefault, C>{key, member, is_optional<M>::value ? Presence::Optional : Presence::Required, {}};
}

// ---- Messages -----------------------------------------------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::string_view* names, std::size_t count);
ReadError unknown_variant(std::string_view text, const std::string_view* names, std::size_t count);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
// "... expected struct <name> with <fields> elements"; "struct variant" for an alternative of a tagged enumeration.
ReadError invalid_length_struct(std::size_t n, std::string_view name, std::size_t fields, bool variant = false);
ReadError invalid_length_fewer(std::size_t n);

// Writes a parsed value with this layer's writer (escapes and number forms).
void write_value(Writer& w, const Value& v);

// ---- Scalars ------------------------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static Status read(TextReader& r, bool& out);
  static Status read(const Value& v, bool& out);
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static Status read(TextReader& r, std::string& out);
  static Status read(const Value& v, std::string& out);
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<Uuid> {
  static Status read(TextReader& r, Uuid& out);
  static Status read(const Value& v, Uuid& out);
  static void write(Writer& w, const Uuid& u);
};

template <>
struct Codec<Value> {
  static Status read(TextReader& r, Value& out);
  static Status read(const Value& v, Value& out);
  static void write(Writer& w, const Value& v) { write_value(w, v); }
};

// Integers: the number as read, checked against the width.
ReadResult<Number> read_number(TextReader& r, std::string_view width);
ReadResult<Number> read_number(const Value& v, std::string_view width);
ReadError out_of_width(const Number& n, std::string_view width);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static constexpr std::string_view width() {
    if constexpr (std::is_unsigned_v<I>) {
      if constexpr (sizeof(I) == 1) return "u8";
      else if constexpr (sizeof(I) == 2) return "u16";
      else if constexpr (sizeof(I) == 4) return "u32";
      else return "u64";
    } else {
      if constexpr (sizeof(I) == 1) return "i8";
      else if constexpr (sizeof(I) == 2) return "i16";
      else if constexpr (sizeof(I) == 4) return "i32";
      else return "i64";
    }
  }
  static bool fits(const Number& n, I& out) {
    if (n.kind == Number::Kind::U64) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
      out = static_cast<I>(n.u);
      return true;
    }
    if (n.kind == Number::Kind::I64) {
      if constexpr (std::is_unsigned_v<I>) {
        return false;
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return false;
        out = static_cast<I>(n.i);
        return true;
      }
    }
    return false;
  }
  template <class Src>
  static Status read(Src& src, I& out) {
    auto n = read_number(src, width());
    if (!n) return std::unexpected(std::move(n.error()));
    if (fits(*n, out)) return {};
    ReadError e = out_of_width(*n, width());
    if constexpr (std::is_same_v<Src, TextReader>) src.fix(e);
    return std::unexpected(std::move(e));
  }
  static Status read(const Value& v, I& out) { return read<const Value>(v, out); }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) w.u64(v);
    else w.i64(v);
  }
};

template <class F>
  requires std::is_floating_point_v<F>
struct Codec<F> {
  static constexpr std::string_view width() { return sizeof(F) == 4 ? "f32" : "f64"; }
  static F convert(const Number& n) {
    switch (n.kind) {
      case Number::Kind::U64: return static_cast<F>(n.u);
      case Number::Kind::I64: return static_cast<F>(n.i);
      case Number::Kind::F64: return static_cast<F>(n.f);
    }
    return F{};
  }
  static Status read(TextReader& r, F& out) {
    auto n = read_number(r, width());
    if (!n) return std::unexpected(std::move(n.error()));
    out = convert(*n);
    return {};
  }
  static Status read(const Value& v, F& out) {
    auto n = read_number(v, width());
    if (!n) return std::unexpected(std::move(n.error()));
    out = convert(*n);
    return {};
  }
  static void write(Writer& w, F v) {
    if constexpr (sizeof(F) == 4) w.f32(v);
    else w.f64(v);
  }
};

// ---- Optional, list, map ------------------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static Status read(TextReader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      if (auto s = r.parse_ident("ull"); !s) return s;
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static Status read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<T>::read(v, *out);
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) Codec<T>::write(w, *o);
    else w.null();
  }
};

// Runs the body of a '[' ... ']' or '{' ... '}' container whose opening byte the reader stands at, with the
// nesting check, the closing step and the positioning of errors.
template <class Body>
Status read_container(TextReader& r, bool array, Body&& body) {
  return r.container(array, std::forward<Body>(body));
}

// The reader stands at a value that is neither of the kinds wanted: the EOF or "invalid type" error.
ReadError wrong_start(TextReader& r, int c, std::string_view expected);

template <class T>
struct Codec<std::vector<T>> {
  static Status read(TextReader& r, std::vector<T>& out) {
    out.clear();
    int c = r.peek_ws();
    if (c != '[') return std::unexpected(wrong_start(r, c, "a sequence"));
    return read_container(r, true, [&]() -> Status {
      bool first = true;
      for (;;) {
        auto more = r.seq_next(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        T item{};
        if (auto s = Codec<T>::read(r, item); !s) return s;
        out.push_back(std::move(item));
      }
    });
  }
  static Status read(const Value& v, std::vector<T>& out) {
    out.clear();
    if (!v.is_array()) return std::unexpected(invalid_type(describe(v), "a sequence"));
    out.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (auto s = Codec<T>::read(e, item); !s) return s;
      out.push_back(std::move(item));
    }
    return {};
  }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& e : list) {
      w.element();
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
};

// Keys of JSON objects read as maps.
template <class K>
struct MapKey;
template <>
struct MapKey<std::string> {
  static ReadResult<std::string> parse(std::string_view s) { return std::string(s); }
  static void write(Writer& w, const std::string& k) { w.key(k); }
};
template <>
struct MapKey<Uuid> {
  static ReadResult<Uuid> parse(std::string_view s);
  static void write(Writer& w, const Uuid& k);
};

// Maps are written in key order; a key given twice keeps the later value.
template <class K, class V, class C>
struct Codec<std::map<K, V, C>> {
  using Map = std::map<K, V, C>;
  static Status read(TextReader& r, Map& out) {
    out.clear();
    int c = r.peek_ws();
    if (c != '{') return std::unexpected(wrong_start(r, c, "a map"));
    return read_container(r, false, [&]() -> Status {
      bool first = true;
      for (;;) {
        auto k = r.map_next_key(first);
        if (!k) return std::unexpected(std::move(k.error()));
        if (!*k) return {};
        auto key = MapKey<K>::parse(**k);
        if (!key) {
          r.fix(key.error());
          return std::unexpected(std::move(key.error()));
        }
        if (auto s = r.map_colon(); !s) return s;
        V value{};
        if (auto s = Codec<V>::read(r, value); !s) return s;
        out.insert_or_assign(std::move(*key), std::move(value));
      }
    });
  }
  static Status read(const Value& v, Map& out) {
    out.clear();
    if (!v.is_object()) return std::unexpected(invalid_type(describe(v), "a map"));
    for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
      auto key = MapKey<K>::parse(k);
      if (!key) return std::unexpected(std::move(key.error()));
      V value{};
      if (auto s = Codec<V>::read(e, value); !s) return s;
      out.insert_or_assign(std::move(*key), std::move(value));
    }
    return {};
  }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, e] : m) {
      MapKey<K>::write(w, k);
      Codec<V>::write(w, e);
    }
    w.end_object();
  }
};

// ---- Unit enumerations --------------------------------------------------------------------------------------

ReadResult<std::size_t> read_enum_index(TextReader& r, const std::string_view* names, std::size_t count);
ReadResult<std::size_t> read_enum_index(const Value& v, const std::string_view* names, std::size_t count);

template <class E>
  requires std::is_enum_v<E> && requires { EnumNames<E>::names; }
struct Codec<E> {
  static constexpr const auto& names = EnumNames<E>::names;
  template <class Src>
  static Status read(Src& src, E& out) {
    auto i = read_enum_index(src, names.data(), names.size());
    if (!i) return std::unexpected(std::move(i.error()));
    out = static_cast<E>(*i);
    return {};
  }
  static Status read(const Value& v, E& out) { return read<const Value>(v, out); }
  static void write(Writer& w, E e) { w.string(name(e)); }
  static std::string_view name(E e) { return names[static_cast<std::size_t>(e)]; }
};

template <class E>
  requires requires { EnumNames<E>::names; }
std::string_view enum_name(E e) {
  return Codec<E>::name(e);
}

// ---- Records ------------------------------------------------------------------------------------------------

template <class T>
concept HasContainerDefault = requires {
  { Record<T>::make_default() } -> std::same_as<T>;
};

// Entries of an object as (key, value) pairs: a parsed object, or one held back while its tag was sought.
using Entries = std::vector<std::pair<std::string, Value>>;

template <class T>
struct RecordCodec {
  using R = Record<T>;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;

  static std::string expecting() { return "struct " + std::string(R::name); }

  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> make_keys(std::index_sequence<I...>) {
    return {std::get<I>(R::fields).key...};
  }
  static constexpr std::array<std::string_view, N> keys = make_keys(std::make_index_sequence<N>{});

  static std::size_t find(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i] == key) return i;
    return N;
  }

  template <std::size_t I = 0, class Src>
  static Status read_field(std::size_t idx, Src& src, T& out) {
    if constexpr (I == N) {
      return {};
    } else {
      if (idx == I) {
        const auto& f = std::get<I>(R::fields);
        return std::remove_cvref_t<decltype(f)>::codec::read(src, out.*(f.member));
      }
      return read_field<I + 1>(idx, src, out);
    }
  }

  static T fresh() {
    if constexpr (HasContainerDefault<T>) return R::make_default();
    else return T{};
  }

  // Gives an absent field its value: none, its default, or the "missing field" error.
  template <std::size_t I = 0>
  static Status fill_absent(std::size_t idx, T& out, bool array_form, bool variant = false) {
    if constexpr (I == N) {
      return {};
    } else {
      if (idx == I) {
        if constexpr (HasContainerDefault<T>) {
          return {};  // `out` began as the record's default
        } else {
          const auto& f = std::get<I>(R::fields);
          if (f.presence == Presence::Default) {
            if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.make_default)>, NoDefault>)
              out.*(f.member) = f.make_default();
            return {};
          }
          if (array_form) return std::unexpected(invalid_length_struct(I, R::name, N, variant));
          if (f.presence == Presence::Optional) {
            if constexpr (is_optional<typename std::remove_cvref_t<decltype(f)>::member_type>::value)
              (out.*(f.member)).reset();
            return {};
          }
          return std::unexpected(missing_field(f.key));
        }
      }
      return fill_absent<I + 1>(idx, out, array_form, variant);
    }
  }

  static Status finish_object(const std::array<bool, N>& seen, T& out) {
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i])
        if (auto s = fill_absent(i, out, false); !s) return s;
    return {};
  }

  // Object members from the text; the reader stands after the '{'.
  static Status read_members(TextReader& r, T& out) {
    std::array<bool, N> seen{};
    bool first = true;
    for (;;) {
      auto k = r.map_next_key(first);
      if (!k) return std::unexpected(std::move(k.error()));
      if (!*k) break;
      std::size_t idx = find(**k);
      if (idx == N) {
        if (auto s = r.map_colon(); !s) return s;
        if (auto s = r.ignore_value(); !s) return s;
        continue;
      }
      if (seen[idx]) return std::unexpected(duplicate_field(keys[idx]));
      if (auto s = r.map_colon(); !s) return s;
      if (auto s = read_field(idx, r, out); !s) return s;
      seen[idx] = true;
    }
    return finish_object(seen, out);
  }

  // Array elements from the text; the reader stands after the '['.
  static Status read_elements(TextReader& r, T& out) {
    bool first = true;
    bool ended = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!ended) {
        auto more = r.seq_next(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          if (auto s = read_field(i, r, out); !s) return s;
          continue;
        }
        ended = true;
      }
      if (auto s = fill_absent(i, out, true); !s) return s;
    }
    return {};
  }

  static Status read(TextReader& r, T& out) {
    out = fresh();
    int c = r.peek_ws();
    if (c == '{') return read_container(r, false, [&] { return read_members(r, out); });
    if (c == '[') return read_container(r, true, [&] { return read_elements(r, out); });
    return std::unexpected(wrong_start(r, c, expecting()));
  }

  template <class Pairs>
  static Status read_entries(const Pairs& entries, T& out) {
    std::array<bool, N> seen{};
    for (const auto& [k, v] : entries) {
      std::size_t idx = find(k);
      if (idx == N) continue;
      if (seen[idx]) return std::unexpected(duplicate_field(keys[idx]));
      if (auto s = read_field(idx, v, out); !s) return s;
      seen[idx] = true;
    }
    return finish_object(seen, out);
  }

  // `variant`: the record is an alternative of a tagged enumeration.
  static Status read_array(const Value& arr, T& out, bool variant = false) {
    std::size_t n = arr.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < n) {
        if (auto s = read_field(i, arr[i], out); !s) return s;
      } else if (auto s = fill_absent(i, out, true, variant); !s) {
        return s;
      }
    }
    if (n > N) return std::unexpected(invalid_length_fewer(n));
    return {};
  }

  static Status read(const Value& v, T& out) {
    out = fresh();
    if (v.is_object()) return read_entries(v.get_ref<const Value::object_t&>(), out);
    if (v.is_array()) return read_array(v, out);
    return std::unexpected(invalid_type(describe(v), expecting()));
  }

  template <std::size_t... I>
  static void write_fields(Writer& w, const T& x, std::index_sequence<I...>) {
    ((w.key(std::get<I>(R::fields).key),
      std::remove_cvref_t<decltype(std::get<I>(R::fields))>::codec::write(w, x.*(std::get<I>(R::fields).member))),
     ...);
  }
  // The members, into an object already open.
  static void write_fields(Writer& w, const T& x) { write_fields(w, x, std::make_index_sequence<N>{}); }

  static void write(Writer& w, const T& x) {
    w.begin_object();
    write_fields(w, x);
    w.end_object();
  }
};

template <class T>
  requires requires { Record<T>::fields; }
struct Codec<T> : RecordCodec<T> {};

// ---- Enumerations tagged by a key ---------------------------------------------------------------------------

// What a tagged enumeration's reader finds before it reads the alternative: the alternative's index and its
// fields, as object entries or as the array elements after the tag.
struct TaggedBody {
  std::size_t index = 0;
  bool array_form = false;
  Entries entries;
  Value elements;
};

ReadResult<TaggedBody> read_tagged_body(TextReader& r, std::string_view tag, std::string_view name,
                                        const std::string_view* names, std::size_t count);
ReadResult<TaggedBody> read_tagged_body(const Value& v, std::string_view tag, std::string_view name,
                                        const std::string_view* names, std::size_t count);

template <class... A>
  requires requires { Tagged<std::variant<A...>>::tag; }
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  using Tg = Tagged<V>;
  static_assert(sizeof...(A) == std::tuple_size_v<std::remove_cvref_t<decltype(Tg::names)>>);

  template <std::size_t I = 0>
  static Status read_alt(const TaggedBody& body, V& out) {
    if constexpr (I == sizeof...(A)) {
      return {};
    } else {
      if (body.index == I) {
        using Alt = std::variant_alternative_t<I, V>;
        Alt alt = RecordCodec<Alt>::fresh();
        Status s = body.array_form ? RecordCodec<Alt>::read_array(body.elements, alt, true)
                                   : RecordCodec<Alt>::read_entries(body.entries, alt);
        if (!s) return s;
        out = std::move(alt);
        return {};
      }
      return read_alt<I + 1>(body, out);
    }
  }
  template <class Src>
  static Status read(Src& src, V& out) {
    auto body = read_tagged_body(src, Tg::tag, Tg::name, Tg::names.data(), Tg::names.size());
    if (!body) return std::unexpected(std::move(body.error()));
    return read_alt(*body, out);
  }
  static Status read(const Value& v, V& out) { return read<const Value>(v, out); }
  static void write(Writer& w, const V& x) {
    w.begin_object();
    w.key(Tg::tag);
    w.string(Tg::names[x.index()]);
    std::visit([&](const auto& alt) { RecordCodec<std::remove_cvref_t<decltype(alt)>>::write_fields(w, alt); }, x);
    w.end_object();
  }
};

// ---- Untagged enumerations ----------------------------------------------------------------------------------

ReadError no_variant_matched(std::string_view name);

template <class... A>
  requires requires { Untagged<std::variant<A...>>::name; }
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  template <std::size_t I = 0>
  static bool try_alts(const Value& v, V& out) {
    if constexpr (I == sizeof...(A)) {
      return false;
    } else {
      std::variant_alternative_t<I, V> alt{};
      if (Codec<std::variant_alternative_t<I, V>>::read(v, alt)) {
        out = std::move(alt);
        return true;
      }
      return try_alts<I + 1>(v, out);
    }
  }
  static Status read(const Value& v, V& out) {
    if (try_alts(v, out)) return {};
    return std::unexpected(no_variant_matched(Untagged<V>::name));
  }
  static Status read(TextReader& r, V& out) {
    auto v = r.parse_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return read(*v, out);
  }
  static void write(Writer& w, const V& x) {
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(w, alt); }, x);
  }
};

// ---- Classes derived from a variant -------------------------------------------------------------------------

template <class... A>
std::variant<A...> variant_base_of(const std::variant<A...>&);
template <class T>
using variant_base_t = decltype(variant_base_of(std::declval<const T&>()));

template <class T>
concept DerivedVariant = requires { typename variant_base_t<T>; } && !std::is_same_v<T, variant_base_t<T>> &&
                         (
                             requires { Tagged<variant_base_t<T>>::tag; } ||
                             requires { Untagged<variant_base_t<T>>::name; });

template <class T>
  requires DerivedVariant<T>
struct Codec<T> {
  using Base = variant_base_t<T>;
  static Status read(TextReader& r, T& out) { return Codec<Base>::read(r, static_cast<Base&>(out)); }
  static Status read(const Value& v, T& out) { return Codec<Base>::read(v, static_cast<Base&>(out)); }
  static void write(Writer& w, const T& x) { Codec<Base>::write(w, static_cast<const Base&>(x)); }
};

// ---- Entry points -------------------------------------------------------------------------------------------

// Reads one record from a whole JSON text; only white space may surround it.
template <class T>
ReadResult<T> from_slice(std::string_view bytes) {
  TextReader r(bytes);
  T out{};
  if (auto s = Codec<T>::read(r, out); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.end(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads one record from a parsed JSON value.
template <class T>
ReadResult<T> from_value(const Value& v) {
  T out{};
  if (auto s = Codec<T>::read(v, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
void serialize_into(std::string& out, const T& x, bool pretty = false) {
  Writer w(out, pretty);
  Codec<T>::write(w, x);
}

// Compact JSON text.
template <class T>
std::string serialize(const T& x) {
  std::string out;
  serialize_into(out, x, false);
  return out;
}

// JSON text indented by two spaces per level, no line break at the end.
template <class T>
std::string serialize_pretty(const T& x) {
  std::string out;
  serialize_into(out, x, true);
  return out;
}

// Compact JSON text of a record that holds secrets: the text never leaves a copy of itself behind as it grows.
// The caller wipes the result (hal::wipe) once done with it.
template <class T>
std::string serialize_wiping(const T& x) {
  std::string out;
  Writer w(out, false, Writer::Growth::Wiping);
  Codec<T>::write(w, x);
  return out;
}

// The compact form as a parsed value.
template <class T>
Value to_value(const T& x) {
  return Value::parse(serialize(x));
}

}  // namespace hal::json
