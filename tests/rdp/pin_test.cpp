// The server-key pin through rdp_open, against the stand-in server that stops after the TLS handshake and
// reports what came after it (whether CredSSP's first message was sent, whether the client came back), and
// the connect's errors before FreeRDP runs (the injected resolver).
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/rdp/fake_server.hpp"
#include "tests/rdp/harness.hpp"

namespace {

using namespace hal;
using namespace std::chrono_literals;
using hal::rdp::test::Certificate;
using hal::rdp::test::Channel;
using hal::rdp::test::eventually;
using hal::rdp::test::FakeTlsServer;

const std::string kPinId = "6f1c2a10-0000-4000-8000-000000000031";
const std::string kOther = "6f1c2a10-0000-4000-8000-000000000032";
// The NTLM signature "NTLMSSP\0" in hex: CredSSP's first message carries NTLM's negotiate message.
const std::string kNtlm = "4e544c4d53535000";

class RdpPinTest : public rdp::test::CommandsFixture {
 protected:
  static void SetUpTestSuite() {
    rdp::test::log_to_stderr();
    dir_ = new hal::testing::TempDir("halcyra-rdp-pin");
    first_ = new Certificate(rdp::test::make_certificate(dir_->path(), "first"));
    second_ = new Certificate(rdp::test::make_certificate(dir_->path(), "second"));
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
    delete dir_;
  }

