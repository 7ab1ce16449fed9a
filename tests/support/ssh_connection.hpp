#pragma once
// A login of the test user to a private sshd (with the password unless a credential is given), for the tests
// that need a live connection only; null when it fails.

#include <memory>
#include <optional>

#include "core/ssh/hop.hpp"
#include "tests/support/sshd.hpp"

namespace hal::ssh::test {

inline std::shared_ptr<Connection> connect_test_user(rt::Runtime& runtime, const Sshd& sshd,
                                                     rt::Sender<session::SessionEvent> notices,
                                                     std::optional<SshCredential> credential = std::nullopt) {
  static const ClientConfig config;
  HostKeyVerifier accept = [](std::string_view, std::uint16_t,
                              std::string_view) -> std::expected<HostKeyVerdict, Error> { return HostKeyRemembered{}; };
  const HopContext context{&config, std::move(accept), std::move(notices)};
  if (!credential) credential.emplace(PasswordCredential{SecretString(std::string(kPassword))});
  SshHop hop{sshd.address(), kUser, std::move(*credential), sshd.port()};
  auto connection = run(runtime, ssh_connect_hop(std::move(hop), context, std::nullopt));
  return connection ? *connection : nullptr;
}

}  // namespace hal::ssh::test
