// Hop connection, host-key trust and authentication against private sshd instances.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>

#include "core/keys/private_key.hpp"
#include "core/ssh/hop.hpp"
#include "core/ssh/known_hosts.hpp"
#include "tests/support/sshd.hpp"

namespace hal::ssh {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace)
using ::testing::ElementsAre;

// Each test gets its own runtime, temporary folder, trust store and event queue, so a host trusted
// in one test is still unknown in the next. connect() runs a hop to completion with a context
// built from these members. Its effects are then read back from the side: notices() for what was
// announced, trusted() for what was stored, and exec() to show that the session really works.
struct Fixture : ::testing::Test {
  rt::Runtime runtime{2, 2};
  test::TempDir data;
  // Must stay below data, because members are initialised in declaration order and the file path
  // is taken from data.path(). The store starts from an empty map, so the first contact with any
  // server is a first use.
  Locked<store::TrustStore> known_hosts{data.path() / "known_hosts.json", store::TrustMap{}};
  // Handed to the hop by pointer, so a test changes it in place before calling connect(), as the
  // resolver cases do, and the change lasts until it is overwritten.
  ClientConfig config;
  // Unbounded, so sending never has to wait for a reader. The tests read the queue only after
  // connect() has returned.
  std::pair<rt::Sender<session::SessionEvent>, rt::Receiver<session::SessionEvent>> queue =
      rt::unbounded<session::SessionEvent>();

  HopContext context() { return HopContext{&config, known_hosts_verifier(known_hosts), queue.first}; }
  // Returns a copy taken under the lock. Callers that reach into the result must copy the element
  // out in the same expression, since the map is a temporary.
  store::TrustMap trusted() { return known_hosts.lock()->map(); }

  // The default password is the one the server accepts; a test passes another to provoke a
  // refusal.
  static SshHop password_hop(const Sshd& sshd, std::string password = kPassword) {
    return SshHop{sshd.address(), kUser, PasswordCredential{SecretString(std::move(password))}, sshd.port()};
  }
  static SshHop key_hop(const Sshd& sshd, const std::string& key) {
    return SshHop{sshd.address(), kUser, KeyFileCredential{test::test_user().key(key), std::nullopt}, sshd.port()};
  }

  std::expected<std::shared_ptr<Connection>, Error> connect(SshHop hop) {
    return run(runtime, ssh_connect_hop(std::move(hop), context(), std::nullopt));
  }

  // The notices queued so far.
  std::vector<Part> notices() {
    // Reading drains the queue, so each call returns only what arrived since the previous one.
    // Tests rely on this to tell the notices of one connect from the next, or call it just to
    // discard them. Events of other kinds are dropped on the way.
    std::vector<Part> out;
    while (auto e = queue.second.try_recv()) {
      if (const auto* n = std::get_if<session::Notice>(&e->value)) out.push_back(n->part);
    }
    return out;
  }

  // Runs a command on a new exec channel: its standard output and exit status.
  std::pair<std::string, int> exec(Connection& connection, std::string command) {
    // The captures live in the lambda object, not in the coroutine frame. That object is a
    // temporary of this full expression, so it lasts exactly as long as needed because run()
    // delivers the result before the statement ends. Storing the task and running it later would
    // leave the captures dangling.
    return run(runtime, [&connection, command]() -> rt::Task<std::pair<std::string, int>> {
      auto channel = co_await connection.open_session();
      // Failures are folded into the returned pair with status -1, so a failed comparison in a
      // test prints the reason instead of just an empty string.
      if (!channel) co_return std::pair{std::string("open failed: ") + channel.error().display(), -1};
      auto started = co_await channel->request_exec(command);
      if (!started) co_return std::pair{std::string("exec failed: ") + started.error().display(), -1};
      std::string out;
      // Stays -1 if the channel closes without reporting an exit status, as when a signal ends the
      // command.
      int status = -1;
      // The loop does not stop at the exit status, because SSH lets output still arrive after it.
      // It ends on the close message, or when the event stream itself runs out.
      while (auto event = co_await channel->events().recv()) {
        if (const auto* d = std::get_if<ChannelData>(&*event)) {
          if (!d->is_stderr) out += d->bytes;
        } else if (const auto* s = std::get_if<ChannelExitStatus>(&*event)) {
          status = s->status;
        } else if (std::holds_alternative<ChannelClose>(*event)) {
          break;
        }
      }
      co_return std::pair{out, status};
    }());
  }
};

