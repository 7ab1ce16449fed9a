/*
 * Turns a connection's auth setting into the credential to log in with, taking a typed secret
 * before the vault's, and packs such a credential with host, user and port into a hop.
 */
#include "core/ssh/credentials.hpp"

namespace hal::ssh {

std::expected<SshCredential, Error> resolve_credentials(vault::SharedVault& vault, const model::Connection& connection,
                                                        std::optional<SecretString> typed) {
  std::optional<SecretString> secret = std::move(typed);
  if (!secret) secret = vault.lock()->secret(connection.id);
  // A typed but empty secret has already skipped the vault lookup; here it becomes none, so
  // password auth fails and a key file goes without a passphrase.
  if (secret && secret->empty()) secret.reset();

  if (std::holds_alternative<model::SshAuthPassword>(connection.sshAuth)) {
    if (!secret) return std::unexpected(UserError("auth.passwordRequired"));
    return PasswordCredential{std::move(*secret)};
  }
  if (const auto* key = std::get_if<model::SshAuthKey>(&connection.sshAuth)) {
    return KeyFileCredential{std::filesystem::path(key->path), std::move(secret)};
  }
  const auto& stored_id = std::get<model::SshAuthVaultKey>(connection.sshAuth).keyId;
  // Held until the return, as `stored` points into the vault while its key is copied.
  auto v = vault.lock();
  auto unlocked = v->unlocked();
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  const auto* stored = (*unlocked)->key(stored_id);
  if (stored == nullptr) return std::unexpected(UserError("vault.keyNotFound"));
  return VaultKeyCredential{stored->pem, stored->passphrase};
}

SshHop hop_of(const model::Connection& connection, SshCredential credential) {
  return SshHop{connection.host, connection.username, std::move(credential), connection.port};
}

}  // namespace hal::ssh
