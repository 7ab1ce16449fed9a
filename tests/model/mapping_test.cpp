// The mapping layer, through a few small records declared here the way the real ones are.
#include "core/model/mapping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/model/json_cases.hpp"

namespace {

using hal::Uuid;
using namespace std::string_literals;

// The enumerations have three, two and one values because the unknown-variant message is worded
// differently for each: "expected one of" with a list, "expected `left` or `right`", and "expected
// `one`".
enum class Color { red, green, blue };
enum class Side { left, right };
enum class Only { one };

// The member initialisers of count and color, 0 and red, differ from the mapping's defaults, 7 and
// green. A test can therefore tell which of the two filled an absent field.
struct Sample {
  Uuid id;
  std::optional<Uuid> folder;
  std::string name;
  std::uint16_t port = 0;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
  Color color = Color::red;
};

// With one field, its length message takes the singular "1 element".
struct Single {
  std::string text;
};

// An alternative without fields, so its written form holds nothing but the tag.
struct AuthPassword {};
struct AuthKey {
  std::string path;
};
struct AuthVault {
  Uuid keyId;
};
using Auth = std::variant<AuthPassword, AuthKey, AuthVault>;

struct Holder {
  Auth auth;
  std::vector<Auth> more;
};

// The initialisers differ from what make_default returns (0 against 12, false against true), so
// the values after a read show where they came from.
struct Prefs {
  std::string theme;
  std::uint16_t size = 0;
  bool on = false;
};
// Counts the calls of make_default. It lives as long as the program, so a test that checks it must
// set it back to 0 before reading.
int prefs_made = 0;

struct Numbers {
  std::int32_t i = 0;
  double d = 0;
  float f = 0;
  std::uint64_t u = 0;
  std::uint8_t b = 0;
};

// Takes a JSON value of any shape, which lets the tests nest deeply and observe the order of keys
// and the exact numbers.
struct Raw {
  hal::json::Value any;
};

// Coded and Plain each require one field, under different keys. That difference is all an untagged
// reading has to tell them apart.
struct Coded {
  std::string code;
};
struct Plain {
  std::string text;
};
using Either = std::variant<Coded, Plain>;

// A variant whose alternatives are named as its members.
struct NamedAuth : Auth {
  using Key = AuthKey;
  using Auth::Auth;
};
struct NamedHolder {
  NamedAuth auth;
  std::vector<Either> parts;
};

// Reads a list's length and skips its elements; writes a number.
struct LengthCodec {
  // Borrows the list codec, so syntax errors and the "expected a sequence" wording come from
  // there. The elements are fully parsed into a temporary list of which just the length is kept;
  // out stays untouched on failure.
  static hal::json::Status read(hal::json::TextReader& r, std::size_t& out) {
    std::vector<hal::json::Value> items;
    if (auto s = hal::json::Codec<std::vector<hal::json::Value>>::read(r, items); !s) return s;
    out = items.size();
    return {};
  }
  // The value form has no list codec behind it here, so it builds the same message itself to keep
  // both forms worded alike.
  static hal::json::Status read(const hal::json::Value& v, std::size_t& out) {
    if (!v.is_array()) return std::unexpected(hal::json::invalid_type(hal::json::describe(v), "a sequence"));
    out = v.size();
    return {};
  }
  // Writing does not mirror reading: a list of three elements is written as 3, and that number
  // would be refused when read back, because a list is expected.
  static void write(hal::json::Writer& w, std::size_t n) { w.u64(n); }
};
struct Counted {
  std::string name;
  std::size_t tags = 0;
};

}  // namespace

// A specialisation must be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before these and opened again after them. Each must also come before the
// first use that needs it. Names pair with enumerators by position: names[1] is the text of green,
// whose value is 1.
template <>
struct hal::json::EnumNames<Color> {
  static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};