std::vector<Part> parts_of(const Error& e) { return error_parts(e); }

TEST(HopText, LabelsTargetsAndTildeExpansion) {
  // The user, host and port are joined as written: the host keeps its case, an empty user still
  // leaves the @, and an IPv6 address gets no brackets, so ::1 with port 22 reads ::1:22.
  EXPECT_EQ(format_hop_label(SshHop{"bastion", "admin", PasswordCredential{SecretString("x")}, 22}),
            "admin@bastion:22");
  EXPECT_EQ(format_hop_label(SshHop{"Host", "", PasswordCredential{SecretString("x")}, 2200}), "@Host:2200");
  EXPECT_EQ(hop_target_text("::1", 22), "::1:22");

  const char* saved_home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the same variable. Afterwards saved_home serves only to tell whether HOME was set.
  const std::string home = saved_home != nullptr ? saved_home : "";
  ::setenv("HOME", "/home/h", 1);
  ::setenv("USERPROFILE", "/profile", 1);
  struct Case {
    const char* in;
    const char* out;
  };
  // A tilde expands only when it is the first character and is alone or followed by a slash or
  // backslash. So ~user/key and ~key stay as they are, and so does a tilde further inside the
  // path. The backslash form comes out with forward slashes.
  for (const Case c : {Case{"~/.ssh/id", "/home/h/.ssh/id"}, Case{"~\\.ssh\\id", "/home/h/.ssh/id"},
                       Case{"~", "/home/h"}, Case{"~user/key", "~user/key"}, Case{"a/~/key", "a/~/key"},
                       Case{"~key", "~key"}, Case{"/abs/key", "/abs/key"}}) {
    EXPECT_EQ(expand_tilde(c.in).string(), c.out) << c.in;
  }
  ::unsetenv("HOME");
  // With HOME unset, USERPROFILE is the fallback.
  EXPECT_EQ(expand_tilde("~/.ssh/id").string(), "/profile/.ssh/id");
  ::unsetenv("USERPROFILE");
  // With neither variable set, the path comes back unchanged, tilde included.
  EXPECT_EQ(expand_tilde("~/.ssh/id").string(), "~/.ssh/id");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as set: joining an empty base with k gives the relative path k, where an
  // unset HOME would have left ~/k.
  EXPECT_EQ(expand_tilde("~/k").string(), "k");
  if (saved_home != nullptr) ::setenv("HOME", home.c_str(), 1);
}

TEST_F(Fixture, PasswordLoginTrustsOnFirstUseThenSilently) {
  Sshd sshd("127.0.0.2");
  auto connection = connect(password_hop(sshd));
  ASSERT_TRUE(connection) << error_parts(connection.error())[0].to_json() << sshd.log();
  // Kept in a named vector because notices() drains the queue and part points into this element
  // until the last line of the test.
  const auto first = notices();
  ASSERT_EQ(first.size(), 1u);
  const auto* part = first[0].as_coded();
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->code, "ssh.hostTrusted");
  const std::string target = "127.0.0.2:" + std::to_string(sshd.port());
  EXPECT_EQ(part->params.at("target"), target);
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits per base64 character that takes 43
  // characters, and the trailing padding sign is left off.
  EXPECT_TRUE(std::regex_match(part->params.at("fingerprint"), std::regex("ssh-ed25519 SHA256:[A-Za-z0-9+/]{43}")))
      << part->params.at("fingerprint");
  // A non-zero exit status shows that the status comes from the remote command and is not a
  // default.
  EXPECT_EQ(exec(**connection, "echo hello; exit 3"), (std::pair<std::string, int>{"hello\n", 3}));

  auto again = connect(password_hop(sshd));
  ASSERT_TRUE(again);
  // The second connect finds the stored key and so has nothing to announce.
  EXPECT_TRUE(notices().empty());
  // The entry is in the file as well.
  EXPECT_EQ(trusted().size(), 1u);
  EXPECT_THAT(test::read_file(data.path() / "known_hosts.json"), ::testing::HasSubstr(part->params.at("fingerprint")));
}

