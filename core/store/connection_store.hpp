#pragma once
// The saved-connections tree and its file "connections.json". Every operation runs under the caller's store
// lock and ends by rewriting the whole file; a failed write keeps the change in memory for the next one.

#include "core/model/error.hpp"
#include "core/model/tree.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

namespace hal::store {

using model::Connection;
using model::Folder;
using model::Tree;
using model::Tunnel;

// The most jump hosts a connection may go through.
inline constexpr std::size_t kMaxJumpHosts = 5;

// The jump hosts of a connection, outermost (reached from this machine) first, as views into the tree.
// Errors: "conn.notFound", "conn.jumpMissing" {name}, "conn.jumpLoop" {name}, "conn.jumpNotSsh" {name},
// "conn.jumpTooDeep" {max}.
[[nodiscard]] std::expected<std::vector<const Connection*>, Error> jump_chain(const Tree& tree, const Uuid& id);

// The first error of the list: "tunnel.badPort" {port}, "tunnel.badDest" {port}, "tunnel.duplicate" {port}.
[[nodiscard]] std::expected<void, Error> validate_tunnels(std::span<const Tunnel> tunnels);

// The first connection with the id, or nullptr.
[[nodiscard]] const Connection* find_in(const Tree& tree, const Uuid& id);

class ConnectionStore {
 public:
  ConnectionStore(std::filesystem::path path, Tree tree) noexcept : path_(std::move(path)), tree_(std::move(tree)) {}

  [[nodiscard]] const Tree& tree() const noexcept { return tree_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Adds or replaces a folder. Errors: "store.parentMissing", "store.cycle" (store unchanged), write failures.
  [[nodiscard]] std::expected<void, Error> save_folder(Folder folder);
  // Adds or replaces a connection after its checks (store unchanged when one fails), then writes.
  [[nodiscard]] std::expected<void, Error> save_connection(Connection connection);
  // Removes a connection, or a folder with everything beneath it; gives the ids of the removed connections in
  // list order. The only failure is the write's, the removal staying in memory.
  [[nodiscard]] std::expected<std::vector<Uuid>, Error> remove(const Uuid& id);
  // Takes in a whole tree (a restore) without the save checks, repairing links that would dangle; a failed write
  // keeps the merged tree in memory (the restore merges by id, so a retry cannot duplicate).
  [[nodiscard]] std::expected<void, Error> merge(Tree incoming);
  // The same merge, all or nothing (an import, whose ids are new every time): the merged tree is written first
  // and taken into memory only when the write succeeded; on failure the store is as before.
  [[nodiscard]] std::expected<void, Error> merge_if_saved(Tree incoming);
  // The store's tree with the incoming folders and connections added or replaced by id and the links that would
  // dangle repaired; the store itself is not changed.
  [[nodiscard]] Tree merged_tree(Tree incoming) const;
  // Writes the whole tree, indented by two spaces.
  [[nodiscard]] std::expected<void, Error> save() const;
  // Whether the folder is the ancestor or lies beneath it.
  [[nodiscard]] bool is_within(const Uuid& folder, const Uuid& ancestor) const;

 private:
  [[nodiscard]] static std::expected<void, Error> write_tree(const std::filesystem::path& path, const Tree& tree);

  std::filesystem::path path_;
  Tree tree_;
};

}  // namespace hal::store
