// Remote-desktop input as the rdp_input command's `inputs` argument.
#include "core/model/rdp_input.hpp"

#include <gtest/gtest.h>

#include "tests/model/json_cases.hpp"

namespace {

using hal::test::JsonCase;
using namespace hal::model;

// Returns the marker "<ok>" on success, so an input that is wrongly accepted shows up as a text
// mismatch and no error is read from a successful result. The text becomes a Value before it is
// read, which is why the expected messages carry no line or column.
std::string inputs_error(std::string_view text) {
  auto r = read_rdp_inputs(hal::json::Value::parse(text));
  return r ? "<ok>" : r.error().text();
}

// Both accepted shapes are read from one list: a map with "type" at any place among its keys, and
// a sequence whose first element is the tag. Unknown keys are ignored, as the second releaseAll
// shows with its stray x and y.
TEST(RdpInput, Reading) {
  auto list = read_rdp_inputs(hal::json::Value::parse(
      R"([{"type":"releaseAll"},{"type":"releaseAll","x":1,"y":[2]},{"y":0,"type":"mouseMove","x":65535},)"
      R"({"type":"mouseButton","button":255,"pressed":false},{"type":"wheel","vertical":true,"units":-32768},)"
      R"({"type":"key","scancode":57421,"pressed":true},["key",28,true],{"type":"text","text":"ls\n"},["releaseAll"]])"));
  ASSERT_TRUE(list) << list.error().text();
  // The numbers sit on the limits of their types: 65535 for u16, 255 for u8 and -32768 for i16.
  // Scancode 57421 is 0xE04D (57344 + 77), so the value must come through whole and not be cut to
  // its low byte.
  const std::vector<RdpInput> want{
      RdpInput::ReleaseAll{},        RdpInput::ReleaseAll{},
      RdpInput::MouseMove{65535, 0}, RdpInput::MouseButton{255, false},
      RdpInput::Wheel{true, -32768}, RdpInput::Key{0xE04D, true},
      RdpInput::Key{28, true},       RdpInput::Text{"ls\n"},
      RdpInput::ReleaseAll{},
  };
  EXPECT_EQ(*list, want);
  EXPECT_TRUE(read_rdp_inputs(hal::json::Value::array())->empty());
}

TEST(RdpInput, Refusals) {
  // The range cases lie one step outside a limit, such as 65536 or 32768. In the sequence form the
  // reported length leaves out the tag, so ["mouseMove",1] has length 1 of 2. The last case shows
  // that one bad element refuses the whole list, even after a good one.
  const JsonCase cases[] = {
      {R"({})", "invalid type: map, expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"([{"type":"mouseMove","x":65536,"y":0}])", "invalid value: integer `65536`, expected u16"},
      {R"([{"type":"mouseMove","x":-1,"y":0}])", "invalid value: integer `-1`, expected u16"},
      {R"([{"type":"mouseMove","x":1.5,"y":0}])", "invalid type: floating point `1.5`, expected u16"},
      {R"([{"type":"mouseMove","x":1}])", "missing field `y`"},
      {R"([{"type":"wheel","vertical":true,"units":32768}])", "invalid value: integer `32768`, expected i16"},
      {R"([{"type":"wheel","vertical":1,"units":1}])", "invalid type: integer `1`, expected a boolean"},
      {R"([{"type":"mouseButton","button":256,"pressed":true}])", "invalid value: integer `256`, expected u8"},
      {R"([{"type":"MouseMove","x":1,"y":1}])",
       "unknown variant `MouseMove`, expected one of `mouseMove`, `mouseButton`, `wheel`, `key`, `releaseAll`, `text`"},
      {R"([{"x":1,"y":1}])", "missing field `type`"},
      {R"([[]])", "missing field `type`"},
      {R"([{"type":5}])", "invalid type: integer `5`, expected variant identifier"},
      {R"(["key"])", "invalid type: string \"key\", expected internally tagged enum RdpInput"},
      {R"([["mouseMove",1]])", "invalid length 1, expected struct variant RdpInput::MouseMove with 2 elements"},
      {R"([["mouseButton"]])", "invalid length 0, expected struct variant RdpInput::MouseButton with 2 elements"},
      {R"([["wheel",true]])", "invalid length 1, expected struct variant RdpInput::Wheel with 2 elements"},
      {R"([["key"]])", "invalid length 0, expected struct variant RdpInput::Key with 2 elements"},
      {R"([["text"]])", "invalid length 0, expected struct variant RdpInput::Text with 1 element"},
      {R"([{"type":"releaseAll"},{"type":"key","scancode":1}])", "missing field `pressed`"},
  };
  for (const auto& c : cases) EXPECT_EQ(inputs_error(c.input), c.expected) << c.input;
}

}  // namespace