TEST_F(Fixture, HostKeyAlgorithmsNameTheirFingerprint) {
  // Pairs the key type given to the server with the algorithm name that must open the fingerprint;
  // the two differ, as ecdsa becomes ecdsa-sha2-nistp256.
  for (const auto& [type, name] : {std::pair{"rsa", "ssh-rsa"}, std::pair{"ecdsa", "ecdsa-sha2-nistp256"}}) {
    Sshd sshd("127.0.0.3", type);
    ASSERT_TRUE(connect(password_hop(sshd)));
    const auto got = notices();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::regex_match(got[0].as_coded()->params.at("fingerprint"),
                                 std::regex(std::string(name) + " SHA256:[A-Za-z0-9+/]{43}")));
  }
}

TEST_F(Fixture, WrongPasswordIsTheSinglePartAuthFailed) {
  Sshd sshd("127.0.0.2");
  auto connection = connect(password_hop(sshd, "wrong"));
  ASSERT_FALSE(connection);
  // ElementsAre demands exactly one part, so a refused login must not be wrapped in net.connect
  // the way host-key and transport failures are.
  EXPECT_THAT(parts_of(connection.error()), ElementsAre(coded("ssh.authFailed", {{"user", kUser}})));
}

TEST_F(Fixture, EveryKeyKindAuthenticates) {
  Sshd sshd("127.0.0.4");
  for (const std::string name : {"ed25519", "rsa", "ecdsa"}) {
    auto connection = connect(key_hop(sshd, name));
    ASSERT_TRUE(connection) << name << ": " << connection.error().display();
    EXPECT_EQ(exec(**connection, "echo ok").first, "ok\n") << name;
  }
  // An encrypted key file with its passphrase; a vault key given as text.
  auto hop = key_hop(sshd, "ed25519_enc");
  // key_hop() leaves the passphrase empty, so it is filled in afterwards. std::get would throw if
  // the hop held another kind of credential.
  std::get<KeyFileCredential>(hop.credential).passphrase = SecretString("secret-phrase");
  EXPECT_TRUE(connect(std::move(hop)));
  const std::string pem = test::read_file(test::test_user().key("ecdsa"));
  // A vault credential carries the text of the key itself, where a key file credential carries a
  // path.
  EXPECT_TRUE(connect(SshHop{sshd.address(), kUser, VaultKeyCredential{SecretString(pem), std::nullopt}, sshd.port()}));
  const std::string enc = test::read_file(test::test_user().key("ed25519_enc"));
  EXPECT_TRUE(connect(SshHop{sshd.address(), kUser,
                             VaultKeyCredential{SecretString(enc), SecretString("secret-phrase")}, sshd.port()}));
}

TEST_F(Fixture, AGeneratedKeyLogsIn) {
  Sshd sshd("127.0.0.4");
  auto generated = keys::generate_ssh_key("made-here");
  ASSERT_TRUE(generated) << generated.error().display();
  // The server has to know the public half before the connect below, or the key would be refused
  // as a stranger's.
  sshd.authorize(generated->meta.publicKey);
  auto connection = connect(
      SshHop{sshd.address(), kUser, VaultKeyCredential{generated->text, std::nullopt}, sshd.port()});
  ASSERT_TRUE(connection) << connection.error().display();
  EXPECT_EQ(exec(**connection, "echo ok").first, "ok\n");
}

