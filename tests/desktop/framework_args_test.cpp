// The argument readers of the framework commands.

#include "platform/desktop/app.hpp"
#include "platform/desktop/framework.hpp"

#include <gtest/gtest.h>

namespace {

using namespace hal::desktop::detail;
using nlohmann::ordered_json;

TEST(FrameworkArgs, FileDialogOptionsAreReadWithTheirDefaults) {
  // No "options" key at all: reading succeeds, the title and path stay empty and both flags are
  // false.
  auto none = read_file_dialog("plugin:dialog|open", ordered_json::object());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->title || none->default_path || none->multiple || none->directory);
  auto full = read_file_dialog("plugin:dialog|open", ordered_json::parse(R"({"options": {
      "title": "Pick", "defaultPath": "/tmp", "multiple": true, "directory": false,
      "filters": [{"name": "Sessions", "extensions": ["mxtsessions", "ini"]}, {"name": "All", "extensions": ["*"]}]}})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->title, "Pick");
  EXPECT_EQ(full->default_path, "/tmp");
  EXPECT_TRUE(full->multiple);
  ASSERT_EQ(full->filters.size(), 2u);
  EXPECT_EQ(full->filters[0].name, "Sessions");
  EXPECT_EQ(full->filters[0].extensions, (std::vector<std::string>{"mxtsessions", "ini"}));
  // A null "options" is accepted just like an absent one. The command's name matters only for
  // error texts, so any string will do here.
  EXPECT_TRUE(read_file_dialog("c", ordered_json::parse(R"({"options": null})")).has_value());
}

TEST(FrameworkArgs, MalformedFileDialogOptionsAreRefusedNamingTheKey) {
  // Each case breaks one thing. Whatever is wrong inside a filter, be it a missing name, no
  // extensions, a number or an empty string among them, the error names "filters" and not the
  // inner key.
  const std::vector<std::pair<const char*, const char*>> cases{
      {R"({"options": 3})", "options"},
      {R"({"options": {"title": 3}})", "title"},
      {R"({"options": {"defaultPath": []}})", "defaultPath"},
      {R"({"options": {"multiple": "yes"}})", "multiple"},
      {R"({"options": {"filters": {"name": "x"}}})", "filters"},
      {R"({"options": {"filters": [{"name": "x"}]}})", "filters"},
      {R"({"options": {"filters": [{"name": "x", "extensions": [1]}]}})", "filters"},
      {R"({"options": {"filters": [{"name": "x", "extensions": [""]}]}})", "filters"},
      {R"({"options": {"filters": [{"extensions": ["log"]}]}})", "filters"},
  };
  for (const auto& [args, key] : cases) {
    auto read = read_file_dialog("plugin:dialog|save", ordered_json::parse(args));
    ASSERT_FALSE(read.has_value()) << args;
    // Only the beginning is fixed, up to the colon and space; the reason after it may change
    // without breaking this test.
    EXPECT_TRUE(read.error().starts_with(std::string("invalid args `") + key + "` for command `plugin:dialog|save`: "))
        << read.error();
  }
}

