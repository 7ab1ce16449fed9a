#pragma once
// One hop of an SSH chain: its record, its credential, its label, and `ssh_connect_hop`, which turns it into
// an authenticated connection: a TCP connection for the first hop, a direct-tcpip channel through the
// previous hop for every later one; the host-key check before any authentication; then exactly one
// authentication method, the one the credential names.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/net/resolver.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/event.hpp"
#include "core/ssh/connection.hpp"

namespace hal::ssh {

// How one hop authenticates (the secrets are wiped when dropped).
struct PasswordCredential {
  SecretString password;
};
struct KeyFileCredential {
  std::filesystem::path path;
  std::optional<SecretString> passphrase;
};
struct VaultKeyCredential {
  SecretString pem;
  std::optional<SecretString> passphrase;
};
using SshCredential = std::variant<PasswordCredential, KeyFileCredential, VaultKeyCredential>;

struct SshHop {
  std::string host;
  std::string username;
  SshCredential credential;
  std::uint16_t port = 22;
};

// user@host:port
[[nodiscard]] std::string format_hop_label(const SshHop& hop);
// host:port (no brackets, no user)
[[nodiscard]] std::string hop_target_text(std::string_view host, std::uint16_t port);
// A leading "~" component (separated by / or \) replaced by $HOME, else $USERPROFILE; unchanged when the
// first component is not exactly "~" or neither variable is set.
[[nodiscard]] std::filesystem::path expand_tilde(const std::filesystem::path& path);

// What the trust store answers for a presented host key. `remembered`: the key was not known and has now
// been stored (the check and the store happen under one lock, so two hops reaching the same new server
// produce one entry).
struct HostKeyTrusted {};
struct HostKeyRemembered {};
struct HostKeyChanged {
  std::string expected;
};
using HostKeyVerdict = std::variant<HostKeyTrusted, HostKeyRemembered, HostKeyChanged>;
using HostKeyVerifier = std::function<std::expected<HostKeyVerdict, Error>(std::string_view host, std::uint16_t port,
                                                                           std::string_view fingerprint)>;

// Name resolution of the first hop (core/net/resolver.hpp).
using Resolver = net::Resolver;
using net::system_resolver;

// The settings every hop of one open shares.
struct ClientConfig {
  Liveness liveness;
  Resolver resolver = system_resolver();
};

struct PreviousHop {
  std::shared_ptr<Connection> connection;
  std::string label;
};

struct HopContext {
  const ClientConfig* config = nullptr;
  HostKeyVerifier verify_host_key;
  rt::Sender<session::SessionEvent> events;  // notices ("ssh.hostTrusted", "ssh.jumpConnected")
};

// The hop's authenticated connection, or its error: "ssh.jumpForward" {jump, target}, "net.connect"
// {target} (resolution, TCP, handshake, host-key refusal), "ssh.loadKey" {path}, "ssh.vaultKeyDecode",
// "ssh.authFailed" {user}, "ssh.keyUnusable" {type} (no signature of the key that libssh will make for this
// server), or libssh's text for a transport failure during authentication.
rt::Task<std::expected<std::shared_ptr<Connection>, Error>> ssh_connect_hop(SshHop hop, const HopContext& context,
                                                                            std::optional<PreviousHop> previous);

// Connects a whole chain, outermost jump host first, then the target: pushes "ssh.jumpConnected" {hop} for
// each jump host; wraps a jump host's failure in "ssh.hopJump" {hop} and the target's, behind jump hosts, in
// "ssh.hopTarget" {hop}. The result holds every connection in chain order, the target last.
rt::Task<std::expected<std::vector<std::shared_ptr<Connection>>, Error>> ssh_connect_chain(std::vector<SshHop> jumps,
                                                                                           SshHop target,
                                                                                           const HopContext& context);

}  // namespace hal::ssh