template <>
struct hal::json::EnumNames<Side> {
  static constexpr std::array<std::string_view, 2> names{"left", "right"};
};
template <>
struct hal::json::EnumNames<Only> {
  static constexpr std::array<std::string_view, 1> names{"one"};
};
// The order of the fields is the order of writing and also the position in the array form, so
// moving one changes both. A third argument supplies the value for an absent field. Without it an
// absent id, name or port is an error, whereas folder becomes empty because it is optional.
template <>
struct hal::json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("id", &Sample::id),
      field("folder", &Sample::folder),
      field("name", &Sample::name),
      field("port", &Sample::port),
      field("count", &Sample::count, [] { return std::uint32_t{7}; }),
      field("tags", &Sample::tags, [] { return std::vector<std::string>{}; }),
      field("color", &Sample::color, [] { return Color::green; }),
  };
};
template <>
struct hal::json::Record<Single> {
  static constexpr std::string_view name = "Single";
  static constexpr auto fields = std::tuple{field("text", &Single::text)};
};
template <>
struct hal::json::Record<AuthPassword> {
  static constexpr std::string_view name = "AuthPassword";
  static constexpr auto fields = std::tuple{};
};
template <>
struct hal::json::Record<AuthKey> {
  static constexpr std::string_view name = "AuthKey";
  static constexpr auto fields = std::tuple{field("path", &AuthKey::path)};
};
template <>
struct hal::json::Record<AuthVault> {
  static constexpr std::string_view name = "AuthVault";
  static constexpr auto fields = std::tuple{field("keyId", &AuthVault::keyId)};
};
// The names pair with the variant's alternatives by position: "password" with AuthPassword, "key"
// with AuthKey, "vaultKey" with AuthVault. Reordering the variant without reordering this list
// would read and write the wrong alternative.
template <>
struct hal::json::Tagged<Auth> {
  static constexpr std::string_view name = "Auth";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> names{"password", "key", "vaultKey"};
};
template <>
struct hal::json::Record<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{
      field("auth", &Holder::auth),
      field("more", &Holder::more, [] { return std::vector<Auth>{}; }),
  };
};
// No field has a default of its own; absent ones are taken from the record that make_default
// returns, so none of them is required.
template <>
struct hal::json::Record<Prefs> {
  static constexpr std::string_view name = "Prefs";
  static constexpr auto fields = std::tuple{
      field("theme", &Prefs::theme),
      field("size", &Prefs::size),
      field("on", &Prefs::on),
  };
  static Prefs make_default() {
    ++prefs_made;
    return Prefs{"dark", 12, true};
  }
};
template <>
struct hal::json::Record<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields = std::tuple{
      field("i", &Numbers::i), field("d", &Numbers::d), field("f", &Numbers::f),
      field("u", &Numbers::u), field("b", &Numbers::b),
  };
};
template <>
struct hal::json::Record<Raw> {
  static constexpr std::string_view name = "Raw";
  static constexpr auto fields = std::tuple{field("any", &Raw::any)};
};
template <>
struct hal::json::Record<Coded> {
  static constexpr std::string_view name = "Coded";
  static constexpr auto fields = std::tuple{field("code", &Coded::code)};
};
template <>
struct hal::json::Record<Plain> {
  static constexpr std::string_view name = "Plain";
  static constexpr auto fields = std::tuple{field("text", &Plain::text)};
};
// There is no tag and no list of names, as the written form shows just the alternative's own
// fields. The name is used in the message for input that fits no alternative.
template <>
struct hal::json::Untagged<Either> {
  static constexpr std::string_view name = "Either";
};
template <>
struct hal::json::Record<NamedHolder> {
  static constexpr std::string_view name = "NamedHolder";
  static constexpr auto fields = std::tuple{field("auth", &NamedHolder::auth), field("parts", &NamedHolder::parts)};
};
template <>
struct hal::json::Record<Counted> {
  static constexpr std::string_view name = "Counted";
  // field_with attaches LengthCodec to this one field, so other std::size_t members are not
  // affected by it.
  static constexpr auto fields = std::tuple{
      field("name", &Counted::name),
      field_with<LengthCodec>("tags", &Counted::tags),
  };
};

namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

using hal::test::slice_error;
using hal::test::value_error;

// Puts rest directly after the value of port, so it must be empty or begin with a comma. With an
// empty rest the text is 66 bytes long, and the tests that compute columns rely on its size.
std::string sample(std::string_view rest) {
  return "{\"id\":\""s + kId + "\",\"name\":\"a\",\"port\":22" + std::string(rest) + "}";
}

TEST(Mapping, ObjectFormDefaultsAndWriteBack) {
  auto r = hal::json::from_slice<Sample>(sample(""));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id.to_string(), kId);
  // The input leaves out folder, count, tags and color. The optional one ends up empty and is
  // still written, as null, while the others take the defaults declared in the mapping.
  EXPECT_FALSE(r->folder);
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->color, Color::green);
  EXPECT_EQ(hal::json::serialize(*r),
            "{\"id\":\""s + kId +
                "\",\"folder\":null,\"name\":\"a\",\"port\":22,\"count\":7,\"tags\":[],\"color\":\"green\"}");
  // An empty list stays on one line as [] even in the indented form.
  EXPECT_EQ(hal::json::serialize_pretty(*r),
            "{\n  \"id\": \""s + kId +
                "\",\n  \"folder\": null,\n  \"name\": \"a\",\n  \"port\": 22,\n  \"count\": 7,\n  \"tags\": [],\n"
                "  \"color\": \"green\"\n}");
  // Both forms read back to the same record.
  for (const auto& text : {hal::json::serialize(*r), hal::json::serialize_pretty(*r)}) {
    // Sample has no equality operator, so the records are compared through their compact text.
    auto back = hal::json::from_slice<Sample>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(hal::json::serialize(*back), hal::json::serialize(*r));
  }
}

// The skipped values hold nested containers, literals and an escape, so skipping has to find the
// end of each value correctly for the reading to go on. The result must equal the one without
// them.
TEST(Mapping, UndeclaredKeysAreSkippedWhateverTheyHold) {
  auto plain = hal::json::from_slice<Sample>(sample(""));
  auto extra = hal::json::from_slice<Sample>(sample(",\"x\":[1,{}],\"y\":{\"z\":[null,true,\"s\\u0041\"]}"));
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(hal::json::serialize(*extra), hal::json::serialize(*plain));
}

TEST(Mapping, DuplicateKeyFailsInTextAndTheLaterWinsInAValue) {
  std::string text = "{\"id\":\""s + kId + "\",\"name\":\"a\",\"name\":\"b\",\"port\":1}";
  // The second key spans columns 57 to 62, so the error comes as soon as the repeated key has been
  // read, before its value is looked at.
  EXPECT_EQ(slice_error<Sample>(text), "duplicate field `name` at line 1 column 62");
  // The parser that builds the Value has already merged the repeated key, keeping "b", so the
  // record reader meets a single name.
  auto v = hal::json::from_value<Sample>(hal::json::Value::parse(text));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "b");
}

struct MappingCase {
  std::string input;
  std::string expected;
};

