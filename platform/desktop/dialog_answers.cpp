/*
 * Keeps prepared dialog answers in one first-in, first-out queue per kind, and a log of those
 * taken. One page command checks an answer and pushes it, take() hands it out and logs it, and the
 * other command returns the log. note_shown() writes to the newest record, so it must follow the
 * take() of its own dialog before another take() happens.
 */
#include "platform/desktop/dialog_answers.hpp"

#include "platform/desktop/framework.hpp"
#include "platform/desktop/window.hpp"

#include <algorithm>

namespace hal::desktop::detail {

namespace {

// The enum value is the position in queues_, which has three slots, so a new kind needs a larger
// array.
std::size_t index_of(DialogKind kind) { return static_cast<std::size_t>(kind); }

// Null, one text or a list of texts passes. An empty list passes too, as all_of holds for no
// items; ["/a", 1] fails.
bool is_path_answer(const nlohmann::ordered_json& answer) {
  if (answer.is_null() || answer.is_string()) return true;
  return answer.is_array() && std::ranges::all_of(answer, [](const auto& item) { return item.is_string(); });
}

}  // namespace

std::optional<DialogKind> dialog_kind(std::string_view name) {
  if (name == "open") return DialogKind::open;
  if (name == "save") return DialogKind::save;
  if (name == "message") return DialogKind::message;
  return std::nullopt;
}

std::string_view dialog_kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::open: return "open";
    case DialogKind::save: return "save";
    case DialogKind::message: return "message";
  }
  return "message";
}

void DialogAnswers::push(DialogKind kind, nlohmann::ordered_json answer) {
  queues_[index_of(kind)].push_back(std::move(answer));
}

std::optional<nlohmann::ordered_json> DialogAnswers::take(DialogKind kind, const nlohmann::ordered_json& args) {
  auto& queue = queues_[index_of(kind)];
  if (queue.empty()) return std::nullopt;
  // The answer is moved out before pop_front() destroys its slot.
  nlohmann::ordered_json answer = std::move(queue.front());
  queue.pop_front();
  // Each inner pair begins with a text, so the JSON library builds an object here, not an array of
  // arrays.
  answered_.push_back({{"kind", dialog_kind_name(kind)}, {"args", args}});
  return answer;
}

void DialogAnswers::note_shown(nlohmann::ordered_json shown) {
  if (!answered_.empty()) answered_.back()["shown"] = std::move(shown);
}

void add_dialog_answer_commands(Window& window) {
  // The lambda keeps a reference, so the window must outlive every call of the command.
  window.framework["plugin:automation|answer_dialog"] = [&window](nlohmann::ordered_json& args, Responder r,
                                                                  const std::shared_ptr<PageSession>&) {
    const ArgReader in(r.command(), args);
    auto name = in.text("kind");
    if (!name) return r.refuse(name.error());
    const auto kind = dialog_kind(*name);
    if (!kind)
      return r.refuse(in.invalid("kind", "unknown variant `" + *name + "`, expected one of `open`, `save`, `message`"));
    // A missing key and a null value must stay apart: null is a real answer for open and save, so
    // only absence is refused here.
    auto it = args.find("answer");
    if (it == args.end()) return r.refuse(in.invalid("answer", missing_key_text(r.command(), "answer")));
    const bool fits = *kind == DialogKind::message ? it->is_boolean() : is_path_answer(*it);
    if (!fits) {
      return r.refuse(in.invalid(
          "answer", *kind == DialogKind::message ? "expected a boolean" : "expected a path, a list of paths or null"));
    }
    window.dialog_answers->push(*kind, *it);
    r.resolve("null");
  };
  window.framework["plugin:automation|answered_dialogs"] = [&window](nlohmann::ordered_json&, Responder r,
                                                                     const std::shared_ptr<PageSession>&) {
    // Invalid UTF-8 in logged arguments is replaced, since the default setting would make dump()
    // throw.
    r.resolve(window.dialog_answers->answered().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
}

}  // namespace hal::desktop::detail