  // The notice and error texts as the page gets them.
  static std::string notice(const std::string& code, const std::string& fingerprint, const std::string& target) {
    return "3{\"code\":\"" + code + "\",\"params\":{\"fingerprint\":\"" + fingerprint + "\",\"target\":\"" + target +
           "\"}}";
  }
  static std::string changed(const std::string& expected, const std::string& got, const std::string& target) {
    return R"({"parts":[{"code":"rdp.certChanged","params":{"expected":")" + expected + R"(","got":")" + got +
           R"(","target":")" + target + R"("}}]})";
  }
  // Whether a connection after the first `after` ones sent CredSSP's first message after the handshake (when
  // the server ends CredSSP there, FreeRDP may try once more).
  static bool credssp_seen(const FakeTlsServer& server, std::size_t after) {
    for (const auto& line : server.lines("data")) {
      if (std::stoul(line.substr(5)) > after && line.find(kNtlm) != std::string::npos) return true;
    }
    return false;
  }
  static std::size_t connections(const FakeTlsServer& server) { return server.lines("connection").size(); }
  static bool has_line(const FakeTlsServer& server, const std::string& line) {
    const auto all = server.lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::pair<bool, std::string> open_accepting(const std::string& id, const std::shared_ptr<Channel>& ch) {
    return open(
        id, ch,
        std::string(R"("secret":")") + rdp::test::kPassword + R"(","remember":false,"acceptNewCertificate":true)");
  }

  static inline hal::testing::TempDir* dir_ = nullptr;
  static inline Certificate* first_ = nullptr;
  static inline Certificate* second_ = nullptr;
};

// First use, a changed key refused before CredSSP, then accepted.
TEST_F(RdpPinTest, FirstUseChangedKeyAndAcceptedChange) {
  const auto certs = dir_->path() / "served";
  std::filesystem::create_directories(certs);
  const Certificate served{certs / "server.crt", certs / "server.key"};
  std::filesystem::copy_file(first_->crt, served.crt);
  std::filesystem::copy_file(first_->key, served.key);
  FakeTlsServer server(dir_->path(), served);
  ASSERT_NE(server.port(), 0) << server.text();
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  const std::string fp1 = rdp::test::openssl_key_fingerprint(first_->crt);
  const std::string fp2 = rdp::test::openssl_key_fingerprint(second_->crt);
  ASSERT_EQ(fp1.size(), 95U);
  ASSERT_NE(fp1, fp2);
  save(kPinId, "127.0.0.1", server.port());

  // First use: pinned, then CredSSP runs (the stand-in ends it, so the login fails).
  auto ch = std::make_shared<Channel>();
  auto [g1, r1] = open(kPinId, ch);
  EXPECT_FALSE(g1);
  EXPECT_EQ(r1.find(R"({"parts":[{"code":"rdp.login")"), 0U) << r1;
  EXPECT_EQ(ch->notices_and_closed(), (std::vector<std::string>{notice("rdp.certTrusted", fp1, target)}));
  EXPECT_TRUE(has_line(server, "requested 1 b")) << server.text();  // TLS, CredSSP and its extended form
  EXPECT_TRUE(credssp_seen(server, 0)) << server.text();
  EXPECT_NE(trust_file().find("\"" + target + "\": \"" + fp1 + "\""), std::string::npos) << trust_file();

  // The server's key changes: refused after the handshake, before any byte of CredSSP, and not tried again.
  std::filesystem::copy_file(second_->crt, served.crt, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(second_->key, served.key, std::filesystem::copy_options::overwrite_existing);
  const std::string before = trust_file();
  const std::size_t seen = connections(server), data_seen = server.lines("data").size();
  auto ch2 = std::make_shared<Channel>();
  auto [g2, r2] = open(kPinId, ch2);
  EXPECT_FALSE(g2);
  EXPECT_EQ(r2, changed(fp1, fp2, target));
  EXPECT_TRUE(ch2->notices_and_closed().empty());
  const std::string refused = std::to_string(seen + 1);
  EXPECT_TRUE(eventually([&] { return has_line(server, "closed " + refused); })) << server.text();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(connections(server), seen + 1) << server.text();
  EXPECT_EQ(server.lines("data").size(), data_seen) << server.text();
  EXPECT_EQ(trust_file(), before);
  EXPECT_TRUE(sessions_->infos().empty());

  // Accepted: the new key replaces the old one, and CredSSP goes on.
  auto ch3 = std::make_shared<Channel>();
  auto [g3, r3] = open_accepting(kPinId, ch3);
  EXPECT_TRUE(credssp_seen(server, seen + 1)) << server.text();
  EXPECT_FALSE(g3);
  EXPECT_EQ(r3.find(R"({"parts":[{"code":"rdp.login")"), 0U) << r3;
  EXPECT_EQ(ch3->notices_and_closed(), (std::vector<std::string>{notice("rdp.certReplaced", fp2, target)}));
  EXPECT_NE(trust_file().find("\"" + target + "\": \"" + fp2 + "\""), std::string::npos) << trust_file();
}

// One entry per host written in any case and port; the notices show the host as written.
TEST_F(RdpPinTest, HostCaseSharesAnEntryAndPortsDoNot) {
  FakeTlsServer one(dir_->path(), *first_), two(dir_->path(), *first_);
  ASSERT_TRUE(one.port() != 0 && two.port() != 0);
  const std::string fp = rdp::test::openssl_key_fingerprint(first_->crt);
  const std::string p1 = std::to_string(one.port()), p2 = std::to_string(two.port());

  save(kPinId, "LOCALHOST", one.port());
  auto ch = std::make_shared<Channel>();
  (void)open(kPinId, ch);
  EXPECT_EQ(ch->notices_and_closed(), (std::vector<std::string>{notice("rdp.certTrusted", fp, "LOCALHOST:" + p1)}));

  save(kPinId, "localhost", one.port());
  const std::size_t seen = connections(one);
  auto ch2 = std::make_shared<Channel>();
  (void)open(kPinId, ch2);
  EXPECT_TRUE(ch2->notices_and_closed().empty()) << ::testing::PrintToString(ch2->kinds());
  EXPECT_TRUE(credssp_seen(one, seen)) << one.text();

  save(kPinId, "localhost", two.port());
  auto ch3 = std::make_shared<Channel>();
  (void)open(kPinId, ch3);
  EXPECT_EQ(ch3->notices_and_closed(), (std::vector<std::string>{notice("rdp.certTrusted", fp, "localhost:" + p2)}));
  const auto map = state_->rdp_trust.lock()->map();
  EXPECT_EQ(map, (store::TrustMap{{"localhost:" + p1, fp}, {"localhost:" + p2, fp}}));
}

// A connection dropped during the TLS handshake pins nothing.
TEST_F(RdpPinTest, DropDuringTheHandshake) {
  FakeTlsServer server(dir_->path(), *first_, "127.0.0.1", true);
  ASSERT_NE(server.port(), 0);
  save(kPinId, "127.0.0.1", server.port());
  auto ch = std::make_shared<Channel>();
  auto [good, reply] = open(kPinId, ch);
  EXPECT_FALSE(good);
  EXPECT_EQ(reply.find(R"({"parts":[{"code":"rdp.tls")"), 0U) << reply;
  EXPECT_TRUE(has_line(server, "dropped 1")) << server.text();
  EXPECT_TRUE(ch->notices_and_closed().empty());
  EXPECT_TRUE(state_->rdp_trust.lock()->map().empty());
  EXPECT_TRUE(sessions_->infos().empty());
}

// An IPv6 literal: the entry and the notice name it without brackets, a refused connection with them.
TEST_F(RdpPinTest, Ipv6Literal) {
  FakeTlsServer server(dir_->path(), *first_, "::1");
  if (server.port() == 0) GTEST_SKIP() << "no IPv6 loopback here: " << server.text();
  const std::string fp = rdp::test::openssl_key_fingerprint(first_->crt);
  const std::string target = "::1:" + std::to_string(server.port());
  save(kPinId, "::1", server.port());
  auto ch = std::make_shared<Channel>();
  (void)open(kPinId, ch);
  EXPECT_EQ(ch->notices_and_closed(), (std::vector<std::string>{notice("rdp.certTrusted", fp, target)}));
  EXPECT_EQ(state_->rdp_trust.lock()->map(), (store::TrustMap{{target, fp}}));
  EXPECT_TRUE(credssp_seen(server, 0)) << server.text();

  // A port nobody listens on at ::1.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string refused = std::to_string(ntohs(a.sin6_port));
  save(kOther, "::1", ntohs(a.sin6_port));
  auto [good, reply] = open(kOther, std::make_shared<Channel>());
  EXPECT_FALSE(good);
  EXPECT_EQ(reply.find(R"({"parts":[{"code":"net.connect","params":{"target":"[::1]:)" + refused + R"("}})"), 0U)
      << reply;
}

// An entry edited by hand: whatever text it holds is the expected key.
class RdpHandEditedPinTest : public RdpPinTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<FakeTlsServer>(dir_->path(), *first_);
    std::ofstream(data_.path() / "rdp_trust.json") << R"({"127.0.0.1:)" << server_->port() << R"(": "edited by hand"})";
    RdpPinTest::SetUp();
  }
  std::unique_ptr<FakeTlsServer> server_;
};

