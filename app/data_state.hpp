#pragma once
// The persistent part of the application state: the connection store, the two trust stores, the snippet store
// and the vault, each behind its own lock, loaded from the data folder at start-up.

#include "core/model/error.hpp"
#include "core/runtime/locked.hpp"
#include "core/store/commands.hpp"
#include "core/store/trust_store.hpp"
#include "core/vault/commands.hpp"

#include <expected>
#include <filesystem>
#include <memory>

namespace hal::app {

struct DataState {
  store::SharedStore store;
  Locked<store::TrustStore> known_hosts;
  Locked<store::TrustStore> rdp_trust;
  store::SharedSnippets snippets;
  vault::SharedVault vault;
};

// Reads "connections.json", "known_hosts.json", "rdp_trust.json" and "snippets.json" (a missing file is empty;
// one that cannot be read or parsed fails the start with "file.read" or "file.parse" {path}); opens the Secret
// Service (when it is not there, a warning, and its text becomes the snapshot's keystoreError); opens "vault.bin"
// with the remembered key. `kdf` is the cost of new key wraps.
[[nodiscard]] std::expected<std::unique_ptr<DataState>, Error> load_data_state(
    const std::filesystem::path& data_dir, vault::KdfParams kdf = vault::kDefaultKdf);

}  // namespace hal::app
