#pragma once
// The conversation as the model sees it, in the stored history form of the chat files: messages tagged by
// "role" with content parts tagged by "type", held as JSON values. Each provider adapter converts this form
// at its edge; parts a provider has no form for are left out of its request, never out of the history.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/chat.hpp"
#include "core/model/json_reader.hpp"

namespace hal::copilot {

using Message = json::Value;
using Conversation = std::vector<Message>;

// {"role":"user","content":[{"type":"text","text":...}]}
[[nodiscard]] Message user_text_message(std::string_view text);
// {"role":"assistant","content":[{"type":"text","text":...}]}
[[nodiscard]] Message assistant_text_message(std::string_view text);

// Whether the value is one message of the stored history form.
[[nodiscard]] bool is_history_message(const json::Value& m);
// The stored "messages" as a conversation when it is a list of history messages; none otherwise.
[[nodiscard]] std::optional<Conversation> history_from_json(const std::optional<json::Value>& messages);
// A history rebuilt from the displayed items: tool items skipped, neighbouring items of one role joined by a
// blank line.
[[nodiscard]] Conversation history_from_items(const std::vector<model::ChatItem>& items);
[[nodiscard]] json::Value to_json(const Conversation& c);

// In the user messages, every image of the tool results older than the `keep` newest image-carrying ones
// becomes the text "[older screenshot omitted]".
void prune_old_screenshots(Conversation& messages, std::size_t keep);

// The id of a call reference ({"local": uuid} or {"provider": text}).
[[nodiscard]] std::string call_ref_id(const json::Value& ref);

}  // namespace hal::copilot
