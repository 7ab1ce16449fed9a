/*
 * Holds the chat model's larger functions: updating a tool call by its id, deriving a chat-list
 * entry, and the custom JSON conversions for item counts and history.
 */
#include "core/model/chat.hpp"

#include <algorithm>

namespace hal::model {

void Stored::put_tool_item(const ToolItem& item) {
  auto same = std::find_if(items.begin(), items.end(), [&](const ChatItem& it) {
    const auto* tool = std::get_if<ChatTool>(&it);
    return tool != nullptr && tool->id == item.id;
  });
  // The whole item is replaced at its old position, so a call going from pending to done does not
  // move in the chat.
  if (same != items.end()) *same = ChatTool{item};
  else items.emplace_back(ChatTool{item});
}

ChatSummary ChatSummary::of(const Head& head) {
  return ChatSummary{head.id, head.title, head.updated, head.connection, head.items};
}

// Counts top-level elements only: [1, {}, [2, 3]] gives 3. Syntax errors inside skipped elements
// still fail the read.
json::Status ElementCount::read(json::TextReader& r, std::uint64_t& out) {
  out = 0;
  int c = r.peek_ws();
  if (c != '[') return std::unexpected(json::wrong_start(r, c, "a sequence"));
  return json::read_container(r, true, [&]() -> json::Status {
    bool first = true;
    for (;;) {
      auto more = r.seq_next(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto s = r.ignore_value(); !s) return s;
      ++out;
    }
  });
}

// An already parsed array knows its size, so no walk is needed.
json::Status ElementCount::read(const json::Value& v, std::uint64_t& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(json::describe(v), "a sequence"));
  out = v.size();
  return {};
}

void HistoryCodec::write(json::Writer& w, const Held& h) {
  if (h) {
    json::write_value(w, *h);
  } else {
    w.begin_array();
    w.end_array();
  }
}

}  // namespace hal::model
