/*
 * Exposes the vault's SSH keys and its backups as commands over one shared DataState. A body
 * passes the parts an operation needs to keys:: or vault::, and reply_of turns the result or its
 * error into the reply. The state is captured by reference and must outlive the dispatcher. No
 * body takes a lock, although a blocking command can overlap an inline one on the same vault and
 * store, so exclusion has to come from the functions called.
 */
#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "core/keys/key_commands.hpp"
#include "core/vault/backup.hpp"

namespace hal::app {
void register_key_commands(Dispatcher& d, DataState& s) {
  // An import reads a file and derives a protected key's key (as slow as the file asks): on the blocking pool.
  d.add<std::string, Opt<SecretString>, Opt<std::string>, Opt<SecretString>>(
      "vault_key_import", Exec::Blocking, {"name", "pem", "path", "passphrase"},
      [&s](const std::string& name, const std::optional<SecretString>& pem, const std::optional<std::string>& path,
           const std::optional<SecretString>& passphrase) {
        // Only the type changes here: a given path becomes a filesystem path and a missing one
        // stays missing. The pem text and the file are both passed on, so the choice between them,
        // or the refusal of neither, belongs to vault_key_import.
        const auto file = path ? std::optional<std::filesystem::path>(*path) : std::nullopt;
        return reply_of(keys::vault_key_import(s.vault, s.store, name, pem, file, passphrase));
      });
  d.add<std::string, std::string>("vault_key_generate", Exec::Inline, {"name", "comment"},
                                  [&s](const std::string& name, const std::string& comment) {
                                    return reply_of(keys::vault_key_generate(s.vault, s.store, name, comment));
                                  });
  d.add<Uuid, std::string>("vault_key_rename", Exec::Inline, {"keyId", "name"},
                           [&s](const Uuid& id, const std::string& name) {
                             return reply_of(keys::vault_key_rename(s.vault, s.store, id, name));
                           });
  d.add<Uuid>("vault_key_delete", Exec::Inline, {"keyId"},
              [&s](const Uuid& id) { return reply_of(keys::vault_key_delete(s.vault, s.store, id)); });
  d.add<Uuid, std::filesystem::path>("vault_key_export", Exec::Inline, {"keyId", "path"},
                                     [&s](const Uuid& id, const std::filesystem::path& path) {
                                       // Unlike the other key commands, the export is given the
                                       // vault but not the store.
                                       return reply_of(keys::vault_key_export(s.vault, id, path));
                                     });

  // The backup commands run an Argon2id derivation and file I/O: off the window's thread.
  d.add<SecretString, std::filesystem::path>(
      "vault_export", Exec::Blocking, {"password", "path"},
      [&s](const SecretString& password, const std::filesystem::path& path) {
        // A backup spans three parts: the vault, the connection store and the known hosts. The
        // import below takes the same three, so a part added to one needs its counterpart in the
        // other.
        return reply_of(vault::vault_export(s.vault, s.store, s.known_hosts, password, path));
      });
  d.add<SecretString, std::filesystem::path, bool>(
      "vault_import", Exec::Blocking, {"password", "path", "remember"},
      [&s](const SecretString& password, const std::filesystem::path& path, bool remember) {
        return reply_of(vault::vault_import(s.vault, s.store, s.known_hosts, password, path, remember));
      });
}

}  // namespace hal::app
