// Duplicate marking against a stored tree, and the folder tree that an import builds from its items.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/import/import.hpp"
#include "tests/import/support.hpp"

namespace {

using namespace hal;
using namespace hal::import;
using model::Connection;
using model::ImportItem;
using model::Protocol;

Connection stored(std::string host, std::uint16_t port, Protocol protocol, std::string user) {
  Connection c;
  c.id = Uuid::random();
  c.name = host;
  c.host = std::move(host);
  c.port = port;
  c.protocol = protocol;
  c.username = std::move(user);
  return c;
}

ImportItem item(std::string host, std::uint16_t port, Protocol protocol, std::string user,
                std::vector<std::string> folder = {}) {
  ImportItem i;
  i.folder = std::move(folder);
  i.name = host;
  i.host = std::move(host);
  i.port = port;
  i.protocol = protocol;
  i.username = std::move(user);
  i.notes = {model::Note::PasswordNotImported};
  return i;
}

TEST(ImportDuplicates, KeyOfHostPortKindAndUser) {
  model::Tree tree;
  tree.connections = {stored("  Web.Example.ORG ", 22, Protocol::Ssh, "deploy"),
                      stored("DESK", 3389, Protocol::Rdp, "admin"), stored("/dev/ttyUSB0", 0, Protocol::Serial, ""),
                      stored("İstanbul", 22, Protocol::Ssh, "")};
  model::ImportPreview preview;
  preview.items = {
      item("web.example.org", 22, Protocol::Ssh, "deploy"),   // case and blanks of the host do not count
      item("web.example.org", 22, Protocol::Ssh, "Deploy"),   // the user's case does
      item("web.example.org", 2222, Protocol::Ssh, "deploy"), // another port
      item("web.example.org", 22, Protocol::Rdp, "deploy"),   // RDP is another target
      item(" desk ", 3389, Protocol::Rdp, "admin"),
      item("desk", 3389, Protocol::Ssh, "admin"),
      item("/dev/ttyusb0", 0, Protocol::Ssh, ""),              // a serial connection counts as not RDP
      item("/dev/ttyUSB0", 0, Protocol::Rdp, ""),
      item("i̇stanbul", 22, Protocol::Ssh, ""),                 // the full lower-case mapping of İ
      item("new.example.org", 22, Protocol::Ssh, ""),          // two equal sessions of one source
      item("new.example.org", 22, Protocol::Ssh, ""),
  };
  preview.items[1].duplicate = true;  // set again from scratch
  mark_duplicates(preview, tree);
  std::vector<bool> got;
  for (const auto& i : preview.items) got.push_back(i.duplicate);
  EXPECT_EQ(got, (std::vector<bool>{true, false, false, false, true, false, true, false, true, false, false}));
  EXPECT_EQ(import_sources_list(), (std::vector<ImportSource>{ImportSource::Mobaxterm, ImportSource::Putty}));
}

TEST(ImportTree, FoldersAndConnections) {
  std::vector<ImportItem> items{
      item("a", 22, Protocol::Ssh, "u", {"A", "B"}), item("b", 22, Protocol::Ssh, "", {"A", "C"}),
      item("c", 3389, Protocol::Rdp, "", {}),        item("d", 22, Protocol::Ssh, "", {"A", "B"}),
      item("e", 22, Protocol::Ssh, "", {"X"}),       item("f", 22, Protocol::Ssh, "", {"D", "X"})};
  items[0].keyPath = "/home/u/.ssh/id_ed25519";
  items[2].keyPath = "C:\\k.ppk";  // RDP: no key authentication
  items[3].duplicate = true;       // created like any other
  const auto tree = build_import_tree(items, "Imported");
  // Root first, then each folder when first needed, after its parent; equal names under two parents differ.
  std::vector<std::string> folders;
  std::map<Uuid, std::string> path_of;
  for (const auto& f : tree.folders) {
    path_of[f.id] = f.parentId ? path_of.at(*f.parentId) + "/" + f.name : f.name;
    folders.push_back(path_of[f.id]);
  }
  EXPECT_EQ(folders, (std::vector<std::string>{"Imported", "Imported/A", "Imported/A/B", "Imported/A/C", "Imported/X",
                                               "Imported/D", "Imported/D/X"}));
  EXPECT_FALSE(tree.folders[0].parentId.has_value());
  ASSERT_EQ(tree.connections.size(), items.size());
  std::vector<std::string> placed;
  std::set<Uuid> ids;
  for (const auto& f : tree.folders) ids.insert(f.id);
  for (const auto& c : tree.connections) {
    placed.push_back(c.name + " in " + path_of.at(*c.folderId));
    ids.insert(c.id);
    EXPECT_EQ(c.rdp.width, 1280u);
    EXPECT_EQ(c.rdp.height, 800u);
    EXPECT_FALSE(c.jumpHostId.has_value());
    EXPECT_TRUE(c.tunnels.empty());
  }
  EXPECT_EQ(ids.size(), tree.folders.size() + tree.connections.size());  // every id new
  EXPECT_EQ(placed, (std::vector<std::string>{"a in Imported/A/B", "b in Imported/A/C", "c in Imported",
                                              "d in Imported/A/B", "e in Imported/X", "f in Imported/D/X"}));
  EXPECT_EQ(tree.connections[0].sshAuth, model::SshAuth(model::SshAuth::Key{"/home/u/.ssh/id_ed25519"}));
  EXPECT_EQ(tree.connections[1].sshAuth, model::SshAuth(model::SshAuth::Password{}));
  EXPECT_EQ(tree.connections[2].sshAuth, model::SshAuth(model::SshAuth::Password{}));
  EXPECT_EQ(tree.connections[2].protocol, Protocol::Rdp);
  EXPECT_EQ(tree.connections[2].port, 3389);

  // Nothing to import: one empty root.
  const auto empty = build_import_tree({}, "");
  ASSERT_EQ(empty.folders.size(), 1u);
  EXPECT_EQ(empty.folders[0].name, "");
  EXPECT_TRUE(empty.connections.empty());
}

}  // namespace
