#pragma once
// The credential of one hop, from a saved connection's authentication choice and the vault.

#include <expected>
#include <optional>

#include "core/model/connection.hpp"
#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/ssh/hop.hpp"
#include "core/vault/vault.hpp"

namespace hal::ssh {

// The secret is the typed one (taken over; the vault is then not asked), else the one saved for the
// connection (nothing while the vault is locked or missing); an empty text counts as none. By the
// connection's `sshAuth`: "password" needs a secret ("auth.passwordRequired"); "key" gives its path with the
// secret as passphrase; "vaultKey" needs the unlocked vault ("vault.locked", "vault.missing") and the stored
// key ("vault.keyNotFound"), whose text and passphrase it copies. The vault lock is held only for each
// look-up.
[[nodiscard]] std::expected<SshCredential, Error> resolve_credentials(vault::SharedVault& vault,
                                                                      const model::Connection& connection,
                                                                      std::optional<SecretString> typed);

// The hop of a saved connection with its credential.
[[nodiscard]] SshHop hop_of(const model::Connection& connection, SshCredential credential);

}  // namespace hal::ssh
