/*
 * Keeps folders and connections linked by id alone, so every link is resolved by scanning a list
 * and may name nothing or run in a loop. Saving one record refuses a bad link before the stored
 * tree is touched, while removal and merging clear such links instead. Both link walks, up the
 * parent folders and along the jump hosts, end even on a looping tree. Changes go to the file as a
 * whole tree through one writer.
 */
#include "core/store/connection_store.hpp"

#include "core/model/text.hpp"
#include "core/runtime/file_io.hpp"

#include <algorithm>
#include <set>

namespace hal::store {
namespace {

using model::Protocol;
using model::TunnelKind;

bool blank(std::string_view text) { return text::trim(text).empty(); }

const Folder* find_folder(const std::vector<Folder>& folders, const Uuid& id) {
  for (const auto& f : folders) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Walks up the parents from `start`; true when it meets `target`. Stops at a folder without parent, an id that
// names no folder, or an id met before.
bool walk_reaches(const std::vector<Folder>& folders, std::optional<Uuid> current, const Uuid& target) {
  // Ends a loop that does not pass through the target, which a merged tree may hold before its
  // repair: from A, with A under B and B under A, the walk meets A, B, A and gives false.
  std::set<Uuid> seen;
  while (current) {
    if (*current == target) return true;
    if (!seen.insert(*current).second) return false;
    const Folder* f = find_folder(folders, *current);
    if (f == nullptr) return false;
    current = f->parentId;
  }
  return false;
}

// A record with a known id replaces the old one in its place, so the list order stays; a new id
// goes to the end.
template <class T>
void upsert(std::vector<T>& list, T record) {
  for (auto& existing : list) {
    if (existing.id == record.id) {
      existing = std::move(record);
      return;
    }
  }
  list.push_back(std::move(record));
}

Error named(ErrorCode code, std::string_view name) { return UserError(code).with_param("name", name); }

}  // namespace

// The pointer leads into the tree's own list and goes stale when that list grows or shrinks.
const Connection* find_in(const Tree& tree, const Uuid& id) {
  for (const auto& c : tree.connections) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::expected<std::vector<const Connection*>, Error> jump_chain(const Tree& tree, const Uuid& id) {
  const Connection* start = find_in(tree, id);
  if (start == nullptr) return std::unexpected(Error(UserError("conn.notFound")));
  std::vector<const Connection*> chain;
  const Connection* current = start;
  while (current->jumpHostId) {
    const Connection* found = find_in(tree, *current->jumpHostId);
    // The missing host has no record to take a name from, so the error names the connection that
    // links to it.
    if (found == nullptr) return std::unexpected(named("conn.jumpMissing", current->name));
    // The start is compared separately because the chain never holds it. With A through B and B
    // through A, the chain is [B] when A turns up again, and the error names A.
    if (found == start || std::find(chain.begin(), chain.end(), found) != chain.end()) {
      return std::unexpected(named("conn.jumpLoop", found->name));
    }
    if (found->protocol != Protocol::Ssh) return std::unexpected(named("conn.jumpNotSsh", found->name));
    // Five hosts fit; a sixth is refused here. The loop test comes first, so five hosts leading
    // back to the start are reported as a loop, not as too deep.
    if (chain.size() == kMaxJumpHosts) {
      return std::unexpected(Error(UserError("conn.jumpTooDeep").with_param("max", kMaxJumpHosts)));
    }
    chain.push_back(found);
    current = found;
  }
  // The walk collects the host nearest the target first: for T through B through A it holds [B,
  // A], and callers get [A, B].
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::expected<void, Error> validate_tunnels(std::span<const Tunnel> tunnels) {
  // Remote tunnels listen on the server and the others on this machine, so ports are compared only
  // within each side: a Remote and a Dynamic tunnel may both use 8080, two Dynamic ones may not.
  std::set<std::uint16_t> local;
  std::set<std::uint16_t> remote;
  for (const Tunnel& t : tunnels) {
    if (t.listenPort == 0) return std::unexpected(Error(UserError("tunnel.badPort").with_param("port", "0")));
    std::set<std::uint16_t>* set = &local;
    // A dynamic tunnel learns its destination from each client, so its destination fields are not
    // checked.
    if (t.kind != TunnelKind::Dynamic) {
      if (blank(t.destHost))
        return std::unexpected(Error(UserError("tunnel.badDest").with_param("port", t.listenPort)));
      if (t.destPort == 0) return std::unexpected(Error(UserError("tunnel.badPort").with_param("port", "0")));
      if (t.kind == TunnelKind::Remote) set = &remote;
    }
    if (!set->insert(t.listenPort).second) {
      return std::unexpected(Error(UserError("tunnel.duplicate").with_param("port", t.listenPort)));
    }
  }
  return {};
}

std::expected<void, Error> ConnectionStore::save_folder(Folder folder) {
  if (folder.parentId) {
    if (find_folder(tree_.folders, *folder.parentId) == nullptr) {
      return std::unexpected(Error(UserError("store.parentMissing")));
    }
    // The walk starts at the new parent in the tree as stored. Moving A under C, where C already
    // lies under A, meets C and then A, and is refused.
    if (walk_reaches(tree_.folders, folder.parentId, folder.id))
      return std::unexpected(Error(UserError("store.cycle")));
  }
  upsert(tree_.folders, std::move(folder));
  return save();
}

std::expected<void, Error> ConnectionStore::save_connection(Connection connection) {
  if (connection.folderId && find_folder(tree_.folders, *connection.folderId) == nullptr) {
    return std::unexpected(Error(UserError("store.folderMissing")));
  }
  // Cleared before the checks, so leftover tunnels or a jump host cannot make a connection of
  // another protocol fail.
  if (connection.protocol != Protocol::Ssh) {
    connection.jumpHostId.reset();
    connection.tunnels.clear();
  }
  if (auto ok = validate_tunnels(connection.tunnels); !ok) return ok;
  if (connection.protocol == Protocol::Serial) {
    // A serial connection keeps its port's name in the host field; the numeric port is set to 0
    // below.
    if (blank(connection.host)) return std::unexpected(Error(UserError("serial.noPort")));
    const auto& s = connection.serial;
    if (s.baudRate == 0 || s.dataBits < 5 || s.dataBits > 8 || s.stopBits < 1 || s.stopBits > 2) {
      return std::unexpected(Error(UserError("serial.badOptions")));
    }
    connection.port = 0;
  }
  // The jump chain is checked on a copy that already holds the new record, since the walk must
  // follow its new link; a failure drops the copy.
  Tree candidate = tree_;
  const Uuid id = connection.id;
  upsert(candidate.connections, std::move(connection));
  if (auto chain = jump_chain(candidate, id); !chain) return std::unexpected(std::move(chain.error()));
  tree_ = std::move(candidate);
  return save();
}

bool ConnectionStore::is_within(const Uuid& folder, const Uuid& ancestor) const {
  return walk_reaches(tree_.folders, folder, ancestor);
}

std::expected<std::vector<Uuid>, Error> ConnectionStore::remove(const Uuid& id) {
  std::set<Uuid> removed_folders;
  // The id may name a folder or a connection. The whole set of folders is gathered before anything
  // is erased, because the walk needs the parent links in between. An unknown id removes nothing,
  // but the file is still written.
  for (const auto& f : tree_.folders) {
    if (is_within(f.id, id)) removed_folders.insert(f.id);
  }
  std::vector<Uuid> removed;
  std::set<Uuid> removed_set;
  for (const auto& c : tree_.connections) {
    if (c.id == id || (c.folderId && removed_folders.contains(*c.folderId))) {
      removed.push_back(c.id);
      removed_set.insert(c.id);
    }
  }
  std::erase_if(tree_.folders, [&](const Folder& f) { return removed_folders.contains(f.id); });
  std::erase_if(tree_.connections, [&](const Connection& c) { return removed_set.contains(c.id); });
  // A remaining connection that went through a removed host loses that link; otherwise its jump
  // chain would fail with "conn.jumpMissing".
  for (auto& c : tree_.connections) {
    if (c.jumpHostId && removed_set.contains(*c.jumpHostId)) c.jumpHostId.reset();
  }
  if (auto ok = save(); !ok) return std::unexpected(std::move(ok.error()));
  return removed;
}

Tree ConnectionStore::merged_tree(Tree incoming) const {
  Tree tree = tree_;
  for (auto& f : incoming.folders) upsert(tree.folders, std::move(f));
  for (auto& c : incoming.connections) upsert(tree.connections, std::move(c));
  // Gathered after both trees are joined, so an incoming record may refer to a stored folder and
  // the reverse.
  std::set<Uuid> folder_ids;
  for (const auto& f : tree.folders) folder_ids.insert(f.id);
  for (auto& f : tree.folders) {
    // Cleared in place: later folders' walks see the earlier clears.
    if (f.parentId && (!folder_ids.contains(*f.parentId) || walk_reaches(tree.folders, f.parentId, f.id))) {
      // With A under B and B under A, A is cleared first; B's walk then ends at A, so B keeps its
      // parent and only one link is lost.
      f.parentId.reset();
    }
  }
  for (auto& c : tree.connections) {
    if (c.folderId && !folder_ids.contains(*c.folderId)) c.folderId.reset();
  }
  // Broken chains are all found before any link is cleared, so the list order does not matter:
  // with A through B and B through A, both lose their jump host.
  std::vector<Uuid> broken;
  for (const auto& c : tree.connections) {
    if (c.jumpHostId && !jump_chain(tree, c.id)) broken.push_back(c.id);
  }
  for (auto& c : tree.connections) {
    if (std::find(broken.begin(), broken.end(), c.id) != broken.end()) c.jumpHostId.reset();
  }
  return tree;
}

std::expected<void, Error> ConnectionStore::merge(Tree incoming) {
  tree_ = merged_tree(std::move(incoming));
  return save();
}

std::expected<void, Error> ConnectionStore::merge_if_saved(Tree incoming) {
  Tree merged = merged_tree(std::move(incoming));
  if (auto written = write_tree(path_, merged); !written) return written;
  tree_ = std::move(merged);
  return {};
}

// Takes the tree as an argument so that a merged tree can be written before the store holds it.
std::expected<void, Error> ConnectionStore::write_tree(const std::filesystem::path& path, const Tree& tree) {
  return write_file_atomic(path, json::serialize_pretty(tree));
}

std::expected<void, Error> ConnectionStore::save() const { return write_tree(path_, tree_); }

}  // namespace hal::store
