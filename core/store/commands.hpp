#pragma once
// The stores shared between threads, the bodies of the snippet commands, and the helpers other command areas
// share (finding a saved connection, writing a chosen text file). Each body holds one store's lock at a time.

#include "core/model/error.hpp"
#include "core/runtime/locked.hpp"
#include "core/store/connection_store.hpp"
#include "core/store/snippet_store.hpp"

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

namespace hal::store {

using SharedStore = hal::Locked<ConnectionStore>;
using SharedSnippets = hal::Locked<SnippetStore>;

// A copy of the saved connection of that protocol, else "conn.notFound".
[[nodiscard]] std::expected<Connection, Error> find_connection(SharedStore& store, const Uuid& id,
                                                               model::Protocol protocol);

// ---- Snippet commands (inline) ---------------------------------------------------------------------------------
[[nodiscard]] std::vector<model::Snippet> snippet_list(SharedSnippets& snippets);
[[nodiscard]] std::expected<std::vector<model::Snippet>, Error> snippet_save(SharedSnippets& snippets,
                                                                             model::Snippet snippet);
[[nodiscard]] std::expected<std::vector<model::Snippet>, Error> snippet_delete(SharedSnippets& snippets,
                                                                               const Uuid& id);

// ---- Files -----------------------------------------------------------------------------------------------------
// Writes the text to the path whole or not at all, for its owner only (write_private_file; no folders made):
// "file.write" {path}.
[[nodiscard]] std::expected<void, Error> save_text_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace hal::store
