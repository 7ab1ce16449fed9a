// Server keys that change on a real server: freerdp-shadow-cli restarted with another certificate in its own
// HOME (self-signed, or signed by a certificate authority that FreeRDP's own folder trusts), and the security
// negotiation against servers that offer other layers: xrdp with standard RDP security only, and shadow
// with TLS alone, where the login is checked after the connection.
#include <gtest/gtest.h>

#include "tests/rdp/fake_server.hpp"
#include "tests/rdp/harness.hpp"

namespace {

using namespace hal;
using namespace std::chrono_literals;
using hal::rdp::test::Certificate;
using hal::rdp::test::Channel;
using hal::rdp::test::eventually;

const std::string kKeyChangeId = "6f1c2a10-0000-4000-8000-000000000041";

class RdpKeyChangeTest : public rdp::test::CommandsFixture {
 protected:
  static void SetUpTestSuite() {
    rdp::test::log_to_stderr();
    desk_ = new rdp::test::ShadowDesk("halcyra-rdp-keys", 1280, 800);
  }
  static void TearDownTestSuite() { delete desk_; }

  std::string target() const { return "127.0.0.1:" + std::to_string(desk_->shadow.port()); }
  std::string notice(const std::string& code, const std::string& fingerprint) const {
    return "3{\"code\":\"" + code + "\",\"params\":{\"fingerprint\":\"" + fingerprint + "\",\"target\":\"" + target() +
           "\"}}";
  }
  std::string changed(const std::string& expected, const std::string& got) const {
    return R"({"parts":[{"code":"rdp.certChanged","params":{"expected":")" + expected + R"(","got":")" + got +
           R"(","target":")" + target() + R"("}}]})";
  }
  // Opens, expects a running session with these notices, and closes it again.
  void open_and_close(const std::vector<std::string>& notices, const std::string& extra = "") {
    auto ch = std::make_shared<Channel>();
    auto [good, reply] = extra.empty() ? open(kKeyChangeId, ch) : open(kKeyChangeId, ch, extra);
    ASSERT_TRUE(good) << reply << desk_->shadow_log();
    EXPECT_TRUE(eventually([&] { return ch->has_frame(); }));
    EXPECT_EQ(ch->notices_and_closed(), notices);
    close(session_id(reply));
    ASSERT_TRUE(eventually([&] { return ch->closed(); }));
  }

  static inline rdp::test::ShadowDesk* desk_ = nullptr;
};

TEST_F(RdpKeyChangeTest, ChangedKeyIsRefusedUnlessAccepted) {
  save(kKeyChangeId, "127.0.0.1", desk_->shadow.port());
  const std::string old_fp = desk_->shadow.openssl_fingerprint();
  open_and_close({notice("rdp.certTrusted", old_fp)});

  const Certificate fresh = rdp::test::make_certificate(desk_->dir.path() / "certs", "fresh", "127.0.0.1");
  desk_->shadow.restart_with(fresh.crt, fresh.key);
  const std::string new_fp = desk_->shadow.openssl_fingerprint();
  ASSERT_NE(new_fp, old_fp);

  const std::string before = trust_file();
  auto ch = std::make_shared<Channel>();
  auto [good, reply] = open(kKeyChangeId, ch);
  EXPECT_FALSE(good);
  EXPECT_EQ(reply, changed(old_fp, new_fp));
  EXPECT_TRUE(ch->notices_and_closed().empty());
  EXPECT_EQ(trust_file(), before);
  EXPECT_TRUE(sessions_->infos().empty());

  open_and_close({notice("rdp.certReplaced", new_fp)}, std::string(R"("secret":")") + rdp::test::kPassword +
                                                           R"(","remember":false,"acceptNewCertificate":true)");
  EXPECT_EQ(state_->rdp_trust.lock()->map().at(target()), new_fp);
}

