/*
 * Builds the whole persistent state in one pass, from the files in the data folder and the
 * system's key store. The four JSON files are read first, and the first one that fails ends the
 * load before the key store or the vault is touched. A key store that cannot be opened does not
 * stop the load: its error text goes to the vault in the key store's place.
 */
#include "app/data_state.hpp"

#include "core/log/log.hpp"
#include "core/runtime/json_file.hpp"
#include "platform/keyring/secret_service.hpp"

namespace hal::app {

std::expected<std::unique_ptr<DataState>, Error> load_data_state(const std::filesystem::path& data_dir,
                                                                 vault::KdfParams kdf) {
  auto tree = read_json_file<model::Tree>(data_dir / "connections.json");
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto known = read_json_file_with(data_dir / "known_hosts.json", model::parse_trust_map);
  if (!known) return std::unexpected(std::move(known.error()));
  auto rdp = read_json_file_with(data_dir / "rdp_trust.json", model::parse_trust_map);
  if (!rdp) return std::unexpected(std::move(rdp.error()));
  auto snippets = read_json_file<std::vector<model::Snippet>>(data_dir / "snippets.json");
  if (!snippets) return std::unexpected(std::move(snippets.error()));

  // The slot takes either a working key store or the text saying why there is none, so the vault
  // is opened on both branches.
  vault::KeystoreSlot keystore;
  if (auto service = keyring::init_os_keystore()) {
    keystore = std::make_unique<keyring::OsKeystore>(std::move(*service), std::string(keyring::kAppService),
                                                     std::string(keyring::kVaultKeyUser));
  } else {
    std::string text = vault::chain_text(service.error());
    log::warn("halcyra::setup", "sem cofre do sistema; a senha do cofre será pedida a cada início: " + text);
    keystore = std::move(text);
  }
  auto opened = vault::Vault::open(data_dir / "vault.bin", std::move(keystore), kdf);

  // The values follow the field order of DataState. The two trust stores have the same type, so
  // swapping them would still compile and would save each one's entries to the other's file.
  return std::unique_ptr<DataState>(new DataState{
      store::SharedStore(std::move(tree->path), std::move(tree->data)),
      Locked<store::TrustStore>(std::move(known->path), std::move(known->data)),
      Locked<store::TrustStore>(std::move(rdp->path), std::move(rdp->data)),
      store::SharedSnippets(std::move(snippets->path), std::move(snippets->data)),
      vault::SharedVault(std::move(opened)),
  });
}

}  // namespace hal::app