TEST(Mapping, TextReadingMessages) {
  const std::string head = "{\"id\":\""s + kId + "\",";  // 46 bytes
  // Columns count bytes from 1, and the first byte after head is column 46. An error points at the
  // last byte consumed or at the offending one: null for name ends at column 56, while a list
  // there gives 52, the colon, because its bracket was seen but not taken. A missing field is
  // reported at the closing brace. Invalid UTF-8 gives column 55, the closing quote, whereas a
  // control character is reported at its own byte. Numbers written as -0 or 1e2 count as floating
  // point and are refused for an integer field.
  const MappingCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {sample("") + " \n\t\r", "<ok>"},
      {sample("") + " x", "trailing characters at line 1 column " + std::to_string(sample("").size() + 2)},
      {sample("") + sample(""), "trailing characters at line 1 column " + std::to_string(sample("").size() + 1)},
      {"{\"name\":\"a\"}", "missing field `id` at line 1 column 12"},
      {"{\"port\":1,\n\"name\":\"a\"}", "missing field `id` at line 2 column 11"},
      {head + "\"name\":null}", "invalid type: null, expected a string at line 1 column 56"},
      {head + "\"name\":5}", "invalid type: integer `5`, expected a string at line 1 column 53"},
      {head + "\"name\":[1]}", "invalid type: sequence, expected a string at line 1 column 52"},
      {head + "\"name\":\"a\",\"port\":65536}", "invalid value: integer `65536`, expected u16 at line 1 column 68"},
      {head + "\"name\":\"a\",\"port\":-1}", "invalid value: integer `-1`, expected u16 at line 1 column 65"},
      {head + "\"name\":\"a\",\"port\":22.0}", "invalid type: floating point `22.0`, expected u16 at line 1 column 67"},
      {head + "\"name\":\"a\",\"port\":\"22\"}", "invalid type: string \"22\", expected u16 at line 1 column 67"},
      {head + "\"name\":\"a\",\"port\":-0}", "invalid type: floating point `-0.0`, expected u16 at line 1 column 65"},
      {head + "\"name\":\"a\",\"port\":1e2}", "invalid type: floating point `100.0`, expected u16 at line 1 column 66"},
      {head + "\"name\":\"a\",\"port\":01}", "invalid number at line 1 column 65"},
      {head + "\"name\":\"a\",\"port\":1.}", "invalid number at line 1 column 66"},
      {head + "\"name\":\"a\",\"port\":1e}", "invalid number at line 1 column 66"},
      {head + "\"name\":\"a\",\"port\":1e999}", "number out of range at line 1 column 68"},
      {head + "\"name\":\"a\",\"port\":- 1}", "invalid number at line 1 column 65"},
      {head + "\"name\":\"a\",\"port\":1", "EOF while parsing an object at line 1 column 64"},
      {head + "\"name\":\"a\",\"port\":1,}", "trailing comma at line 1 column 66"},
      {head + "\"name\":\"a\" \"port\":1}", "expected `,` or `}` at line 1 column 57"},
      {head + "\"name\" \"a\"}", "expected `:` at line 1 column 53"},
      {head + "name:1}", "key must be a string at line 1 column 46"},
      {head + "\"name\":\"a\\q\"}", "invalid escape at line 1 column 56"},
      {head + "\"name\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 55"},
      {head + "\"name\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 60"},
      {head + "\"name\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 59"},
      {head + "\"name\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 65"},
      {head + "\"name\":\"\\u00zz\"}", "invalid escape at line 1 column 59"},
      {head + "\"name\":\"\\u00", "EOF while parsing a string at line 1 column 57"},
      {head + "\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 55"},
      {head + "\"name\":\"abc", "EOF while parsing a string at line 1 column 56"},
      {head + "\"name\":tru}", "expected ident at line 1 column 56"},
      {head + "\"x\":tru}", "expected ident at line 1 column 53"},
      {head + "\"x\":[1,]}", "expected value at line 1 column 53"},
      {head + "\"x\":{\"a\" 1}}", "expected `:` at line 1 column 55"},
      {head + "\"x\":[1 2]}", "expected `,` or `]` at line 1 column 53"},
      {head + "\"x\":[", "EOF while parsing a list at line 1 column 50"},
      {head + "\"x\":\"\\x\"}", "invalid escape at line 1 column 52"},
      {head + "\"tags\":[\"a\",]}", "trailing comma at line 1 column 58"},
      {head + "\"tags\":[\"a\" \"b\"]}", "expected `,` or `]` at line 1 column 58"},
      {head + "\"tags\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 54"},
      {head + "\"tags\":null}", "invalid type: null, expected a sequence at line 1 column 56"},
      {head + "\"tags\":{}}", "invalid type: map, expected a sequence at line 1 column 52"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"[1,2]", "invalid type: integer `1`, expected a formatted UUID string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error<Sample>(c.input), c.expected) << c.input;
}

TEST(Mapping, ValueReadingMessages) {
  const std::string head = "{\"id\":\""s + kId + "\",";
  // A parsed Value keeps no positions, so these messages end without line and column. Surplus
  // array elements are also worded differently: here the length 8 is reported, where text reading
  // says "trailing characters".
  const MappingCase cases[] = {
      {head + "\"name\":null}", "invalid type: null, expected a string"},
      {head + "\"name\":\"a\",\"port\":65536}", "invalid value: integer `65536`, expected u16"},
      {head + "\"name\":\"a\",\"port\":-1}", "invalid value: integer `-1`, expected u16"},
      {head + "\"name\":\"a\",\"port\":22.5}", "invalid type: floating point `22.5`, expected u16"},
      {head + "\"name\":\"a\",\"port\":true}", "invalid type: boolean `true`, expected u16"},
      {head + "\"port\":1}", "missing field `name`"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
      {"[\""s + kId + "\",null,\"a\",1,2,[],\"red\",9]", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Sample>(c.input), c.expected) << c.input;
}

TEST(Mapping, ArrayForm) {
  const std::string id = "\""s + kId + "\"";
  // Elements are matched to fields by position. The list may stop early if all the remaining
  // fields have defaults: four elements are enough for Sample, since count, tags and color can be
  // filled in. Three are too few because port has no default, and even an empty folder must be
  // held in place by null.
  const MappingCase cases[] = {
      {"[" + id + ",null,\"a\",22]", "<ok>"},
      {"[" + id + ",null,\"a\",22,1,[\"t\"],\"blue\"]", "<ok>"},
      {"[" + id + ",null,\"a\"]", "invalid length 3, expected struct Sample with 7 elements at line 1 column 49"},
      {"[" + id + "]", "invalid length 1, expected struct Sample with 7 elements at line 1 column 40"},
      {"[" + id + ",null,\"a\",22,1,[],\"red\",9]", "trailing characters at line 1 column 64"},
      {"[" + id + ",null,\"a\",22,1,[],\"red\",]", "trailing comma at line 1 column 64"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error<Sample>(c.input), c.expected) << c.input;
  EXPECT_EQ(slice_error<Single>("[]"), "invalid length 0, expected struct Single with 1 element at line 1 column 2");
  EXPECT_EQ(value_error<Single>("[]"), "invalid length 0, expected struct Single with 1 element");
  auto full = hal::json::from_slice<Sample>("[" + id + ",null,\"a\",22,1,[\"t\"],\"blue\"]");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->color, Color::blue);
  EXPECT_EQ(full->tags, std::vector<std::string>{"t"});
}

TEST(Mapping, Uuids) {
  // Four spellings are accepted: 32 plain digits, hyphenated, in braces, and with a urn:uuid:
  // prefix, in either letter case. Offsets in the messages count from 0 in the whole input, so the
  // last digit is at 35 when hyphenated and at 36 behind a brace. The two bytes of a non-ASCII
  // character are shown together as one character.
  const MappingCase cases[] = {
      {"67e5504410b1426f9247bb680e5fe0c8", "<ok>"},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", "<ok>"},
      {"{67E55044-10B1-426F-9247-BB680E5FE0C8}", "<ok>"},
      {"URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "<ok>"},
      {"67e5504410b1426f9247bb680e5fe0c", "UUID parsing failed: invalid length: found 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cz", "UUID parsing failed: invalid character: found `z` at 35"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 13"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", "UUID parsing failed: invalid character: found `g` at 36"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9", "UUID parsing failed: invalid character: found `\xc3\xa9` at 34"},
      {"", "UUID parsing failed: invalid length: found 0"},
  };
  for (const auto& c : cases) {
    auto r = Uuid::parse(c.input);
    // Uuid::parse returns the bare reason; the words "UUID parsing failed: " are added here to
    // match what the record readers report below.
    EXPECT_EQ(r ? "<ok>" : "UUID parsing failed: " + r.error(), c.expected) << c.input;
    if (r) {
      // Whatever the spelling read, the text comes out in lower case with hyphens.
      EXPECT_EQ(r->to_string(), kId);
    }
  }
  EXPECT_EQ(slice_error<Sample>("{\"id\":\"xyz\"}"),
            "UUID parsing failed: invalid character: found `x` at 0 at line 1 column 11");
  EXPECT_EQ(value_error<Sample>("{\"id\":7}"), "invalid type: integer `7`, expected a formatted UUID string");
  auto a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  // A random UUID carries version 4 in the high half of byte 6 and the variant bits 10 at the top
  // of byte 8. The other bits vary, so nothing more can be checked here.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] >> 6, 2);
  // Ordered by their bytes, which is the order of their texts.
  EXPECT_EQ(a < b, a.to_string() < b.to_string());
}

TEST(Mapping, UnitEnumerations) {
  // Enumerations are read as list elements, so the columns include the opening bracket. A value
  // can be a string or an object with that one name as key and null as its content.
  auto read = [](std::string_view text) { return slice_error<std::vector<Color>>(text); };
  EXPECT_EQ(read("[\"red\",{\"blue\":null}]"), "<ok>");
  EXPECT_EQ(read("[\"RED\"]"), "unknown variant `RED`, expected one of `red`, `green`, `blue` at line 1 column 6");
  EXPECT_EQ(slice_error<std::vector<Side>>("[\"up\"]"),
            "unknown variant `up`, expected `left` or `right` at line 1 column 5");
  EXPECT_EQ(slice_error<std::vector<Only>>("[\"two\"]"), "unknown variant `two`, expected `one` at line 1 column 6");
  EXPECT_EQ(read("[{\"red\":1}]"), "invalid type: integer `1`, expected unit at line 1 column 9");
  EXPECT_EQ(read("[{}]"), "expected value at line 1 column 3");
  // The second key is refused at the comma, which is seen but not consumed, so the column is 12,
  // the end of null. Text reading just says "expected value"; the Value form below can look at the
  // whole object and says that a single key is wanted.
  EXPECT_EQ(read("[{\"red\":null,\"blue\":null}]"), "expected value at line 1 column 12");
  EXPECT_EQ(read("[5]"), "expected value at line 1 column 2");
  auto value = [](std::string_view text) { return value_error<std::vector<Color>>(text); };
  EXPECT_EQ(value("[{\"blue\":null}]"), "<ok>");
  EXPECT_EQ(value("[{\"red\":null,\"blue\":null}]"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value("[{}]"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value("[{\"red\":1}]"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value("[5]"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(value("[\"Red\"]"), "unknown variant `Red`, expected one of `red`, `green`, `blue`");
}

TEST(Mapping, TaggedEnumerations) {
  // The tag comes after path here. The reader must therefore hold on to the fields it meets until
  // it knows which alternative they belong to.
  auto h = hal::json::from_slice<Holder>("{\"auth\":{\"path\":\"/k\",\"kind\":\"key\"}}");
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_TRUE(std::holds_alternative<AuthKey>(h->auth));
  EXPECT_EQ(std::get<AuthKey>(h->auth).path, "/k");
  // Writing puts the tag first, wherever it stood in the input.
  EXPECT_EQ(hal::json::serialize(*h), "{\"auth\":{\"kind\":\"key\",\"path\":\"/k\"},\"more\":[]}");
  h->auth = AuthPassword{};
  EXPECT_EQ(hal::json::serialize(*h), "{\"auth\":{\"kind\":\"password\"},\"more\":[]}");

  // Faults in the tag are reported where they occur: the unknown "Key" at column 21, its closing
  // quote. Faults in the alternative's own fields get the position of the enclosing container's
  // end instead: the missing path gives column 23, the outer brace, and the bad keyId inside the
  // list gives 68, the list's closing bracket. In the array form the tag is the first element and
  // the fields follow it.
  const MappingCase text_cases[] = {
      {"{\"auth\":{\"kind\":\"password\",\"x\":1}}", "<ok>"},
      {"{\"auth\":[\"key\",\"/k\"]}", "<ok>"},
      {"{\"auth\":{\"path\":\"/k\"}}", "missing field `kind` at line 1 column 21"},
      {"{\"auth\":{\"kind\":\"Key\"}}",
       "unknown variant `Key`, expected one of `password`, `key`, `vaultKey` at line 1 column 21"},
      {"{\"auth\":{\"kind\":\"key\"}}", "missing field `path` at line 1 column 23"},
      {"{\"auth\":{\"kind\":\"key\",\"path\":5} }", "invalid type: integer `5`, expected a string at line 1 column 33"},
      {"{\"auth\":{\"kind\":\"key\",\"kind\":\"key\"}}", "duplicate field `kind` at line 1 column 28"},
      {"{\"auth\":{\"kind\":\"key\",\"path\":\"a\",\"path\":\"b\"}}", "duplicate field `path` at line 1 column 45"},
      {"{\"auth\":null}", "invalid type: null, expected internally tagged enum Auth at line 1 column 12"},
      {"{\"auth\":[]}", "missing field `kind` at line 1 column 10"},
      {"{\"auth\":{\"kind\":\"password\"},\"more\":[{\"kind\":\"vaultKey\",\"keyId\":\"x\"}]}",
       "UUID parsing failed: invalid character: found `x` at 0 at line 1 column 68"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(slice_error<Holder>(c.input), c.expected) << c.input;
  // The same wording as for text, without positions. A tag that is not a string has a message of
  // its own, and the array form is accepted here as well.
  const MappingCase value_cases[] = {
      {"{\"auth\":{\"path\":\"/k\"}}", "missing field `kind`"},
      {"{\"auth\":{\"kind\":7}}", "invalid type: integer `7`, expected variant identifier"},
      {"{\"auth\":null}", "invalid type: null, expected internally tagged enum Auth"},
      {"{\"auth\":[\"vaultKey\",\""s + kId + "\"]}", "<ok>"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(value_error<Holder>(c.input), c.expected) << c.input;
}

TEST(Mapping, UntaggedEnumerations) {
  auto r = hal::json::from_slice<std::vector<Either>>("[{\"code\":\"a\"},{\"text\":\"b\"}]");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Coded>((*r)[0]));
  EXPECT_TRUE(std::holds_alternative<Plain>((*r)[1]));
  EXPECT_EQ(hal::json::serialize(*r), "[{\"code\":\"a\"},{\"text\":\"b\"}]");
  // The reasons why the single alternatives failed are not passed on; one message names the
  // enumeration. Its column 13 is the bracket that closes the list, not a place inside the object.
  EXPECT_EQ(slice_error<std::vector<Either>>("[{\"other\":1}]"),
            "data did not match any variant of untagged enum Either at line 1 column 13");
}

TEST(Mapping, RecordDefaultTakesEveryAbsentField) {
  // The reset makes the count below cover just the following read, whatever ran earlier.
  prefs_made = 0;
  auto p = hal::json::from_slice<Prefs>("{\"size\":5}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->theme, "dark");
  EXPECT_EQ(p->size, 5);
  EXPECT_TRUE(p->on);
  // Two fields were absent, theme and on, yet the default record is made once and serves both.
  EXPECT_EQ(prefs_made, 1);
  // An empty list is valid for Prefs because all its fields have a fallback; for Single, whose
  // field has none, the same input fails.
  auto e = hal::json::from_slice<Prefs>("[]");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->theme, "dark");
  auto a = hal::json::from_slice<Prefs>("[\"light\"]");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->theme, "light");
  EXPECT_EQ(a->size, 12);
  EXPECT_EQ(slice_error<Prefs>("[\"a\",1,true,4]"), "trailing characters at line 1 column 13");
  // A key that is present with null is not an absent field, so the default does not step in.
  EXPECT_EQ(slice_error<Prefs>("{\"on\":null}"), "invalid type: null, expected a boolean at line 1 column 10");
}

TEST(Mapping, NumberForms) {
  struct Out {
    double d;
    std::string text;
  };
  // A whole number keeps ".0", so it stays recognisable as floating point. Digits are the shortest
  // that read back to the same double. Exponents begin at 1e16 and, for small numbers, at 1e-6,
  // while 1e15 and 1e-5 are written out. NaN and infinity have no JSON form and become null.
  const Out doubles[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {NAN, "null"},
      {INFINITY, "null"},
  };
  for (const auto& o : doubles) {
    std::string s;
    hal::json::append_f64(s, o.d);
    EXPECT_EQ(s, o.text);
  }
  // Floats need a function of their own: 0.1f widened to double would print as 0.10000000149011612
  // instead of 0.1. The exponent form also begins earlier, at 1e13 instead of 1e16.
  const std::pair<float, std::string> floats[] = {
      {0.1f, "0.1"}, {1.0f, "1.0"}, {3.4028235e38f, "3.4028235e38"}, {1e13f, "1e13"}, {1e12f, "1000000000000.0"},
      {NAN, "null"},
  };
  for (const auto& [f, text] : floats) {
    std::string s;
    hal::json::append_f32(s, f);
    EXPECT_EQ(s, text);
  }
  // The values sit at the edges of their types. The one for d is one more than the largest u64, so
  // it is read as floating point, which d accepts; the same digits given to u fail below.
  auto n = hal::json::from_slice<Numbers>(
      "{\"i\":-2147483648,\"d\":18446744073709551616,\"f\":0.1,\"u\":18446744073709551615,\"b\":255}");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(hal::json::serialize(*n),
            "{\"i\":-2147483648,\"d\":1.8446744073709552e19,\"f\":0.1,\"u\":18446744073709551615,\"b\":255}");
  // The range error ends the reading at once, so the other, absent fields are not reported.
  EXPECT_EQ(slice_error<Numbers>("{\"i\":2147483648}"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 15");
  EXPECT_EQ(slice_error<Numbers>("{\"b\":256}"), "invalid value: integer `256`, expected u8 at line 1 column 8");
  EXPECT_EQ(slice_error<Numbers>("{\"u\":18446744073709551616}"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25");
  EXPECT_EQ(slice_error<Numbers>("{\"d\":\"1\"}"), "invalid type: string \"1\", expected f64 at line 1 column 8");
}

TEST(Mapping, StringsEscapeAndSurviveBadUtf8) {
  Single s{"q\"b\\s/\b\f\n\r\t\x01\x1f\xc3\xa9\xf0\x9f\x98\x80"};
  std::string text = hal::json::serialize(s);
  EXPECT_EQ(text, "{\"text\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9\xf0\x9f\x98\x80\"}");
  auto back = hal::json::from_slice<Single>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, s.text);
  // The lone FF and the cut-off C3 at the end each turn into one U+FFFD, so the writer yields
  // valid UTF-8 from any of these bytes. The literals are split because b would otherwise count as
  // a hex digit.
  EXPECT_EQ(hal::json::serialize(Single{"a\xff"
                                        "b\xc3"}),
            "{\"text\":\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\"}");
  // The two escapes form one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, written as four
  // bytes.
  auto pair = hal::json::from_slice<Single>("{\"text\":\"\\ud83d\\ude00\\u00e9\"}");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->text, "\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(Mapping, NestingLimit) {
  auto nested = [](int depth) {
    return "{\"any\":" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  EXPECT_EQ(slice_error<Raw>(nested(126)), "<ok>");  // the record itself is the first level
  // The record and 126 lists make 127 levels, which pass; the next list is refused. Its bracket is
  // at column 134, after the 7 bytes that open the record and 126 brackets.
  EXPECT_EQ(slice_error<Raw>(nested(127)), "recursion limit exceeded at line 1 column 134");
  // Skipped values count too.
  std::string skipped = "{\"text\":\"a\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  // The prefix takes 16 bytes, so the 127th bracket is at column 143. The limit therefore strikes
  // at the same depth as for values that are kept.
  EXPECT_EQ(slice_error<Single>(skipped), "recursion limit exceeded at line 1 column 143");
  EXPECT_EQ(slice_error<Single>("{\"text\":\"a\",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}"),
            "<ok>");
}

TEST(Mapping, RawValuesKeepOrderAndNumbers) {
  auto r = hal::json::from_slice<Raw>("{\"any\":{\"b\":1,\"a\":[1.5,-3,18446744073709551615,\"x\"],\"b\":2}}");
  ASSERT_TRUE(r);
  // The repeated b keeps its first place and takes the last value. The largest u64 survives
  // exactly, which it would not as a double.
  EXPECT_EQ(hal::json::serialize(*r), "{\"any\":{\"b\":2,\"a\":[1.5,-3,18446744073709551615,\"x\"]}}");
  EXPECT_EQ(
      hal::json::serialize_pretty(Raw{hal::json::Value::parse("{\"a\":[],\"b\":{},\"c\":[1,{\"d\":null}]}")}),
      "{\n  \"any\": {\n    \"a\": [],\n    \"b\": {},\n    \"c\": [\n      1,\n      {\n        \"d\": null\n      }\n    ]\n  }\n}");
}

TEST(Mapping, LargeObjectsKeepTheirOrderAndMergeRepeatsLikeSmallOnes) {
  // Past the few members compared one by one: every key in its first place with its last value.
  for (int count : {3, 16, 17, 40, 5000}) {
    SCOPED_TRACE(count);
    std::string text = "{";
    hal::json::Value expected = hal::json::Value::object();
    for (int i = 0; i < count; ++i) {
      // 7919 is prime and divides none of the counts, so the remainders visit each number below
      // count once and no key repeats by accident. For count 3 the order is k0, k2, k1. The
      // largest product, 4999 * 7919, fits an int.
      const std::string key = "k" + std::to_string((i * 7919) % count);  // not in sorted order
      text += "\"" + key + "\":" + std::to_string(i) + ",";
      expected[key] = i;
    }
    // Repeats of the first, a middle and the last key, the middle one twice.
    const std::string first = "k0", middle = "k" + std::to_string((count / 2 * 7919) % count),
                      last = "k" + std::to_string(((count - 1) * 7919) % count);
    // The loop leaves a comma after each member, so the repeats can follow directly. The middle
    // key appears twice more, and the later "m2" must replace "m1".
    text += "\"" + middle + "\":\"m1\",\"" + first + "\":\"f\",\"" + middle + "\":\"m2\",\"" + last + "\":[]}";
    // Assigning to a key that exists keeps its place, which gives the order expected of the
    // parser.
    expected[middle] = "m2";
    expected[first] = "f";
    expected[last] = hal::json::Value::array();
    // The reader is used directly here, so the check that nothing follows the value has to be made
    // separately with end().
    hal::json::TextReader r(text);
    auto v = r.parse_value();
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE(r.end());
    EXPECT_EQ(v->size(), static_cast<std::size_t>(count));
    EXPECT_EQ(hal::json::serialize(*v), hal::json::serialize(expected));
  }
}

TEST(Mapping, AStringThatIsNoUnicodeTextIsFoundUnderItsTopLevelKey) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> key;  // none: no such fault
    std::string error;
  };
  // The key reported is the one at the top level, however deep the fault lies, and a faulty key is
  // given in repaired form. Nothing is found if a syntax error comes first or if the text is not
  // an object.
  const Case cases[] = {
      {"invalid UTF-8", "{\"a\":1,\"name\":\"x\xffy\"}", "name", "invalid unicode code point at line 1 column 19"},
      {"deep inside", "{\"conn\":{\"tags\":[\"ok\",\"\xc3\"]}}", "conn",
       "invalid unicode code point at line 1 column 25"},
      {"a lone leading surrogate", R"({"text":"ab\ud800"})", "text",
       "unexpected end of hex escape at line 1 column 18"},
      {"a lone trailing surrogate", R"({"text":"\udc00"})", "text",
       "lone leading surrogate in hex escape at line 1 column 15"},
      {"a leading surrogate before another escape", R"({"text":"\ud800\u0041"})", "text",
       "lone leading surrogate in hex escape at line 1 column 21"},
      {"in a key below", "{\"m\":{\"\xfe\":1}}", "m", "invalid unicode code point at line 1 column 9"},
      {"in a top-level key", "{\"ok\":1,\"k\xffz\":2}", "k\xef\xbf\xbdz",
       "invalid unicode code point at line 1 column 13"},
      {"a syntax error first", "{\"a\":[1,],\"b\":\"\xff\"}", std::nullopt, ""},
      {"no object", "[\"\xff\"]", std::nullopt, ""},
      {"a valid text", R"({"a":"\ud83d\ude00"})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = hal::json::find_text_fault(c.text);
    ASSERT_EQ(fault.has_value(), c.key.has_value());
    // Without a fault there is neither key nor error to compare, so the empty error texts in the
    // cases above are not looked at.
    if (!fault) continue;
    EXPECT_EQ(fault->key, *c.key);
    EXPECT_EQ(fault->error.text(), c.error);
  }
}

TEST(Mapping, MapsKeyedByIdsWriteInByteOrder) {
  using M = std::map<Uuid, std::string>;
  // The ids arrive in descending order with one repeated. A map takes the later value, "b", where
  // a record read from text would report a duplicate field.
  auto m = hal::json::from_slice<M>(
      "{\"ffffffff-0000-4000-8000-000000000000\":\"z\",\"00000000-0000-4000-8000-000000000001\":\"a\","
      "\"00000000-0000-4000-8000-000000000001\":\"b\"}");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(hal::json::serialize(*m),
            "{\"00000000-0000-4000-8000-000000000001\":\"b\",\"ffffffff-0000-4000-8000-000000000000\":\"z\"}");
  EXPECT_EQ(slice_error<M>("{\"nope\":\"a\"}"),
            "UUID parsing failed: invalid character: found `n` at 0 at line 1 column 7");
  // The bracket is seen but not consumed, hence column 0.
  EXPECT_EQ(slice_error<M>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(Mapping, TaggedAlternativeArrayTooShortNamesTheStructVariant) {
  // The length counts the elements after the tag, so ["key"] has length 0, not 1.
  EXPECT_EQ(value_error<Holder>("{\"auth\":[\"key\"]}"),
            "invalid length 0, expected struct variant AuthKey with 1 element");
  EXPECT_EQ(slice_error<Holder>("{\"auth\":[\"vaultKey\"]}"),
            "invalid length 0, expected struct variant AuthVault with 1 element at line 1 column 21");
  // A record read on its own keeps the plain wording.
  EXPECT_EQ(value_error<AuthKey>("[]"), "invalid length 0, expected struct AuthKey with 1 element");
}

TEST(Mapping, ClassDerivedFromAVariantTakesItsForm) {
  auto h = hal::json::from_slice<NamedHolder>(
      "{\"auth\":{\"path\":\"/k\",\"kind\":\"key\"},\"parts\":[{\"text\":\"t\"}]}");
  ASSERT_TRUE(h) << h.error().text();
  // std::get accepts the derived class because it converts to its variant base, and Key is an
  // alias of AuthKey, so it selects that alternative.
  EXPECT_EQ(std::get<NamedAuth::Key>(h->auth).path, "/k");
  EXPECT_TRUE(std::holds_alternative<Plain>(h->parts[0]));
  EXPECT_EQ(hal::json::serialize(*h), "{\"auth\":{\"kind\":\"key\",\"path\":\"/k\"},\"parts\":[{\"text\":\"t\"}]}");
  EXPECT_EQ(value_error<NamedHolder>("{\"auth\":null,\"parts\":[]}"),
            "invalid type: null, expected internally tagged enum Auth");
  EXPECT_EQ(hal::json::serialize(NamedAuth{AuthPassword{}}), "{\"kind\":\"password\"}");
}

TEST(Mapping, FieldWithItsOwnCodec) {
  // The elements have different types, which LengthCodec accepts because it reads them as plain
  // values.
  auto c = hal::json::from_slice<Counted>("{\"name\":\"a\",\"tags\":[1,{\"x\":[]},\"s\"]}");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->tags, 3u);
  EXPECT_EQ(hal::json::serialize(*c), "{\"name\":\"a\",\"tags\":3}");
  // A field with its own codec follows the usual rules: without a default it is required, here and
  // as an element of the array form.
  EXPECT_EQ(slice_error<Counted>("{\"name\":\"a\"}"), "missing field `tags` at line 1 column 12");
  EXPECT_EQ(slice_error<Counted>("{\"name\":\"a\",\"tags\":{}}"),
            "invalid type: map, expected a sequence at line 1 column 19");
  EXPECT_EQ(value_error<Counted>("[\"a\"]"), "invalid length 1, expected struct Counted with 2 elements");
  // This takes the codec's Value overload, whereas reading from text above takes the one with the
  // TextReader.
  auto v = hal::json::from_value<Counted>(hal::json::Value::parse("[\"a\",[1,2]]"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tags, 2u);
}

// Collects the pieces that parse_str_into hands over.
class Collect final : public hal::json::StrSink {
 public:
  // The bytes are copied, so the collected text does not depend on how long the view stays valid.
  void append(std::string_view bytes) override {
    text.append(bytes);
    ++pieces;
  }
  std::string text;
  // Counts the calls of append, which shows how the text was divided.
  int pieces = 0;
};

TEST(Mapping, StringIntoASinkReadsLikeParseStr) {
  // The inputs mix valid strings with a control character, a bad escape, invalid or cut-off UTF-8,
  // lone surrogates and unfinished text, so both ways of reading are compared in failure as well
  // as in success.
  const char* inputs[] = {
      R"("plain")",          R"("")",           R"("a\nb\u00e9\ud83d\ude00c")",
      R"("\"\\\/\b\f\r\t")", "\"a\x01\"",       R"("a\q")",
      "\"\xff\\n\"",         "\"\xe2\x82\\n\"", R"("\ud800x")",
      R"("\udc00")",         R"("abc)",         R"("\u12)",
  };
  for (const char* text : inputs) {
    hal::json::TextReader plain(text), into(text);
    // Both parsing calls start behind the opening quote, so it has to be consumed first.
    plain.eat();
    into.eat();
    auto want = plain.parse_str();
    Collect sink;
    auto got = into.parse_str_into(sink);
    ASSERT_EQ(bool(want), bool(got)) << text;
    if (want) {
      EXPECT_EQ(sink.text, *want) << text;
    } else {
      EXPECT_EQ(got.error().text(), want.error().text()) << text;
    }
    // The position must agree after a failure too, since messages take their line and column from
    // where the reader stands.
    EXPECT_EQ(into.offset(), plain.offset()) << text;
  }
  // The text reaches the sink in pieces: the runs between escapes and each escape on its own.
  hal::json::TextReader r(R"("ab\ncd")");
  r.eat();
  Collect sink;
  ASSERT_TRUE(r.parse_str_into(sink));
  // The pieces are "ab", the newline from the escape, and "cd".
  EXPECT_EQ(sink.pieces, 3);
}

TEST(Mapping, WipingWriterWritesTheSameText) {
  Sample s;
  s.id = Uuid::random();
  // The long name, its two characters that need escaping, and fifty tags of 0 to 49 bytes make the
  // buffer grow repeatedly while text is already in it. A mistake in moving the old content would
  // show up as a difference.
  s.name = std::string(300, 'n') + "\x01\"";
  for (int i = 0; i < 50; ++i) s.tags.push_back(std::string(static_cast<std::size_t>(i), 't'));
  std::string compact, pretty;
  {
    // The block ends the writer's life before the string is compared.
    hal::json::Writer w(compact, false, hal::json::Writer::Growth::Wiping);
    hal::json::Codec<Sample>::write(w, s);
  }
  {
    hal::json::Writer w(pretty, true, hal::json::Writer::Growth::Wiping);
    hal::json::Codec<Sample>::write(w, s);
  }
  // Ordinary serialisation serves as the reference, so the way the buffer grows must not change a
  // single byte.
  EXPECT_EQ(compact, hal::json::serialize(s));
  EXPECT_EQ(pretty, hal::json::serialize_pretty(s));
  EXPECT_EQ(hal::json::serialize_wiping(s), compact);
}

}  // namespace
