// The rules of the saved-connections tree, its file, and its failed writes.
#include "core/store/connection_store.hpp"

#include "core/runtime/json_file.hpp"
#include "tests/store/fixture.hpp"
#include "tests/support/failing_writes.hpp"

#include <optional>

namespace {

using namespace halcyra_test;
using hal::store::ConnectionStore;
using hal::store::jump_chain;
using hal::store::Tree;
using hal::store::validate_tunnels;

// Each test works on a bare ConnectionStore without a vault. Most of them check the result code,
// the tree in memory and sometimes the file, because a refused change must leave the tree as it
// was.
class ConnectionStoreTest : public DataFolder {
 protected:
  // The given tree is taken without the checks of save_folder and save_connection, and nothing
  // needs to be on disk beforehand.
  ConnectionStore make(Tree tree = {}) { return ConnectionStore(dir_ / "connections.json", std::move(tree)); }
};

TEST_F(ConnectionStoreTest, FolderParentsAndCycles) {
  auto store = make();
  ASSERT_EQ(code_of(store.save_folder(folder(1))), "ok");
  ASSERT_EQ(code_of(store.save_folder(folder(2, 1))), "ok");
  ASSERT_EQ(code_of(store.save_folder(folder(3, 2))), "ok");
  // A copy, not a reference, so that each refused save can be compared with the tree as it stood.
  const Tree before = store.tree();
  struct Case {
    Folder f;
    const char* code;
  };
  // The same self-reference gets two codes: new folder 4 under 4 has no parent to find, while
  // stored folder 1 under 1 finds its parent and closes a ring.
  const Case cases[] = {
      {folder(4, 9), "store.parentMissing"},
      {folder(4, 4), "store.parentMissing"},  // a new folder naming itself: no such folder yet
      {folder(1, 1), "store.cycle"},
      {folder(1, 3), "store.cycle"},  // under its own grandchild
      {folder(2, 3), "store.cycle"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(store.save_folder(c.f)), c.code);
    EXPECT_EQ(store.tree(), before);
  }
  // Moving a folder elsewhere is fine and keeps its place in the list.
  ASSERT_EQ(code_of(store.save_folder(folder(3, 1, "renamed"))), "ok");
  // Index 2 is where folder 3 was first added; a save with a known id replaces the entry instead
  // of appending one.
  EXPECT_EQ(store.tree().folders[2].name, "renamed");
  EXPECT_EQ(store.tree().folders[2].parentId, id_of(1));
}

// The port parameter names the listening port for a duplicate or a bad destination, but the
// offending port itself for tunnel.badPort.
TEST_F(ConnectionStoreTest, TunnelRules) {
  auto t = [](TunnelKind k, std::uint16_t listen, std::string dest, std::uint16_t port) {
    return Tunnel{k, listen, std::move(dest), port};
  };
  using K = TunnelKind;
  struct Case {
    std::vector<Tunnel> tunnels;
    const char* code;
    const char* port;
  };
  // Local and dynamic tunnels compete for the same listening ports, so 8080 twice is a duplicate;
  // a remote tunnel may use 8080 beside a local one. A dynamic tunnel needs no destination. A
  // destination of only spaces counts as empty, the wide space U+3000 included.
  const Case cases[] = {
      {{}, "ok", "-"},
      {{t(K::Local, 8080, "db", 5432), t(K::Remote, 8080, "web", 80)}, "ok", "-"},
      {{t(K::Local, 8080, "db", 5432), t(K::Dynamic, 8080, "", 0)}, "tunnel.duplicate", "8080"},
      {{t(K::Remote, 9000, "a", 1), t(K::Remote, 9000, "b", 2)}, "tunnel.duplicate", "9000"},
      {{t(K::Dynamic, 1080, "", 0)}, "ok", "-"},
      {{t(K::Dynamic, 0, "", 0)}, "tunnel.badPort", "0"},
      {{t(K::Local, 0, "db", 1)}, "tunnel.badPort", "0"},
      {{t(K::Local, 9000, " \t\u3000", 22)}, "tunnel.badDest", "9000"},
      {{t(K::Remote, 9001, "db", 0)}, "tunnel.badPort", "0"},
      {{t(K::Local, 7000, "", 0), t(K::Local, 0, "", 0)}, "tunnel.badDest", "7000"},  // the first error
  };
  for (const auto& c : cases) {
    auto r = validate_tunnels(c.tunnels);
    EXPECT_EQ(code_of(r), c.code) << c.tunnels.size();
    // param_of gives "-" for a success, which is why the accepted rows expect that.
    EXPECT_EQ(param_of(r, "port"), c.port);
  }
}

// Goes through the checks that depend on the protocol, and through what is cleared before a
// connection is stored.
TEST_F(ConnectionStoreTest, ConnectionChecks) {
  auto store = make();
  ASSERT_EQ(code_of(store.save_folder(folder(1))), "ok");
  auto in_folder = conn(10, "a");
  // Only folder 1 exists, so the link to 2 is refused rather than dropped. A merge treats such a
  // link differently.
  in_folder.folderId = id_of(2);
  EXPECT_EQ(code_of(store.save_connection(in_folder)), "store.folderMissing");

  // RDP and serial connections lose jump host and tunnels, even invalid ones, without a tunnel error.
  auto rdp = conn(11, "rdp", Protocol::Rdp, 99);
  // Jump host 99 does not exist and port 0 is invalid; either would be refused for SSH. The save
  // succeeds because both are cleared for RDP.
  rdp.tunnels = {Tunnel{TunnelKind::Local, 0, "", 0}};
  ASSERT_EQ(code_of(store.save_connection(rdp)), "ok");
  EXPECT_FALSE(store.tree().connections[0].jumpHostId);
  EXPECT_TRUE(store.tree().connections[0].tunnels.empty());

  // For a serial connection the host field holds the port name. The network port is set to 4242 to
  // show that it is not kept.
  auto serial = [](std::string host, std::uint32_t baud, std::uint8_t data, std::uint8_t stop) {
    auto c = conn(12, "com", Protocol::Serial);
    c.host = std::move(host);
    c.port = 4242;
    c.serial.baudRate = baud;
    c.serial.dataBits = data;
    c.serial.stopBits = stop;
    return c;
  };
  struct Case {
    Connection c;
    const char* code;
  };
  // Each row breaks one value. Data bits 4 and 9 and stop bits 0 and 3 are refused, while the
  // later save with 5 and 2 passes.
  const Case cases[] = {
      {serial("  ", 9600, 8, 1), "serial.noPort"},       {serial("COM3", 0, 8, 1), "serial.badOptions"},
      {serial("COM3", 9600, 4, 1), "serial.badOptions"}, {serial("COM3", 9600, 9, 1), "serial.badOptions"},
      {serial("COM3", 9600, 8, 0), "serial.badOptions"}, {serial("COM3", 9600, 8, 3), "serial.badOptions"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(store.save_connection(c.c)), c.code);
  // Still only the RDP connection: none of the refused serial ones was added.
  EXPECT_EQ(store.tree().connections.size(), 1u);
  ASSERT_EQ(code_of(store.save_connection(serial(" COM3 ", 115200, 5, 2))), "ok");
  EXPECT_EQ(store.tree().connections[1].port, 0);
  // Blanks count only for the emptiness check, so a reader of this field has to expect them.
  EXPECT_EQ(store.tree().connections[1].host, " COM3 ");  // stored untrimmed
}

// Covers the walk from a connection through its jump hosts: order, depth limit, and which
// connection an error names.
TEST_F(ConnectionStoreTest, JumpChains) {
  // 1 <- 2 <- 3 <- 4 <- 5 <- 6 <- 7: connection 6 has five jump hosts, 7 would have six.
  auto store = make();
  ASSERT_EQ(code_of(store.save_connection(conn(1, "h1"))), "ok");
  // The order matters: each save needs its jump host to be stored already, or it would fail with
  // conn.jumpMissing.
  for (int i = 2; i <= 6; ++i)
    ASSERT_EQ(code_of(store.save_connection(conn(i, "h" + std::to_string(i), Protocol::Ssh, i - 1))), "ok");
  auto chain = jump_chain(store.tree(), id_of(6));
  ASSERT_TRUE(chain.has_value());
  // The chain leaves out connection 6 itself and holds its jump hosts 1 to 5, the nearest to this
  // machine first.
  ASSERT_EQ(chain->size(), 5u);
  EXPECT_EQ((*chain)[0]->name, "h1");  // reached directly from this machine
  EXPECT_EQ((*chain)[4]->name, "h5");
  // With 7 behind 6 the chain would be 1 to 6, one more than the limit of five.
  auto deep = store.save_connection(conn(7, "h7", Protocol::Ssh, 6));
  EXPECT_EQ(code_of(deep), "conn.jumpTooDeep");
  EXPECT_EQ(param_of(deep, "max"), "5");

  ASSERT_EQ(code_of(store.save_connection(conn(20, "desk", Protocol::Rdp))), "ok");
  struct Case {
    Connection c;
    const char* code;
    const char* name;
  };
  // The name in the error depends on the fault: a missing jump host names the connection that
  // points to it, a wrong protocol names the jump host, and a loop names the connection reached
  // twice.
  const Case cases[] = {
      {conn(30, "self", Protocol::Ssh, 30), "conn.jumpLoop", "self"},
      {conn(31, "lost", Protocol::Ssh, 77), "conn.jumpMissing", "lost"},
      {conn(32, "via-rdp", Protocol::Ssh, 20), "conn.jumpNotSsh", "desk"},
      {conn(1, "h1", Protocol::Ssh, 3), "conn.jumpLoop", "h1"},  // 1 -> 3 -> 2 -> 1, saved as 1
  };
  for (const auto& c : cases) {
    const Tree before = store.tree();
    auto r = store.save_connection(c.c);
    EXPECT_EQ(code_of(r), c.code) << c.c.name;
    EXPECT_EQ(param_of(r, "name"), c.name) << c.c.name;
    // A refused edit of an existing connection must not leave its new link behind; the last row
    // would otherwise put a loop into the tree.
    EXPECT_EQ(store.tree(), before);
  }
  // A through B through C back to B names B.
  Tree loop;
  // Set up by hand, because save_connection would refuse the loop. The walk goes 40, 41, 42, 41,
  // so B is the first one met twice, although the question was about A.
  loop.connections = {conn(40, "A", Protocol::Ssh, 41), conn(41, "B", Protocol::Ssh, 42),
                      conn(42, "C", Protocol::Ssh, 41)};
  auto looped = jump_chain(loop, id_of(40));
  EXPECT_EQ(code_of(looped), "conn.jumpLoop");
  EXPECT_EQ(param_of(looped, "name"), "B");
  EXPECT_EQ(code_of(jump_chain(loop, id_of(99))), "conn.notFound");

  // A jump host may become RDP; those using it keep their link.
  ASSERT_EQ(code_of(store.save_connection(conn(1, "h1", Protocol::Rdp))), "ok");
  // Index 1 is h2. Saving a connection does not recheck the others that jump through it, so stored
  // links may point at a host that is no longer SSH.
  EXPECT_EQ(store.tree().connections[1].jumpHostId, id_of(1));
}

// Removing a folder takes everything below it, at any depth, and mends links from outside.
TEST_F(ConnectionStoreTest, DeleteFolderWithContents) {
  Tree tree;
  tree.folders = {folder(1), folder(2, 1), folder(3, 2), folder(4)};
  tree.connections = {conn(10, "top"), conn(11, "deep"), conn(12, "other"), conn(13, "uses-deep", Protocol::Ssh, 11)};
  // Folder 3 lies two levels below folder 1, so this connection is found only if the removal goes
  // down the whole branch.
  tree.connections[1].folderId = id_of(3);
  tree.connections[0].folderId = id_of(1);
  tree.connections[2].folderId = id_of(4);
  auto store = make(tree);
  auto removed = store.remove(id_of(1));
  ASSERT_TRUE(removed.has_value());
  // The result lists the removed connections in list order, without the removed folders 1, 2 and
  // 3.
  EXPECT_EQ(*removed, (std::vector<hal::Uuid>{id_of(10), id_of(11)}));
  ASSERT_EQ(store.tree().folders.size(), 1u);
  ASSERT_EQ(store.tree().connections.size(), 2u);
  EXPECT_EQ(store.tree().connections[1].name, "uses-deep");
  // Its jump host 11 was deleted with the folder. The connection stays and loses the link instead
  // of pointing at nothing.
  EXPECT_FALSE(store.tree().connections[1].jumpHostId);

  // An unknown id removes nothing and still writes the file.
  fs::remove(dir_ / "connections.json");
  auto none = store.remove(id_of(99));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::exists(dir_ / "connections.json"));
}

// A merge repairs what a single save would refuse. Records with a known id are replaced in place,
// new ones are appended, and links that cannot stand are cleared.
TEST_F(ConnectionStoreTest, MergeRepairsLinks) {
  Tree stored;
  stored.folders = {folder(1), folder(2)};
  stored.connections = {conn(10, "first"), conn(11, "second")};
  auto store = make(stored);
  Tree incoming;
  // Folders 3 and 4 are each other's parents, 5 has an unknown parent, and 1 replaces a stored
  // folder.
  incoming.folders = {folder(3, 4), folder(4, 3), folder(5, 77), folder(1, {}, "renamed")};
  auto orphan = conn(20, "orphan");
  orphan.folderId = id_of(66);
  auto looping = conn(21, "loop", Protocol::Ssh, 21);
  looping.tunnels = {Tunnel{TunnelKind::Local, 0, "", 0}};  // kept unvalidated
  incoming.connections = {conn(11, "second-new"), orphan, looping, conn(22, "via-missing", Protocol::Ssh, 88),
                          conn(23, "fine", Protocol::Ssh, 10)};
  ASSERT_EQ(code_of(store.merge(incoming)), "ok");
  const auto& t = store.tree();
  // Two stored folders plus 3, 4 and 5; folder 1 adds none.
  ASSERT_EQ(t.folders.size(), 5u);
  EXPECT_EQ(t.folders[0].name, "renamed");  // replaced in place
  EXPECT_FALSE(t.folders[2].parentId);      // 3 -> 4 -> 3: the first becomes top level
  // Once 3 is at the top level, 4 below 3 is valid again, so only one link of the ring is cut.
  EXPECT_EQ(t.folders[3].parentId, id_of(3));
  EXPECT_FALSE(t.folders[4].parentId);  // parent exists nowhere
  ASSERT_EQ(t.connections.size(), 6u);
  EXPECT_EQ(t.connections[1].name, "second-new");
  EXPECT_FALSE(t.connections[2].folderId);
  EXPECT_FALSE(t.connections[3].jumpHostId);
  // save_connection would answer tunnel.badPort for this tunnel; a merge lets it through.
  EXPECT_EQ(t.connections[3].tunnels.size(), 1u);
  EXPECT_FALSE(t.connections[4].jumpHostId);
  // Connection 10 is only in the stored tree, so links are judged against the combined tree and
  // not the incoming part alone.
  EXPECT_EQ(t.connections[5].jumpHostId, id_of(10));
}

// Pins the exact text of the file, then reads it back with an additional key and with a required
// one taken away.
TEST_F(ConnectionStoreTest, FileForm) {
  auto store = make();
  ASSERT_EQ(code_of(store.save()), "ok");
  // Two spaces of indentation, empty lists on one line and no line break at the end.
  EXPECT_EQ(slurp(dir_ / "connections.json"), "{\n  \"folders\": [],\n  \"connections\": []\n}");
  ASSERT_EQ(code_of(store.save_folder(folder(1, {}, "Ünïcode"))), "ok");
  auto c = conn(2, "web");
  c.folderId = id_of(1);
  ASSERT_EQ(code_of(store.save_connection(c)), "ok");
  const std::string text = slurp(dir_ / "connections.json");
  // rfind with position 0 tests for a prefix: the text has to start with this, and later parts are
  // left open.
  EXPECT_EQ(text.rfind("{\n  \"folders\": [\n    {\n      \"id\": \"00000000-0000-4000-8000-000000000001\",\n"
                       "      \"parentId\": null,\n      \"name\": \"Ünïcode\"\n    }\n  ],\n",
                       0),
            0u)
      << text;
  // An absent link is written as null rather than left out.
  EXPECT_NE(text.find("\"jumpHostId\": null,\n      \"tunnels\": [],\n      \"serial\": {\n"), std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');

  // Reading it back gives the same tree; an extra key is dropped by the next save.
  auto loaded = hal::read_json_file<Tree>(dir_ / "connections.json");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->data, store.tree());
  std::string with_extra = text;
  // Puts the unknown key inside the connection object, right before its name.
  with_extra.insert(with_extra.find("\"name\": \"web\""), "\"notes\": [1, 2],\n      ");
  std::ofstream(dir_ / "connections.json", std::ios::binary | std::ios::trunc) << with_extra;
  auto extra = hal::read_json_file<Tree>(dir_ / "connections.json");
  ASSERT_TRUE(extra.has_value()) << extra.error().display();
  ConnectionStore reloaded(dir_ / "connections.json", extra->data);
  ASSERT_EQ(code_of(reloaded.save()), "ok");
  // Byte for byte the earlier text, so the added key is gone and nothing else moved.
  EXPECT_EQ(slurp(dir_ / "connections.json"), text);

  std::string no_kind = text;
  // 18 is the length of the searched text, quotes included. The replacement keeps the JSON well
  // formed, so the read fails over the absent kind and not over syntax.
  no_kind.replace(no_kind.find("\"kind\": \"password\""), 18, "\"other\": 1");
  std::ofstream(dir_ / "connections.json", std::ios::binary | std::ios::trunc) << no_kind;
  auto broken = hal::read_json_file<Tree>(dir_ / "connections.json");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(code_of(broken.error()), "file.parse");
}

// Failures: a parent that is a regular file, a write that fails after the temporary file was made, a target
// that is a non-empty folder. The change stays in memory and reaches the file with the next good write.
TEST_F(ConnectionStoreTest, FailedWritesKeepTheChange) {
  // The code "text" marks a case whose error is expected to have no user error, so there is no
  // code to compare.
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> prepare;  // gives the target path
    std::function<void(const fs::path&)> repair;
    const char* code;
    bool writes_fail = false;
  };
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"parent is a file",
       [](const fs::path& d) {
         // A plain file now stands where the target's parent folder should be.
         std::ofstream(d / "data") << "x";
         return d / "data" / "connections.json";
       },
       [](const fs::path& d) { fs::remove(d / "data"); }, "text"},
      {"the temporary file cannot be written", [](const fs::path& d) { return d / "connections.json"; }, nothing,
       "file.write", true},
      {"target is a non-empty folder",
       [](const fs::path& d) {
         fs::create_directories(d / "connections.json" / "x");
         return d / "connections.json";
       },
       [](const fs::path& d) { fs::remove_all(d / "connections.json"); }, "file.write"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered folder, so the remains of one cannot disturb the next.
    const fs::path dir = dir_ / std::to_string(++n);
    fs::create_directories(dir);
    const fs::path target = c.prepare(dir);
    ConnectionStore store(target, {});
    // An optional, so that the failure can be ended by hand in mid-loop, before the repair and the
    // second save.
    std::optional<hal::testing::FailingWrites> failing;
    if (c.writes_fail) failing.emplace();
    auto r = store.save_folder(folder(1));
    failing.reset();
    ASSERT_FALSE(r.has_value()) << c.what;
    if (std::string(c.code) == "text") {
      EXPECT_EQ(r.error().as_user(), nullptr) << c.what;
    } else {
      EXPECT_EQ(code_of(r), c.code) << c.what;
    }
    EXPECT_EQ(store.tree().folders.size(), 1u) << c.what;
    c.repair(dir);
    // Only the connection is saved here, yet the folder is found in the file below: each save
    // writes the whole tree, including what an earlier write failed to store.
    ASSERT_EQ(code_of(store.save_connection(conn(2, "next"))), "ok") << c.what;
    auto loaded = hal::read_json_file<Tree>(target);
    ASSERT_TRUE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded->data.folders.size(), 1u) << c.what;
    EXPECT_EQ(loaded->data.connections.size(), 1u) << c.what;
  }
}

}  // namespace
