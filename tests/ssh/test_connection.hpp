#pragma once
// A password login of the test user to a private sshd, for the tests that need a live connection only.

#include <memory>

#include "core/ssh/hop.hpp"
#include "tests/ssh/sshd.hpp"

namespace hal::ssh::test {

inline std::shared_ptr<Connection> connect_test_user(rt::Runtime& runtime, const Sshd& sshd,
                                                     rt::Sender<session::SessionEvent> notices) {
  static const ClientConfig config;
  HostKeyVerifier accept = [](std::string_view, std::uint16_t, std::string_view)
      -> std::expected<HostKeyVerdict, Error> { return HostKeyRemembered{}; };
  const HopContext context{&config, std::move(accept), std::move(notices)};
  SshHop hop{sshd.address(), kUser, PasswordCredential{SecretString(std::string(kPassword))}, sshd.port()};
  auto connection = run(runtime, ssh_connect_hop(std::move(hop), context, std::nullopt));
  return connection ? *connection : nullptr;
}

}  // namespace hal::ssh::test
