#pragma once
// The saved commands of the side panel, kept in "snippets.json" in the order they were first saved.

#include "core/model/error.hpp"
#include "core/model/import_records.hpp"

#include <expected>
#include <filesystem>
#include <vector>

namespace hal::store {

using model::Snippet;

class SnippetStore {
 public:
  SnippetStore(std::filesystem::path path, std::vector<Snippet> snippets) noexcept
      : path_(std::move(path)), snippets_(std::move(snippets)) {}

  [[nodiscard]] const std::vector<Snippet>& snippets() const noexcept { return snippets_; }

  // Trims the name, checks name and command ("snippet.nameEmpty", "snippet.commandEmpty"), adds or replaces by
  // id, then writes.
  [[nodiscard]] std::expected<void, Error> save(Snippet snippet);
  // Removes the snippet with the id (none when unknown), then writes.
  [[nodiscard]] std::expected<void, Error> remove(const Uuid& id);
  [[nodiscard]] std::expected<void, Error> write() const;

 private:
  std::filesystem::path path_;
  std::vector<Snippet> snippets_;
};

}  // namespace hal::store
