#pragma once
// Internal, for end-to-end tests only: answers queued for the window's own dialogs (file open, file save,
// message), taken instead of showing the native dialog. The queue and its two commands exist only in a window
// started with the switch --automation; without it the commands are unknown like any other name.
//
//   "plugin:automation|answer_dialog" {kind: "open" | "save" | "message", answer}: queues one answer; for open and
//     save a path (text), a list of paths or null (cancelled); for message true (OK, Yes) or false.
//   "plugin:automation|answered_dialogs": the dialogs answered from the queue so far, in order, as
//     [{kind, args}] with the arguments each dialog was called with; a message box (also the page's alert and
//     confirm, whose args are {script, message}) adds shown: {title, buttons}, read from the box it built.

#include <array>
#include <deque>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hal::desktop::detail {

class Window;

enum class DialogKind { open, save, message };

class DialogAnswers {
 public:
  // Main thread only, like the dialogs.
  void push(DialogKind kind, nlohmann::ordered_json answer);
  // The first queued answer of that kind, or none when nothing is queued; a taken answer is logged with args.
  [[nodiscard]] std::optional<nlohmann::ordered_json> take(DialogKind kind, const nlohmann::ordered_json& args);
  [[nodiscard]] bool has(DialogKind kind) const { return !queues_[static_cast<std::size_t>(kind)].empty(); }
  // Adds what the box of the last taken answer showed to its record.
  void note_shown(nlohmann::ordered_json shown);
  [[nodiscard]] const nlohmann::ordered_json& answered() const { return answered_; }

 private:
  std::array<std::deque<nlohmann::ordered_json>, 3> queues_;
  nlohmann::ordered_json answered_ = nlohmann::ordered_json::array();
};

[[nodiscard]] std::optional<DialogKind> dialog_kind(std::string_view name);
[[nodiscard]] std::string_view dialog_kind_name(DialogKind kind);

// Adds the two commands to window.framework; called only for a window started with --automation.
void add_dialog_answer_commands(Window& window);

}  // namespace hal::desktop::detail
