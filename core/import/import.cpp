/*
 * Turns sessions saved by other programs into connections of the store, in two separate steps. The
 * preview step reads one source and compares its items with the stored tree, changing nothing in
 * the store. The apply step builds a separate tree from the items it is given, using a memo from
 * folder paths to ids, and hands it to the store in one merge. The duplicate mark only informs the
 * caller: applying does not look at it.
 */
#include "core/import/import.hpp"

#include "core/import/mobaxterm.hpp"
#include "core/import/putty.hpp"
#include "core/model/text.hpp"

#include <set>

namespace hal::import {

std::vector<ImportSource> import_sources_list() { return {ImportSource::Mobaxterm, ImportSource::Putty}; }

// " Web01 " and "web01" give the same key, but the users "Root" and "root" do not.
DuplicateKey DuplicateKey::of(std::string_view host, std::uint16_t port, model::Protocol protocol,
                              std::string_view username) {
  return {text::to_lower(text::trim(host)), port, protocol == model::Protocol::Rdp, std::string(username)};
}

void mark_duplicates(model::ImportPreview& preview, const model::Tree& tree) {
  std::set<DuplicateKey> stored;
  for (const auto& c : tree.connections) stored.insert(DuplicateKey::of(c.host, c.port, c.protocol, c.username));
  for (auto& item : preview.items) {
    item.duplicate = stored.contains(DuplicateKey::of(item.host, item.port, item.protocol, item.username));
  }
}

// Climbs towards the root until the memo knows a path, at the latest the empty one; without that
// entry the step to `path.end() - 1` would be invalid. For {"A", "B"} with only the root known,
// "A" is appended first and its id becomes the parent of "B".
Uuid folder_for_path(std::vector<model::Folder>& folders, FolderMemo& memo, const std::vector<std::string>& path) {
  if (const auto it = memo.find(path); it != memo.end()) return it->second;
  const std::vector<std::string> parent_path(path.begin(), path.end() - 1);
  const Uuid parent = folder_for_path(folders, memo, parent_path);
  model::Folder folder{Uuid::random(), parent, path.back()};
  memo.emplace(path, folder.id);
  folders.push_back(std::move(folder));
  return folders.back().id;
}

model::Tree build_import_tree(const std::vector<model::ImportItem>& items, const std::string& root_name) {
  model::Tree tree;
  tree.folders.push_back({Uuid::random(), std::nullopt, root_name});
  FolderMemo memo{{{}, tree.folders.front().id}};
  for (const auto& item : items) {
    model::Connection c;
    c.id = Uuid::random();
    c.folderId = folder_for_path(tree.folders, memo, item.folder);
    c.name = item.name;
    c.protocol = item.protocol;
    c.host = item.host;
    c.port = item.port;
    c.username = item.username;
    // A key path on an item that is not SSH is dropped.
    if (item.protocol == model::Protocol::Ssh && item.keyPath) {
      c.sshAuth = model::SshAuth::Key{*item.keyPath};
    } else {
      c.sshAuth = model::SshAuth::Password{};
    }
    tree.connections.push_back(std::move(c));
  }
  return tree;
}

std::expected<model::ImportPreview, Error> import_preview(store::SharedStore& store, ImportSource source,
                                                          const std::optional<std::string>& path,
                                                          const std::filesystem::path& putty_folder) {
  std::expected<model::ImportPreview, Error> preview;
  if (source == ImportSource::Putty) {
    auto sessions = read_putty_sessions(putty_folder);
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    preview = putty_sessions_to_preview(*sessions);
  } else {
    if (!path) return std::unexpected(Error(UserError("import.noFile")));
    preview = preview_mobaxterm_file(*path);
    if (!preview) return preview;
  }
  // The temporary guard lives to the end of this statement, so the lock covers the whole
  // comparison but not the file reading above.
  mark_duplicates(*preview, store.lock()->tree());
  return preview;
}

std::expected<model::StateSnapshot, Error> import_apply(vault::SharedVault& vault, store::SharedStore& store,
                                                        const std::vector<model::ImportItem>& items,
                                                        std::string_view root_name) {
  model::Tree tree = build_import_tree(items, std::string(text::trim(root_name)));
  // The guard ends with this initialiser, so this function no longer holds the lock when it passes
  // the store to state_snapshot.
  if (auto merged = store.lock()->merge_if_saved(std::move(tree)); !merged) {
    return std::unexpected(std::move(merged.error()));
  }
  return vault::state_snapshot(vault, store);
}

}  // namespace hal::import