TEST_F(RdpHandEditedPinTest, EditedEntryIsTheExpectedKey) {
  ASSERT_NE(server_->port(), 0);
  save(kPinId, "127.0.0.1", server_->port());
  auto [good, reply] = open(kPinId, std::make_shared<Channel>());
  EXPECT_FALSE(good);
  EXPECT_EQ(reply, changed("edited by hand", rdp::test::openssl_key_fingerprint(first_->crt),
                           "127.0.0.1:" + std::to_string(server_->port())));
  EXPECT_TRUE(server_->lines("data").empty()) << server_->text();
}

// The injected resolver's answers: a failure, and no address at all; FreeRDP never runs.
class RdpResolverTest : public rdp::test::CommandsFixture {
 protected:
  app::RdpSetup rdp_setup() override {
    app::RdpSetup setup{.config_dir = data_.path() / "freerdp", .connect = rdp::rdp_connect};
    setup.resolver = [](std::string host,
                        std::uint16_t) -> rt::Task<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, Error>> {
      if (host == "nowhere.invalid") co_return std::unexpected(Error::message("the test resolver knows no such host"));
      co_return std::vector<boost::asio::ip::tcp::endpoint>{};
    };
    return setup;
  }
};

TEST_F(RdpResolverTest, FailureAndNoAddress) {
  struct Case {
    std::string host, reply;
  };
  const std::vector<Case> cases{
      {"nowhere.invalid",
       R"({"parts":[{"code":"net.resolve","params":{"host":"nowhere.invalid"}},{"text":"the test resolver knows no such host"}]})"},
      {"Empty.Example", R"({"parts":[{"code":"net.resolve","params":{"host":"Empty.Example"}}]})"},
  };
  for (const auto& c : cases) {
    save(kPinId, c.host, 3389);
    auto ch = std::make_shared<Channel>();
    auto [good, reply] = open(kPinId, ch);
    EXPECT_FALSE(good) << c.host;
    EXPECT_EQ(reply, c.reply);
    EXPECT_TRUE(ch->notices_and_closed().empty());
  }
  EXPECT_TRUE(sessions_->infos().empty());
}

// Without a linked-in client the commands take the RDP module next to the executable; a test program has none
// beside it, so the open fails with the file and the loader's reason, and nothing is left running.
class RdpWithoutModuleTest : public rdp::test::CommandsFixture {
 protected:
  app::RdpSetup rdp_setup() override { return app::RdpSetup{.config_dir = data_.path() / "freerdp"}; }
};

TEST_F(RdpWithoutModuleTest, TheOpenFailsWithTheReason) {
  save(kPinId, "127.0.0.1", 3389);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the answer is kept: the second open says the same
    auto ch = std::make_shared<Channel>();
    auto [good, reply] = open(kPinId, ch);
    EXPECT_FALSE(good);
    EXPECT_NE(reply.find("the RDP client cannot be loaded"), std::string::npos) << reply;
    EXPECT_NE(reply.find("libhalcyra-rdp.so"), std::string::npos) << reply;
  }
  EXPECT_TRUE(sessions_->infos().empty());
}

}  // namespace
