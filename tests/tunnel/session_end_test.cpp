// The tunnels of a real SSH session: they start with the open, and the session's end (a close, or the loss of
// the server) closes the listening ports at once and ends every forwarded connection.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ssh/known_hosts.hpp"
#include "core/ssh_session/session.hpp"
#include "tests/support/sshd.hpp"
#include "tests/tunnel/lists.hpp"
#include "tests/tunnel/net.hpp"

namespace hal::tunnel {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace)
using hal::ssh::test::free_port;
using hal::ssh::test::kPassword;
using hal::ssh::test::kUser;
using hal::ssh::test::Sshd;
using model::Tunnel;
using model::TunnelKind;
using model::TunnelState;

TEST(TunnelSessionEnd, TheEndClosesTheListenersAndEndsTheForwardedConnections) {
  for (const bool kill_server : {false, true}) {
    SCOPED_TRACE(kill_server ? "server lost" : "session closed");
    test::Server echo_server("127.0.0.1", echo);
    Sshd sshd;
    ssh::test::TempDir data;
    Locked<store::TrustStore> known_hosts{data.path() / "known_hosts.json", store::TrustMap{}};
    ssh::ClientConfig config;
    Lists events;
    rt::Runtime runtime{3, 2};
    const std::uint16_t local = free_port("127.0.0.1");
    const std::uint16_t remote = free_port("127.0.0.1");
    ssh::SshOpenRequest request{sshd.address(),
                                kUser,
                                {},
                                {Tunnel{TunnelKind::Local, local, "127.0.0.1", echo_server.port()},
                                 Tunnel{TunnelKind::Remote, remote, "127.0.0.1", echo_server.port()}},
                                ssh::PasswordCredential{SecretString(kPassword)},
                                80,
                                24,
                                sshd.port()};
    auto opened = ssh::test::run(
        runtime,
        ssh_session::SshSession::open(
            std::move(request), ssh::HopContext{&config, ssh::known_hosts_verifier(known_hosts), events.sender()}));
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(events.wait([](const auto& l) {
      return !l.empty() && std::ranges::all_of(l, [](const auto& s) { return s.state == TunnelState::Active; });
    }));

    // Two streams, one through each tunnel.
    const int a = connect_tcp("127.0.0.1", local);
    const int r = connect_tcp("127.0.0.1", remote);
    ASSERT_GE(a, 0);
    ASSERT_GE(r, 0);
    for (const int fd : {a, r}) {
      ASSERT_TRUE(send_all(fd, "ping"));
      EXPECT_EQ(recv_some(fd, 4), "ping");
    }

    if (kill_server) {
      sshd.kill_children();
    } else {
      ssh::ssh_send_close(*opened);
    }
    ASSERT_TRUE(events.wait_closed());
    // The local port refuses at once; the clients see their connections end (a second is plenty; the slack
    // is for a loaded machine under the sanitizers).
    const int late = connect_tcp("127.0.0.1", local);
    EXPECT_LT(late, 0);
    if (late >= 0) ::close(late);
    EXPECT_TRUE(sees_end(a, 3s));
    EXPECT_TRUE(sees_end(r, 3s));
    ::close(a);
    ::close(r);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.closed(), 1);
  }
}

}  // namespace
}  // namespace hal::tunnel
