/*
 * Makes, saves, loads, lists and deletes chat files, keeping no state between calls. Loading
 * parses the record and then settles its history: the stored messages when they pass the check,
 * otherwise a history rebuilt from the displayed items. The settled history is also put back into
 * the loaded record, so a later save writes the form the turn worked with. Failures reach the
 * caller as errors, except in the listing, which passes over what it cannot read.
 */
#include "core/copilot/chats.hpp"

#include <algorithm>
#include <chrono>

#include "core/model/text.hpp"
#include "core/runtime/file_io.hpp"

namespace hal::copilot {
namespace {

std::uint64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before the epoch gives a negative count, which would wrap to a huge unsigned time
  // and sort first in the list; it becomes 0 instead.
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

}  // namespace

model::Stored new_chat_record(std::string_view text, std::optional<std::string> connection) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  std::string title;
  // Counted in scalars, not bytes, so a cut cannot split a UTF-8 sequence. A line of 60 stays
  // whole; one of 61 becomes its first 60 plus the ellipsis.
  if (text::count_scalars(line) <= 60) {
    title = line;
  } else {
    title = text::truncate_scalars(line, 60);
    title += "\u2026";
  }
  model::Stored s;
  s.id = Uuid::random();
  s.title = std::move(title);
  s.created = s.updated = now_seconds();
  s.connection = std::move(connection);
  s.messages = json::Value::array();
  return s;
}

std::filesystem::path chat_path(const std::filesystem::path& dir, const Uuid& id) {
  return dir / (id.to_string() + ".json");
}

std::expected<void, Error> save_chat_file(const std::filesystem::path& dir, model::Stored& chat) {
  // Changes the caller's record before the write, so it holds the new time even when the write
  // fails.
  chat.updated = now_seconds();
  return write_file_atomic(chat_path(dir, chat.id), json::serialize(chat));
}

std::expected<LoadedChat, Error> load_chat_file(const std::filesystem::path& dir, const Uuid& id) {
  const auto path = chat_path(dir, id);
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(user_error_from_cause(bytes.error(), "chat.notFound"));
  auto stored = json::from_slice<model::Stored>(*bytes);
  if (!stored) return std::unexpected(json_error_with_path(stored.error(), "file.parse", path));
  LoadedChat out{std::move(*stored), {}};
  if (auto h = history_from_json(out.chat.messages)) out.history = std::move(*h);
  else out.history = history_from_items(out.chat.items);
  out.chat.messages = to_json(out.history);
  return out;
}

std::vector<model::Head> list_chat_files(const std::filesystem::path& dir) {
  std::vector<model::Head> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (path.extension() != ".json") continue;
    auto bytes = read_file(path);
    if (!bytes) continue;
    auto head = json::from_slice<model::Head>(*bytes);
    if (!head) continue;
    out.push_back(std::move(*head));
  }
  // Times are whole seconds, so ties happen; the stable sort leaves those chats in directory
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const model::Head& a, const model::Head& b) { return a.updated > b.updated; });
  return out;
}

std::expected<void, Error> delete_chat_file(const std::filesystem::path& dir, const Uuid& id) {
  const auto path = chat_path(dir, id);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(io_error_with_path(ec, "file.write", path));
  return {};
}

std::expected<model::ChatView, Error> load_chat_for_view(const std::filesystem::path& dir, const Uuid& id) {
  auto loaded = load_chat_file(dir, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return model::ChatView{loaded->chat.id, loaded->chat.title, std::move(loaded->chat.items)};
}

}  // namespace hal::copilot
