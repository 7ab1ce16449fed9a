#pragma once
// The import of saved sessions from other programs: the sources offered, the duplicate marking of a preview
// against the store, the folder tree built from the chosen items, and the bodies of the two import commands.

#include "core/model/error.hpp"
#include "core/model/import_records.hpp"
#include "core/model/tree.hpp"
#include "core/store/commands.hpp"
#include "core/vault/commands.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hal::import {

using model::ImportSource;

// "mobaxterm", then "putty".
[[nodiscard]] std::vector<ImportSource> import_sources_list();

// The identity of a target: the host trimmed and lower-cased, the port, whether it is RDP (serial counts as
// not RDP), the user name exactly as stored.
struct DuplicateKey {
  std::string host;
  std::uint16_t port = 0;
  bool rdp = false;
  std::string username;
  friend auto operator<=>(const DuplicateKey&, const DuplicateKey&) = default;
  [[nodiscard]] static DuplicateKey of(std::string_view host, std::uint16_t port, model::Protocol protocol,
                                       std::string_view username);
};

// Sets each item's `duplicate` to whether the tree holds a connection with its key. Items are never compared
// with each other.
void mark_duplicates(model::ImportPreview& preview, const model::Tree& tree);

using FolderMemo = std::map<std::vector<std::string>, Uuid>;

// The id of the folder of the path, creating the missing folders (appended to `folders`, each after its parent).
// The memo must hold the empty path with the root's id.
Uuid folder_for_path(std::vector<model::Folder>& folders, FolderMemo& memo, const std::vector<std::string>& path);

// A new root folder named `root_name`, a folder for each distinct folder path and a connection for each item,
// all with new random ids.
[[nodiscard]] model::Tree build_import_tree(const std::vector<model::ImportItem>& items, const std::string& root_name);

// The body of import_preview: reads the source (the MobaXterm file at `path`, or the PuTTY sessions of
// `putty_folder`), then marks the duplicates under the store lock. Errors: "import.noFile", "file.read" {path},
// "import.mobaxterm.invalid", "import.putty.registry".
[[nodiscard]] std::expected<model::ImportPreview, Error> import_preview(store::SharedStore& store, ImportSource source,
                                                                        const std::optional<std::string>& path,
                                                                        const std::filesystem::path& putty_folder);

// The body of import_apply: a new tree under the trimmed root name, merged all or nothing (on a failed write of
// "connections.json" the store is as before and the reply is that failure), then the state snapshot.
[[nodiscard]] std::expected<model::StateSnapshot, Error> import_apply(vault::SharedVault& vault,
                                                                      store::SharedStore& store,
                                                                      const std::vector<model::ImportItem>& items,
                                                                      std::string_view root_name);

}  // namespace hal::import
