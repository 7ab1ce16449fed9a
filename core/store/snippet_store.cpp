/*
 * Changes the list in memory first and then rewrites the whole file from it, so when the write
 * fails the caller gets the error while the change stays in memory.
 */
#include "core/store/snippet_store.hpp"

#include "core/model/text.hpp"
#include "core/runtime/file_io.hpp"

#include <algorithm>

namespace hal::store {

std::expected<void, Error> SnippetStore::save(Snippet snippet) {
  snippet.name = std::string(text::trim(snippet.name));
  if (snippet.name.empty()) return std::unexpected(Error(UserError("snippet.nameEmpty")));
  // Trimmed only for the test: the command is stored with its blanks, unlike the name.
  if (text::trim(snippet.command).empty()) return std::unexpected(Error(UserError("snippet.commandEmpty")));
  auto it = std::find_if(snippets_.begin(), snippets_.end(), [&](const Snippet& s) { return s.id == snippet.id; });
  // Overwriting in place keeps the snippet's position in the list.
  if (it != snippets_.end()) {
    *it = std::move(snippet);
  } else {
    snippets_.push_back(std::move(snippet));
  }
  return write();
}

std::expected<void, Error> SnippetStore::remove(const Uuid& id) {
  std::erase_if(snippets_, [&](const Snippet& s) { return s.id == id; });
  return write();
}

std::expected<void, Error> SnippetStore::write() const {
  return write_file_atomic(path_, json::serialize_pretty(snippets_));
}

}  // namespace hal::store