// A certificate that FreeRDP would trust by itself (its authority sits in FreeRDP's certificate folder, and
// it names the address) is pinned like any other, and a later change is refused all the same.
TEST_F(RdpKeyChangeTest, TrustedAuthorityDoesNotBypassThePin) {
  const auto certs = desk_->dir.path() / "ca";
  const Certificate ca = rdp::test::make_ca(certs);
  const std::string hash = rdp::test::run("openssl x509 -hash -noout -in " + ca.crt.string());
  const auto store = data_.path() / "freerdp" / "certs";
  std::filesystem::create_directories(store);
  std::filesystem::copy_file(ca.crt, store / (hash.substr(0, hash.find('\n')) + ".0"));
  const Certificate signed_one = rdp::test::make_signed_certificate(certs, "one", ca);
  ASSERT_NE(rdp::test::run("openssl verify -CAfile " + ca.crt.string() + " " + signed_one.crt.string()).find(": OK"),
            std::string::npos);
  desk_->shadow.restart_with(signed_one.crt, signed_one.key);

  save(kKeyChangeId, "127.0.0.1", desk_->shadow.port());
  const std::string fp1 = desk_->shadow.openssl_fingerprint();
  open_and_close({notice("rdp.certTrusted", fp1)});

  const Certificate signed_two = rdp::test::make_signed_certificate(certs, "two", ca);
  desk_->shadow.restart_with(signed_two.crt, signed_two.key);
  auto [good, reply] = open(kKeyChangeId, std::make_shared<Channel>());
  EXPECT_FALSE(good);
  EXPECT_EQ(reply, changed(fp1, desk_->shadow.openssl_fingerprint()));
  // FreeRDP kept no store of its own: its folder holds no file but the authority put there.
  for (const auto& e : std::filesystem::recursive_directory_iterator(data_.path() / "freerdp")) {
    EXPECT_TRUE(e.is_directory() || e.path().parent_path() == store) << e.path();
  }
}

// Shadow with TLS alone takes the connection and checks the password afterwards: the open succeeds, and the
// refused login ends the session.
TEST_F(RdpKeyChangeTest, TlsOnlyServerEndsAWrongLogin) {
  rdp::test::Shadow tls_only(desk_->dir.path() / "tls", desk_->display, 0, "tls");
  save(kKeyChangeId, "127.0.0.1", tls_only.port());
  auto ch = std::make_shared<Channel>();
  auto [good, reply] = open(kKeyChangeId, ch, R"("secret":"not-the-password","remember":false)");
  ASSERT_TRUE(good) << reply << rdp::test::run("tail -n 20 " + (desk_->dir.path() / "tls/shadow.log").string());
  const Uuid id = session_id(reply);
  ASSERT_TRUE(eventually([&] { return ch->closed(); })) << ::testing::PrintToString(ch->kinds());
  EXPECT_EQ(ch->kinds().back(), R"(4[{"code":"rdp.connectionLost","params":{}}])");
  EXPECT_TRUE(eventually([&] { return !sessions_->info(id); }));
}

// xrdp with standard RDP security only: the negotiation fails, since that layer is never offered.
TEST_F(RdpKeyChangeTest, RdpSecurityOnlyServerFailsTheNegotiation) {
  const auto dir = desk_->dir.path() / "xrdp";
  std::filesystem::create_directories(dir);
  const std::uint16_t port = rdp::test::free_port();
  std::ofstream(dir / "xrdp.ini") << "[Globals]\nini_version=1\nfork=false\nport=tcp://127.0.0.1:" << port
                                  << "\nsecurity_layer=rdp\ncrypt_level=high\nautorun=vnc\n"
                                  << "[Logging]\nLogFile=" << (dir / "xrdp.log").string()
                                  << "\nLogLevel=INFO\nEnableSyslog=false\n"
                                  << "[vnc]\nname=vnc\nlib=libvnc.so\nusername=na\npassword=na\nip=127.0.0.1\n"
                                  << "port=5900\n";
  rdp::test::Process xrdp({"xrdp", "--nodaemon", "--config", (dir / "xrdp.ini").string()}, {"HOME=" + dir.string()},
                          dir / "xrdp.out");
  ASSERT_TRUE(eventually([&] { return rdp::test::listening(port); }, 5s))
      << rdp::test::run("cat " + (dir / "xrdp.out").string());
  save(kKeyChangeId, "127.0.0.1", port);
  auto ch = std::make_shared<Channel>();
  auto [good, reply] = open(kKeyChangeId, ch);
  EXPECT_FALSE(good);
  EXPECT_EQ(reply.find(R"({"parts":[{"code":"rdp.negotiate")"), 0U) << reply;
  EXPECT_TRUE(ch->notices_and_closed().empty());
  EXPECT_TRUE(state_->rdp_trust.lock()->map().empty());
}

}  // namespace
