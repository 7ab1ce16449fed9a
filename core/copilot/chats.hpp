#pragma once
// The saved chats: one compact JSON file per chat in the chats folder, named after the chat's id.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/copilot/history.hpp"
#include "core/model/chat.hpp"
#include "core/model/error.hpp"

namespace hal::copilot {

// A chat as a turn holds it: the record with its history converted.
struct LoadedChat {
  model::Stored chat;
  Conversation history;
};

// The title from the first line (trimmed, 60 characters, then "…"); a new id; both times now.
[[nodiscard]] model::Stored new_chat_record(std::string_view text, std::optional<std::string> connection);
[[nodiscard]] std::filesystem::path chat_path(const std::filesystem::path& dir, const Uuid& id);
// Sets `updated` and writes the file.
[[nodiscard]] std::expected<void, Error> save_chat_file(const std::filesystem::path& dir, model::Stored& chat);
// "chat.notFound" (cause: the OS error) or "file.parse" {path}; a history that does not convert is rebuilt
// from the items.
[[nodiscard]] std::expected<LoadedChat, Error> load_chat_file(const std::filesystem::path& dir, const Uuid& id);
// Newest first; unreadable folders and files only shorten the list.
[[nodiscard]] std::vector<model::Head> list_chat_files(const std::filesystem::path& dir);
// A missing file is no error; else "file.write" {path}.
[[nodiscard]] std::expected<void, Error> delete_chat_file(const std::filesystem::path& dir, const Uuid& id);
[[nodiscard]] std::expected<model::ChatView, Error> load_chat_for_view(const std::filesystem::path& dir,
                                                                       const Uuid& id);

}  // namespace hal::copilot
