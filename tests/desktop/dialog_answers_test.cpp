// The answers that end-to-end tests queue for the window's dialogs, and that they exist only under --automation.

#include "platform/desktop/dialog_answers.hpp"
#include "platform/desktop/framework.hpp"
#include "platform/desktop/window.hpp"

#include <gtest/gtest.h>

namespace {

using namespace hal::desktop;
using namespace hal::desktop::detail;
using nlohmann::ordered_json;

TEST(DialogAnswers, EachKindAnswersInOrderAndEveryTakenAnswerIsLogged) {
  DialogAnswers answers;
  answers.push(DialogKind::save, "/tmp/a.zoltvault");
  // A null is an answer in its own right: taking it gives a value holding JSON null, which differs
  // from the empty optional that stands for no answer.
  answers.push(DialogKind::save, nullptr);
  answers.push(DialogKind::message, true);
  // Three answers wait under other kinds, and none of them may be handed to an open dialog.
  EXPECT_FALSE(answers.take(DialogKind::open, ordered_json::object()).has_value());
  // Pushed last yet taken first, because order counts only within one kind; the two save answers
  // stay queued.
  EXPECT_EQ(answers.take(DialogKind::message, {{"message", "Lock?"}}), ordered_json(true));
  EXPECT_EQ(answers.take(DialogKind::save, {{"options", {{"defaultPath", "x"}}}}), ordered_json("/tmp/a.zoltvault"));
  EXPECT_EQ(answers.take(DialogKind::save, ordered_json::object()), ordered_json(nullptr));
  // Two save answers were pushed and two taken, so a third take comes back empty rather than
  // repeating the last one.
  EXPECT_FALSE(answers.take(DialogKind::save, ordered_json::object()).has_value());
  // The failed takes log nothing; the three answered dialogs are there with their arguments.
  EXPECT_EQ(answers.answered(), ordered_json::parse(R"([
    {"kind": "message", "args": {"message": "Lock?"}},
    {"kind": "save", "args": {"options": {"defaultPath": "x"}}},
    {"kind": "save", "args": {}}])"));
}

TEST(DialogAnswers, TheCommandsExistOnlyInAWindowStartedForAutomation) {
  hal::desktop::App app(AppConfig{"com.example.test", "1.0", {}, "", nullptr});
  Window plain(app, AppConfig{"com.example.test", "1.0", {}, "", nullptr});
  add_framework_commands(plain);
  // Shows that registration ran, so the two absences below are not just an empty table.
  EXPECT_TRUE(plain.framework.contains("plugin:dialog|save"));
  EXPECT_FALSE(plain.framework.contains("plugin:automation|answer_dialog"));
  EXPECT_FALSE(plain.framework.contains("plugin:automation|answered_dialogs"));

  Window driven(app, AppConfig{"com.example.test", "1.0", {}, "", nullptr});
  // The only difference from the plain window. It is set before the commands are added, since
  // registration depends on it.
  driven.dialog_answers = std::make_unique<DialogAnswers>();
  add_framework_commands(driven);
  EXPECT_TRUE(driven.framework.contains("plugin:automation|answer_dialog"));
  EXPECT_TRUE(driven.framework.contains("plugin:automation|answered_dialogs"));
}

}  // namespace
