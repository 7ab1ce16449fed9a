// Fuzzes the JSON text reader through records of every field kind. Any input must be answered with a record
// or a reading error: no crash, no sanitizer report. What is read and written again must read back the same.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/mapping.hpp"

namespace {

enum class Kind { ssh, rdp, serial };

struct Inner {
  std::uint16_t port = 0;
  // A number beyond the f32 range reads as infinity, which is written as null: optional, so that null
  // reads back and the written text stays a fixed point.
  std::optional<float> f;
  double d = 0;
  std::int64_t i = 0;
};

struct Password {};
struct KeyFile {
  std::string path;
};
struct Vaulted {
  hal::Uuid keyId;
};
using Auth = std::variant<Password, KeyFile, Vaulted>;

struct Outer {
  hal::Uuid id;
  std::optional<hal::Uuid> parent;
  std::string name;
  Kind kind = Kind::ssh;
  Auth auth;
  std::vector<Inner> inner;
  std::map<hal::Uuid, std::string> secrets;
  std::map<std::string, std::string> hosts;
  hal::json::Value raw;
  bool flag = false;
};

struct Raw {
  hal::json::Value any;
};

}  // namespace

template <>
struct hal::json::EnumNames<Kind> {
  static constexpr std::array<std::string_view, 3> names{"ssh", "rdp", "serial"};
};
template <>
struct hal::json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("port", &Inner::port), field("f", &Inner::f),
                                            field("d", &Inner::d, [] { return 0.0; }),
                                            field("i", &Inner::i, [] { return std::int64_t{0}; })};
};
template <>
struct hal::json::Record<Password> {
  [[maybe_unused]] static constexpr std::string_view name = "Password";
  static constexpr auto fields = std::tuple{};
};
template <>
struct hal::json::Record<KeyFile> {
  static constexpr std::string_view name = "KeyFile";
  static constexpr auto fields = std::tuple{field("path", &KeyFile::path)};
};
template <>
struct hal::json::Record<Vaulted> {
  static constexpr std::string_view name = "Vaulted";
  static constexpr auto fields = std::tuple{field("keyId", &Vaulted::keyId)};
};
template <>
struct hal::json::Tagged<Auth> {
  static constexpr std::string_view name = "Auth";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> names{"password", "key", "vaultKey"};
};
template <>
struct hal::json::Record<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{
      field("id", &Outer::id),
      field("parent", &Outer::parent),
      field("name", &Outer::name),
      field("kind", &Outer::kind),
      field("auth", &Outer::auth, [] { return Auth{Password{}}; }),
      field("inner", &Outer::inner, [] { return std::vector<Inner>{}; }),
      field("secrets", &Outer::secrets, [] { return std::map<hal::Uuid, std::string>{}; }),
      field("hosts", &Outer::hosts, [] { return std::map<std::string, std::string>{}; }),
      field("raw", &Outer::raw, [] { return hal::json::Value{}; }),
      field("flag", &Outer::flag, [] { return false; }),
  };
};
template <>
struct hal::json::Record<Raw> {
  static constexpr std::string_view name = "Raw";
  static constexpr auto fields = std::tuple{field("any", &Raw::any)};
};

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto first = hal::json::from_slice<T>(text);
  if (!first) {
    if (first.error().message.empty()) std::abort();
    return;
  }
  for (bool pretty : {false, true}) {
    std::string written = pretty ? hal::json::serialize_pretty(*first) : hal::json::serialize(*first);
    auto again = hal::json::from_slice<T>(written);
    if (!again) std::abort();
    if (hal::json::serialize(*again) != hal::json::serialize(*first)) std::abort();
    // The parsed-value path reads what the text path wrote.
    auto value = hal::json::from_value<T>(hal::json::to_value(*first));
    if (!value || hal::json::serialize(*value) != hal::json::serialize(*first)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<Outer>(text);
  round_trip<Raw>(text);
  round_trip<std::vector<Outer>>(text);
  return 0;
}
