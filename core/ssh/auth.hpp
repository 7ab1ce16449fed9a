#pragma once
// The steps of a hop that follow the handshake, on the connection's own thread: the host-key check and the
// one authentication method of the hop's credential.

#include <libssh/libssh.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/error.hpp"
#include "core/runtime/queue.hpp"
#include "core/session/event.hpp"
#include "core/ssh/hop.hpp"

namespace hal::ssh {

// "<algorithm> SHA256:<43 base64 characters>": the SSH-2 name of the key type (an RSA key is always
// "ssh-rsa") and the OpenSSH SHA-256 fingerprint of the key's wire form, without padding.
[[nodiscard]] std::expected<std::string, Error> host_key_fingerprint(ssh_key key);

// Trust on first use: a known key passes, a new one is remembered by the verifier and announced with the
// notice "ssh.hostTrusted" {target, fingerprint}, a changed one fails with "ssh.hostKeyChanged" {target,
// expected, got} (nothing stored). The verifier's own failure is returned as it is.
[[nodiscard]] std::expected<void, Error> check_host_key(ssh_session session, const std::string& host,
                                                        std::uint16_t port, const HostKeyVerifier& verify,
                                                        const rt::Sender<session::SessionEvent>& events);

// An owned libssh key.
struct KeyDeleter {
  void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// Exactly one method, the one of the hop's credential; "ssh.loadKey" {path}, "ssh.vaultKeyDecode",
// "ssh.authFailed" {user}, or libssh's text for a transport failure.
[[nodiscard]] std::expected<void, Error> authenticate(ssh_session session, const SshHop& hop);

}  // namespace hal::ssh