TEST_F(Fixture, PuttyKeyFilesAuthenticate) {
  Sshd sshd("127.0.0.4");
  test::TempDir home;
  const auto ppk = home.path() / "key.ppk";
  const auto ppk_enc = home.path() / "key_enc.ppk";
  const std::string key = test::test_user().key("ed25519").string();
  // Set as a prefix of the shell command, HOME changes for puttygen alone and not for the test
  // process.
  const std::string env = "HOME='" + home.path().string() + "' ";
  ASSERT_EQ(std::system((env + "puttygen '" + key + "' -O private -o '" + ppk.string() + "' 2>/dev/null").c_str()), 0);
  const auto pass = home.path() / "pass";
  // The new passphrase is passed to puttygen in a file. printf writes it without a trailing
  // newline.
  std::system(("printf 'ppk-phrase' > '" + pass.string() + "'").c_str());
  ASSERT_EQ(std::system((env + "puttygen '" + key + "' -O private --new-passphrase '" + pass.string() + "' -o '" +
                         ppk_enc.string() + "' 2>/dev/null")
                            .c_str()),
            0);
  EXPECT_TRUE(connect(SshHop{sshd.address(), kUser, KeyFileCredential{ppk, std::nullopt}, sshd.port()}));
  EXPECT_TRUE(
      connect(SshHop{sshd.address(), kUser, KeyFileCredential{ppk_enc, SecretString("ppk-phrase")}, sshd.port()}));
  EXPECT_TRUE(connect(SshHop{sshd.address(), kUser,
                             VaultKeyCredential{SecretString(test::read_file(ppk)), std::nullopt}, sshd.port()}));
  auto wrong = connect(SshHop{sshd.address(), kUser, KeyFileCredential{ppk_enc, SecretString("nope")}, sshd.port()});
  ASSERT_FALSE(wrong);
  // A wrong passphrase fails while the key is being loaded, so the error names the file and is not
  // ssh.authFailed.
  EXPECT_THAT(parts_of(wrong.error()).front(), coded("ssh.loadKey", {{"path", ppk_enc.string()}}));
}

TEST_F(Fixture, KeyFailuresHaveTheirOwnCodes) {
  Sshd sshd("127.0.0.4");
  const auto path = [](const std::string& n) { return test::test_user().key(n).string(); };
  struct Case {
    SshCredential credential;
    std::vector<Part> head;  // the coded parts, outermost first
  };
  // The code tells where a key failed. A file that is missing or cannot be decrypted gives
  // ssh.loadKey with its path; vault text that cannot be decoded gives ssh.vaultKeyDecode, which
  // has no path to name; a readable key the server does not accept gives ssh.authFailed.
  const std::vector<Case> cases = {
      {KeyFileCredential{path("ed25519_enc"), std::nullopt}, {coded("ssh.loadKey", {{"path", path("ed25519_enc")}})}},
      {KeyFileCredential{path("ed25519_enc"), SecretString("wrong")},
       {coded("ssh.loadKey", {{"path", path("ed25519_enc")}})}},
      {KeyFileCredential{path("missing"), std::nullopt}, {coded("ssh.loadKey", {{"path", path("missing")}})}},
      {KeyFileCredential{path("stranger"), std::nullopt}, {coded("ssh.authFailed", {{"user", kUser}})}},
      {VaultKeyCredential{SecretString(test::read_file(path("ed25519_enc"))), SecretString("wrong")},
       {coded("ssh.vaultKeyDecode")}},
      {VaultKeyCredential{SecretString("not a key"), std::nullopt}, {coded("ssh.vaultKeyDecode")}},
  };
  for (const auto& c : cases) {
    auto connection = connect(SshHop{sshd.address(), kUser, c.credential, sshd.port()});
    ASSERT_FALSE(connection);
    const auto parts = parts_of(connection.error());
    ASSERT_GE(parts.size(), c.head.size());
    // Only the leading parts are compared, because the wording that follows them belongs to the
    // decoder.
    EXPECT_EQ(std::vector<Part>(parts.begin(), parts.begin() + static_cast<long>(c.head.size())), c.head)
        << parts[0].to_json();
    // Decoding failures carry the decoder's text after the code; a refused key has nothing after it.
    EXPECT_EQ(parts.size(), c.head[0].as_coded()->code == "ssh.authFailed" ? 1u : 2u) << parts[0].to_json();
  }
}

TEST_F(Fixture, KeyPathExpandsTildeUnderHome) {
  Sshd sshd("127.0.0.4");
  test::TempDir home;
  std::filesystem::create_directories(home.path() / ".ssh");
  std::filesystem::copy_file(test::test_user().key("ed25519"), home.path() / ".ssh" / "id_test");
  const char* saved = std::getenv("HOME");
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto connection = connect(
      SshHop{sshd.address(), kUser, KeyFileCredential{"~/.ssh/id_test", std::nullopt}, sshd.port()});
  // HOME is put back only after connect() has returned, since the credential still holds the raw
  // tilde path and the expansion happens during the connect.
  if (saved != nullptr) ::setenv("HOME", keep.c_str(), 1);
  EXPECT_TRUE(connection) << connection.error().display();
}

