// Snippets and the records of importing saved sessions.
#include "core/model/import_records.hpp"

#include <gtest/gtest.h>

#include "tests/model/json_cases.hpp"

namespace {

using hal::test::JsonCase;
using hal::test::read_ok;
using hal::test::slice_error;
using hal::test::value_error;
using namespace hal::model;

// Left without its closing brace so that a test can append another field and close the object
// itself. The optional keyPath is missing on purpose.
const std::string kItem =
    R"({"folder":["Lab","Web"],"name":"web","protocol":"ssh","host":"h","port":22,"username":"","notes":["ppkKey"],)"
    R"("duplicate":true)";

TEST(Snippets, File) {
  // A record may also be given as an array of its fields in order, which then needs all four. The
  // reported columns are those of the closing bracket, where the reader learns that something is
  // missing: 72 for the object, 50 for the array.
  const JsonCase cases[] = {
      {R"([{"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","name":"n","command":"ls","enter":true}])", "<ok>"},
      {"[]", "<ok>"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n","command":"ls"}])",
       "missing field `enter` at line 1 column 72"},
      {R"([["67e55044-10b1-426f-9247-bb680e5fe0c8","n","ls"]])",
       "invalid length 3, expected struct Snippet with 4 elements at line 1 column 50"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error<std::vector<Snippet>>(c.input), c.expected) << c.input;
  auto list = read_ok<std::vector<Snippet>>(cases[0].input);
  // The id was read in braces and upper case but is written bare and in lower case, so saving a
  // file normalizes it.
  EXPECT_EQ(hal::json::serialize_pretty(list),
            "[\n  {\n    \"id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n    \"name\": \"n\",\n"
            "    \"command\": \"ls\",\n    \"enter\": true\n  }\n]");
  EXPECT_EQ(read_ok<std::vector<Snippet>>(hal::json::serialize_pretty(list)), list);
  // Read from an already parsed value, the same kind of error has no line and column.
  EXPECT_EQ(value_error<Snippet>(R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n","enter":false})"),
            "missing field `command`");
}

TEST(Import, Items) {
  // The unknown field id is ignored, and the absent keyPath reads as empty. Writing brings it back
  // as an explicit null in its fixed place before notes, and that form reads back to an equal
  // item.
  ImportItem item = read_ok<ImportItem>(kItem + R"(,"id":"stray"})");
  EXPECT_FALSE(item.keyPath);
  EXPECT_EQ(hal::json::serialize(item),
            kItem.substr(0, kItem.find(",\"notes\"")) + R"(,"keyPath":null,"notes":["ppkKey"],"duplicate":true})");
  EXPECT_EQ(read_ok<ImportItem>(hal::json::serialize(item)), item);
  // In array form keyPath cannot be left out as it can in an object. With eight elements the empty
  // notes list lands in the seventh place, where keyPath is read, hence "expected a string"; with
  // null there the row is accepted. The port 70000 exceeds the 16-bit limit of 65535 and is
  // refused, not truncated.
  const JsonCase cases[] = {
      {R"([{"folder":[],"name":"n","protocol":"rdp","host":"h","port":70000,"username":"u","notes":[],"duplicate":false}])",
       "invalid value: integer `70000`, expected u16"},
      {R"([{"folder":[],"name":"n","protocol":"rdp","host":"h","port":1,"username":"u","notes":[]}])",
       "missing field `duplicate`"},
      {R"([{"folder":[],"name":"n","protocol":"rdp","host":"h","port":1,"username":"u","duplicate":true}])",
       "missing field `notes`"},
      {R"([{"folder":[],"name":"n","protocol":"rdp","host":"h","port":1,"username":"u","notes":["pass"],"duplicate":true}])",
       "unknown variant `pass`, expected `passwordNotImported` or `ppkKey`"},
      {R"([[[],"n","serial","COM1",0,"u",null,[],false]])", "<ok>"},
      {R"([[[],"n","serial","COM1",0,"u",[],false]])", "invalid type: sequence, expected a string"},
      {R"([[[],"n","serial","COM1",0,"u"]])", "invalid length 6, expected struct ImportItem with 9 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<std::vector<ImportItem>>(c.input), c.expected) << c.input;
}

TEST(Import, SourcesAndPreview) {
  // Names match by exact case, so only the lower-case spelling is accepted.
  EXPECT_EQ(value_error<ImportSource>(R"("PuTTY")"), "unknown variant `PuTTY`, expected `mobaxterm` or `putty`");
  EXPECT_EQ(hal::json::from_value<ImportSource>(hal::json::Value("putty")), ImportSource::Putty);
  EXPECT_EQ(hal::json::serialize(std::vector<ImportSource>{ImportSource::Mobaxterm, ImportSource::Putty}),
            R"(["mobaxterm","putty"])");
  // Empty lists are written out, so both fields are present even when nothing was found.
  EXPECT_EQ(hal::json::serialize(ImportPreview{}), R"({"items":[],"skipped":[]})");
  ImportPreview preview;
  // The fields are filled by position: folder, name, kind, reason. The kind is free text that is
  // written as given, while the reason is an enum with a fixed spelling in the JSON.
  preview.skipped.push_back(SkippedItem{{"A"}, "tel", "Telnet", SkipReason::UnsupportedType});
  preview.skipped.push_back(SkippedItem{{}, "x", "SSH", SkipReason::NoHost});
  EXPECT_EQ(hal::json::serialize(preview),
            R"({"items":[],"skipped":[{"folder":["A"],"name":"tel","kind":"Telnet","reason":"unsupportedType"},)"
            R"({"folder":[],"name":"x","kind":"SSH","reason":"noHost"}]})");
}

}  // namespace
