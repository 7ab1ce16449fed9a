// Time per tree command with 1,000 and 10,000 saved connections (tree_list, tree_save_connection), and the
// vault unlock with the start-up cost (64 MiB, 3 passes, 1 lane). Goal: tree commands under 5 ms at 1,000
// connections, growing no worse than linearly.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/store/commands.hpp"
#include "core/vault/commands.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace hal::store;
using hal::vault::SharedVault;
using hal::vault::tree_list;
using hal::vault::tree_save_connection;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Needs n of at least 20: fewer gives no folders, and the modulo by tree.folders.size() below
// would divide by zero. With n = 1000 there are 50 folders, filled in turn with 20 connections
// each.
hal::model::Tree make_tree(std::size_t n) {
  hal::model::Tree tree;
  for (std::size_t f = 0; f < n / 20; ++f) {
    tree.folders.push_back({hal::Uuid::random(), std::nullopt, "folder " + std::to_string(f)});
  }
  for (std::size_t i = 0; i < n; ++i) {
    hal::model::Connection c;
    c.id = hal::Uuid::random();
    c.folderId = tree.folders[i % tree.folders.size()].id;
    c.name = "server-" + std::to_string(i);
    c.host = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    c.port = 22;
    c.username = "admin";
    // Connection 11 jumps through 10, 21 through 20. The target is already in the list, and its
    // index ends in 0, so it has no jump host itself and no chains form.
    if (i % 10 == 1) c.jumpHostId = tree.connections[i - 1].id;
    if (i % 7 == 0) c.tunnels = {{hal::model::TunnelKind::Local, 8080, "db", 5432}};
    tree.connections.push_back(std::move(c));
  }
  return tree;
}

void run(const fs::path& dir, std::size_t n) {
  SharedStore store(dir / ("connections-" + std::to_string(n) + ".json"), make_tree(n));
  SharedVault vault(hal::vault::Vault::open(dir / "none.bin", std::string("none"), hal::vault::kDefaultKdf));
  const int rounds = 50;
  auto t = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    auto snap = tree_list(vault, store);
    if (!snap || snap->connections.size() != n) std::abort();
  }
  const double list_ms = ms_since(t) / rounds;
  // A copy, made within this one statement, so the temporary that lock() returns is gone before
  // the timed saves use the store.
  hal::model::Connection edited = store.lock()->tree().connections[n / 2];
  t = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    // The id stays the same while the name differs each round, so every save carries a changed
    // connection.
    edited.name = "edited " + std::to_string(r);
    auto snap = tree_save_connection(vault, store, edited, std::nullopt, false);
    if (!snap) std::abort();
  }
  const double save_ms = ms_since(t) / rounds;
  std::printf("%6zu connections: tree_list %8.3f ms  tree_save_connection %8.3f ms\n", n, list_ms, save_ms);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/halcyra-bench-store-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl must be a writable array and is read only
  // afterwards.
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  run(dir, 1000);
  run(dir, 10000);

  {
    SharedVault vault(hal::vault::Vault::open(dir / "vault.bin", std::string("none"), hal::vault::kDefaultKdf));
    if (!vault.create("benchmark password", false)) return 1;
    // The outer lock() gives access to the vault, the inner one locks it, so that the first timed
    // unlock starts from a locked vault.
    if (!vault.lock()->lock()) return 1;
    const int rounds = 5;
    double total = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto t = Clock::now();
      if (!vault.unlock("benchmark password", false)) return 1;
      // Added before the vault is locked again, so the total holds unlocking time only.
      total += ms_since(t);
      if (!vault.lock()->lock()) return 1;
    }
    std::printf("vault unlock (65536 KiB, 3 passes, 1 lane): %.1f ms\n", total / rounds);
  }
  fs::remove_all(dir);
  return 0;
}