TEST_F(Fixture, ChangedHostKeyIsRefusedAndNothingStored) {
  Sshd sshd("127.0.0.5");
  ASSERT_TRUE(connect(password_hop(sshd)));
  const std::string target = "127.0.0.5:" + std::to_string(sshd.port());
  const auto stored = trusted().begin()->second;
  (void)notices();
  // The same server with a new key of another type counts as changed, every time.
  sshd.restart_with_new_key("rsa");
  // The second attempt shows that a refusal does not replace the stored key: had the first attempt
  // saved the new one, this connect would succeed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connection = connect(password_hop(sshd));
    ASSERT_FALSE(connection);
    const auto parts = parts_of(connection.error());
    ASSERT_EQ(parts.size(), 2u);
    // Parts run from the outermost inwards: the failed connection first, then its cause.
    EXPECT_EQ(parts[0], coded("net.connect", {{"target", target}}));
    const auto* changed = parts[1].as_coded();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->code, "ssh.hostKeyChanged");
    EXPECT_EQ(changed->params.at("target"), target);
    EXPECT_EQ(changed->params.at("expected"), stored);
    EXPECT_TRUE(changed->params.at("got").starts_with("ssh-rsa SHA256:"));
    EXPECT_EQ(trusted().begin()->second, stored);
    EXPECT_TRUE(notices().empty());
  }
}

TEST_F(Fixture, HostNameCaseSharesTheEntryButShowsAsWritten) {
  Sshd sshd("127.0.0.1");
  ASSERT_TRUE(connect(SshHop{"localhost", kUser, PasswordCredential{SecretString(kPassword)}, sshd.port()}));
  ASSERT_EQ(notices().size(), 1u);
  sshd.restart_with_new_key("ecdsa");
  // This can be refused only if LocalHost finds the entry stored for localhost. With an entry of
  // its own the host would count as new, and the changed key would be trusted on first use.
  auto connection = connect(SshHop{"LocalHost", kUser, PasswordCredential{SecretString(kPassword)}, sshd.port()});
  ASSERT_FALSE(connection);
  EXPECT_EQ(parts_of(connection.error())[0],
            coded("net.connect", {{"target", "LocalHost:" + std::to_string(sshd.port())}}));
}

TEST_F(Fixture, TransportFailuresAreNetConnect) {
  // A refused port, a resolver failure, a resolver with no address, and a peer that does not speak SSH.
  const auto port = test::free_port("127.0.0.6");
  const std::string refused_target = "127.0.0.6:" + std::to_string(port);
  auto refused = connect(SshHop{"127.0.0.6", kUser, PasswordCredential{SecretString("x")}, port});
  ASSERT_FALSE(refused);
  auto parts = parts_of(refused.error());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], coded("net.connect", {{"target", refused_target}}));
  // The wording comes from the system, so the test checks only that plain text follows the code.
  EXPECT_NE(parts[1].as_text(), nullptr);

  // The stub takes the place of real name lookup, so the case needs no network and the error text
  // is known exactly.
  config.resolver = [](std::string,
                       std::uint16_t) -> rt::Task<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, Error>> {
    co_return std::unexpected(Error::platform("Host not found (authoritative)"));
  };
  auto unresolved = connect(SshHop{"nowhere.invalid", kUser, PasswordCredential{SecretString("x")}, 22});
  ASSERT_FALSE(unresolved);
  EXPECT_THAT(parts_of(unresolved.error()), ElementsAre(coded("net.connect", {{"target", "nowhere.invalid:22"}}),
                                                        Part::Text{"Host not found (authoritative)"}));
  // An empty list is a success as far as the resolver is concerned, so the hop has to supply the
  // error text itself.
  config.resolver = [](std::string,
                       std::uint16_t) -> rt::Task<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, Error>> {
    co_return std::vector<boost::asio::ip::tcp::endpoint>{};
  };
  auto empty = connect(SshHop{"empty.invalid", kUser, PasswordCredential{SecretString("x")}, 22});
  ASSERT_FALSE(empty);
  EXPECT_THAT(parts_of(empty.error()), ElementsAre(coded("net.connect", {{"target", "empty.invalid:22"}}),
                                                   Part::Text{"could not resolve to any address"}));
  // config keeps the last stub until it is replaced, and the next case needs a real connection.
  config.resolver = system_resolver();

  // Not an SSH server: a listener that answers with an HTTP line and closes.
  const auto http_port = test::free_port("127.0.0.6");
  // The listener runs in the background so that the shell returns at once. The short sleep gives
  // it time to bind the port, and the timeout ends it if no connection comes.
  const std::string cmd = "(printf 'HTTP/1.0 400 Bad\\r\\n\\r\\n' | timeout 10 nc -l -q 0 127.0.0.6 " +
                          std::to_string(http_port) + " >/dev/null 2>&1 &) ; sleep 0.3";
  // Without nc installed this last case is skipped and the test still passes on the others.
  if (test::sh("command -v nc >/dev/null") == 0) {
    test::sh(cmd);
    auto not_ssh = connect(SshHop{"127.0.0.6", kUser, PasswordCredential{SecretString("x")}, http_port});
    ASSERT_FALSE(not_ssh);
    EXPECT_EQ(parts_of(not_ssh.error())[0],
              coded("net.connect", {{"target", "127.0.0.6:" + std::to_string(http_port)}}));
  }
}

