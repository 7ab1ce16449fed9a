/*
 * Runs each store access under the lock of one store and hands out copies, so nothing returned
 * still points into a store once its lock is gone. A snippet change answers with the list read
 * under the same lock, so no other thread's change slips in between.
 */
#include "core/store/commands.hpp"

#include "core/runtime/private_file.hpp"

namespace hal::store {

std::expected<Connection, Error> find_connection(SharedStore& store, const Uuid& id, model::Protocol protocol) {
  std::optional<Connection> copy;
  {
    auto s = store.lock();
    // The found pointer leads into the locked tree, so the copy must be made before this block
    // ends the lock.
    if (const Connection* c = find_in(s->tree(), id)) copy = *c;
  }
  if (!copy || copy->protocol != protocol) return std::unexpected(Error(UserError("conn.notFound")));
  return std::move(*copy);
}

std::vector<model::Snippet> snippet_list(SharedSnippets& snippets) { return snippets.lock()->snippets(); }

std::expected<std::vector<model::Snippet>, Error> snippet_save(SharedSnippets& snippets, model::Snippet snippet) {
  auto s = snippets.lock();
  if (auto ok = s->save(std::move(snippet)); !ok) return std::unexpected(std::move(ok.error()));
  return s->snippets();
}

std::expected<std::vector<model::Snippet>, Error> snippet_delete(SharedSnippets& snippets, const Uuid& id) {
  auto s = snippets.lock();
  if (auto ok = s->remove(id); !ok) return std::unexpected(std::move(ok.error()));
  return s->snippets();
}

std::expected<void, Error> save_text_file(const std::filesystem::path& path, std::string_view contents) {
  return write_private_file(path, contents);
}

}  // namespace hal::store