TEST(FrameworkArgs, MessageDialogsNeedATextAndKnowTheirKindsAndButtons) {
  // Only the text is required: without kind and buttons the dialog is an info message with a
  // single OK button.
  auto plain = read_message_dialog("plugin:dialog|message", ordered_json{{"message", "Saved"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->message, "Saved");
  EXPECT_EQ(plain->kind, MessageKind::info);
  EXPECT_EQ(plain->buttons, MessageButtons::ok);
  auto ask = read_message_dialog(
      "plugin:dialog|message",
      ordered_json{{"message", "Delete?"}, {"title", "t"}, {"kind", "warning"}, {"buttons", "yesNo"}});
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ(ask->kind, MessageKind::warning);
  EXPECT_EQ(ask->buttons, MessageButtons::yes_no);
  EXPECT_EQ(read_message_dialog("m", ordered_json{{"message", 1}}).error(),
            "invalid args `message` for command `m`: invalid type: integer, expected a string");
  // A string of the right type but with an unknown value gets a different text, which lists the
  // accepted spellings. They are camel case, so "yesNo" is read as yes_no.
  EXPECT_EQ(
      read_message_dialog("m", ordered_json{{"message", "x"}, {"buttons", "maybe"}}).error(),
      "invalid args `buttons` for command `m`: unknown variant `maybe`, expected one of `ok`, `okCancel`, `yesNo`");
}

TEST(FrameworkArgs, NumbersMustFitTheirWidth) {
  // 4294967295 is 2^32 - 1, the largest value that fits; one more is refused. -1 must not wrap
  // round to that same number, nor 1.5 be cut to 1.
  const ordered_json args = ordered_json::parse(R"({"ok": 4294967295, "big": 4294967296, "neg": -1, "frac": 1.5})");
  const ArgReader in("plugin:event|unlisten", args);
  EXPECT_EQ(in.u32("ok").value(), 4294967295u);
  for (const char* key : {"big", "neg", "frac"}) EXPECT_FALSE(in.u32(key).has_value()) << key;
  EXPECT_EQ(in.u32("frac").error(),
            "invalid args `frac` for command `plugin:event|unlisten`: invalid type: floating point, expected u32");
  // A missing key is reported through the same "invalid args" frame as a wrong value, with the
  // missing-key text as its reason.
  EXPECT_EQ(in.u32("absent").error(),
            "invalid args `absent` for command `plugin:event|unlisten`: command "
            "plugin:event|unlisten missing required key absent");
}

TEST(FrameworkArgs, ExtensionPatternsIgnoreLetterCase) {
  // Each letter becomes a set of its two cases, so that a pattern matched by exact case still
  // finds FILE.INI.
  EXPECT_EQ(extension_pattern("ini"), "*.[iI][nN][iI]");
  EXPECT_EQ(extension_pattern("zoltvault"), "*.[zZ][oO][lL][tT][vV][aA][uU][lL][tT]");
  // The inner dot is kept as it is, so a double extension has to match as a whole.
  EXPECT_EQ(extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  // A digit has no case and stands without brackets.
  EXPECT_EQ(extension_pattern("p7"), "*.[pP]7");
  // Stays a bare star: "*.*" would leave out files without a dot in their name.
  EXPECT_EQ(extension_pattern("*"), "*");
  // A bracket in the extension is put in a set of its own, "[[]", which matches that one
  // character; left bare it would open a set and swallow what follows.
  EXPECT_EQ(extension_pattern("a[b"), "*.[aA][[][bB]");
}

TEST(FrameworkArgs, EventNames) {
  // Letters, digits, hyphen, slash, colon and underscore pass; the empty name, spaces, quotes,
  // commas and letters outside ASCII do not.
  for (const char* good : {"agent-approval", "mcp-status", "a/b:c_d", "X1"}) EXPECT_TRUE(is_event_name(good)) << good;
  for (const char* bad : {"", "with space", "quote\"", "comma,", "é"}) EXPECT_FALSE(is_event_name(bad)) << bad;
}

TEST(FrameworkArgs, RefusalTexts) {
  EXPECT_EQ(hal::desktop::not_found_text("ssh_opn"), "Command ssh_opn not found");
  // Compared in full, so a change of wording shows up here. In the invalid-args text the key comes
  // before the command, the reverse of the argument order.
  EXPECT_EQ(hal::desktop::invalid_args_text("ssh_resize", "cols", "m"),
            "invalid args `cols` for command `ssh_resize`: m");
  EXPECT_EQ(hal::desktop::missing_key_text("tree_save_connection", "forgetSecret"),
            "command tree_save_connection missing required key forgetSecret");
  // Pins the number of entries: adding or removing one in the default capability has to be matched
  // here.
  EXPECT_EQ(hal::desktop::default_capability().size(), 11u);
}

}  // namespace