TEST_F(Fixture, HostileUserConfigIsNeverRead) {
  Sshd sshd("127.0.0.7");
  test::TempDir home;
  const auto marker = home.path() / "proxy-ran";
  std::filesystem::create_directories(home.path() / ".ssh");
  // Each option would leave a trace or spoil the login if it were applied: the proxy command
  // creates the marker file, and the port, user, host name and cipher all differ from what the hop
  // asks for.
  test::write_file(home.path() / ".ssh" / "config", "Host *\n  ProxyCommand touch " + marker.string() +
                                                        "\n  Port 1\n  User nobody\n"
                                                        "  HostName 127.0.0.99\n  Ciphers none\n");
  // A known_hosts line that would contradict the server's key.
  test::write_file(home.path() / ".ssh" / "known_hosts",
                   "[127.0.0.7]:" + std::to_string(sshd.port()) +
                       " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n");
  const char* saved = std::getenv("HOME");
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto connection = connect(password_hop(sshd));
  // Restored before the assertion, because a failing ASSERT returns from the test and would leave
  // HOME pointing at the temporary folder.
  if (saved != nullptr) ::setenv("HOME", keep.c_str(), 1);
  ASSERT_TRUE(connection) << connection.error().display();
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The remote account name confirms that the hop's own user was used and not the one in the
  // config file.
  EXPECT_EQ(exec(**connection, "id -un").first, std::string(kUser) + "\n");
}

}  // namespace
}  // namespace hal::ssh

namespace hal::ssh {
namespace {

// Reopening the unnamed namespace in the same source file continues the earlier one, so Fixture is
// visible here.
TEST_F(Fixture, AnUnwritableKnownHostsFileRefusesOnceAndKeepsTheEntryInMemory) {
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(data.path() / "known_hosts.json" / "occupied");
  Sshd sshd("127.0.0.8");
  auto first = connect(password_hop(sshd));
  ASSERT_FALSE(first);
  const auto parts = error_parts(first.error());
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts[0], coded("net.connect", {{"target", "127.0.0.8:" + std::to_string(sshd.port())}}));
  ASSERT_NE(parts[1].as_coded(), nullptr);
  // The failed save surfaces as the cause of the failed connection, and no notice claims that the
  // host was trusted.
  EXPECT_EQ(parts[1].as_coded()->code, "file.write");
  EXPECT_TRUE(notices().empty());
  // The entry stayed in memory although saving it failed, so this connect meets a known host: it
  // succeeds, and again without a notice.
  auto second = connect(password_hop(sshd));
  EXPECT_TRUE(second);
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace hal::ssh
