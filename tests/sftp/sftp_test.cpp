// The SFTP client and the SFTP commands against private sshd instances (OpenSSH's sftp-server and its
// internal-sftp), with the sessions opened through the real ssh_open command. Fixture trees are made at test
// time and owned by the test user; transfers are checked by SHA-256.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "core/model/mapping.hpp"
#include "core/sftp/client.hpp"
#include "core/sftp/client_slot.hpp"
#include "core/sftp/operations.hpp"
#include "core/ssh_session/session.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/recording_channel.hpp"
#include "tests/support/sshd.hpp"
// The private sshd instances of the SSH tests (one definition, compiled into this program too).
#include "tests/support/eventually.hpp"
#include "tests/support/sshd.cpp"

namespace {

using namespace hal;
using namespace hal::app;
using namespace std::chrono_literals;
using hal::ssh::test::kUser;
using hal::ssh::test::sh;
using hal::ssh::test::Sshd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using hal::testing::eventually;

// Reads the file in 64 KiB pieces, so a 50 MiB fixture never sits whole in memory, and returns 64
// lower-case hex digits. A file that cannot be opened gives "<missing>", which equals no digest,
// so comparing it with an existing file fails with readable text.
std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    // The last read usually asks for more than is left and sets the stream's fail state, yet
    // gcount() still tells how many bytes arrived. The digest therefore has to be updated before
    // the loop tests the stream again. For an empty file this adds zero bytes.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static constexpr char k[] = "0123456789abcdef";
    // The high half of the byte comes first: 0xaf gives "a" from 0xaf >> 4 and "f" from 0xaf & 15.
    hex.push_back(k[md[i] >> 4]);
    hex.push_back(k[md[i] & 15]);
  }
  return hex;
}

// Every path that goes into an sh() script passes through here, so that spaces or quotes in a
// temporary folder's name cannot split the command line.
std::string q(const fs::path& p) { return ssh::shell_quote(p.string()); }

// Files beside the target that a download left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code the iterator does not throw: a folder that cannot be opened gives an empty
  // loop, and so an empty result.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".halcyra-")) out.push_back(name);
  }
  return out;
}

// The page end of a transfer's channel: every JSON report, parsed.
class ProgressChannel : public hal::testing::RecordingChannel {
 public:
  std::vector<json::Value> reports() { return messages(); }
  // Answers 0 both before the first report and while the newest one stands at the start of a file.
  // A value above 0 therefore means that bytes have really moved, which the tests poll for before
  // they disturb a transfer.
  std::uint64_t last_done() {
    const auto all = messages();
    return all.empty() ? 0 : all.back()["done"].get<std::uint64_t>();
  }
};

// A command started now, answered later.
struct Pending {
  // Shared with the request that start() dispatched, so the place for the answer lives as long as
  // either side needs it.
  std::shared_ptr<Capture> capture;
  std::pair<bool, std::string> get() { return capture->get(); }
};

// Common ground of all server tests. A derived fixture or the test itself calls open_server first,
// since the kind of server and its address differ; then open_session gives the id that the SFTP
// commands carry. The helpers build the JSON payloads by hand and return the raw reply text, so
// the tests check exactly what a page would receive.
class SftpBase : public ::testing::Test {
 protected:
  // Builds the whole application side and one private server, then stores the connection that
  // open_session uses. It returns void because the fatal ASSERT_ macros need that.
  void open_server(Sshd::Sftp kind, const std::string& address) {
    // Set before the data state is loaded, so that whatever looks up the session bus in this
    // process reads this value and not the one of the desktop the tests run under.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto loaded = load_data_state(state_dir_.path(), vault::KdfParams{64, 1, 1});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    state_ = std::move(*loaded);
    register_store_commands(d_, *state_);
    // The SSH and SFTP commands get the same registry: ssh_open puts the session in, and the SFTP
    // commands find it there by its id.
    register_ssh_commands(d_, runtime_, *state_, sessions_);
    register_sftp_commands(d_, runtime_, sessions_);
    sshd_ = std::make_unique<Sshd>(address, "ed25519", kind);
    tree_ = std::make_unique<hal::testing::TempDir>("halsftp");
    // The server acts as the test user, who must own the folder to create, rename and delete in
    // it. Mode 0755 also lets everyone else read and enter it.
    sh("chown " + std::string(kUser) + " " + q(tree_->path()) + " && chmod 0755 " + q(tree_->path()));
    // The connection is saved under the fixed id kConnection, with the address and port this
    // server instance reports. ssh_open later names nothing but that id, so a server that is
    // restarted must keep both.
    const std::string c = R"({"connection":{"id":")" + std::string(kConnection) +
                          R"(","name":"files","protocol":"ssh","host":")" + sshd_->address() + R"(","port":)" +
                          std::to_string(sshd_->port()) + R"(,"username":")" + kUser + R"("},"forgetSecret":false})";
    ASSERT_TRUE(call("tree_save_connection", c).first);
  }
  void expect_refused(Sshd::Sftp kind, const std::string& address);
  void TearDown() override {
    // Runs for every session that open_session recorded, including those a test has already closed
    // or whose server process it has killed.
    for (const auto& id : opened_) sessions_->close(id, {session::SessionKind::ssh});
  }

  // Dispatches a command without waiting, which lets a test have two commands under way or disturb
  // one in the middle. The resolver hands out the channel for number 1 alone, matching the
  // "__CHANNEL__:1" in the payloads; any other number gets null.
  Pending start(std::string name, std::string payload, std::shared_ptr<session::Channel> channel = nullptr) {
    auto r = std::make_shared<Capture>();
    d_.dispatch(Request{std::move(name), json::Value::parse(payload), r,
                        [channel](std::uint64_t n) -> session::ChannelPtr { return n == 1 ? channel : nullptr; }});
    return Pending{r};
  }
  std::pair<bool, std::string> call(std::string name, std::string payload,
                                    std::shared_ptr<session::Channel> channel = nullptr) {
    return start(std::move(name), std::move(payload), std::move(channel)).get();
  }

  // A new SSH session of the test user.
  Uuid open_session() {
    // The channel is also kept in channels_, so the session's events have somewhere to go until
    // the fixture is destroyed.
    auto events = std::make_shared<hal::testing::RecordingChannel>();
    channels_.push_back(events);
    auto [good, reply] = call("ssh_open",
                              R"({"connectionId":")" + std::string(kConnection) +
                                  R"(","secret":"Pw-halssh-4711","remember":false,"cols":80,"rows":24,)"
                                  R"("onEvent":"__CHANNEL__:1"})",
                              events);
    // A function that returns a value cannot use ASSERT_, so a refused opening is recorded here as
    // a non-fatal failure.
    EXPECT_TRUE(good) << reply;
    // The reply is a JSON string, the id between two quotes. Dropping the first and last character
    // turns 38 characters into the 36 of the UUID.
    auto id = *Uuid::parse(reply.substr(1, reply.size() - 2));
    opened_.push_back(id);
    return id;
  }
  // Gives a bare member without braces or comma; the callers put "{" before it and "," after it.
  std::string sid(const Uuid& id) const { return R"("sessionId":")" + id.to_string() + "\""; }
  // Returns the text escaped and with its surrounding quotes, ready to stand as a JSON value.
  // Paths go through it because they may hold characters that JSON must escape.
  static std::string jstr(const std::string& s) {
    std::string out;
    json::write_string(out, s);
    return out;
  }

  // The session's client, through the same path the commands take.
  std::shared_ptr<sftp::Client> client_of(const Uuid& id) {
    // Null means either that the session is not in the registry or that its SFTP client could not
    // be opened. If no command has used SFTP in the session yet, this call opens the client
    // itself, so a test that counts channels has to count before calling it.
    auto session = ssh::ssh_session_by_id(*sessions_, id);
    if (!session) return nullptr;
    auto client = ssh::test::run(runtime_, sftp::session_sftp(session->sftp, session->connection));
    return client ? *client : nullptr;
  }

  // A file of random bytes owned by the test user.
  void random_file(const fs::path& path, std::size_t size) {
    // The shell's redirection creates the file as the user running the tests, hence the chown
    // afterwards. A size of 0 gives an empty file, and random content makes a lost, repeated or
    // swapped chunk show up in the digest.
    sh("head -c " + std::to_string(size) + " /dev/urandom > " + q(path) + " && chown " + kUser + " " + q(path));
  }
  // Returns the reply in both cases: the listing on success, the error's JSON when expect_ok is
  // false. A wrong outcome is recorded with the reply's text.
  std::string list(const Uuid& id, const std::string& path, bool expect_ok = true) {
    auto [good, reply] = call("sftp_list", "{" + sid(id) + R"(,"path":)" + jstr(path) + "}");
    EXPECT_EQ(good, expect_ok) << reply;
    return reply;
  }
  std::pair<bool, std::string> download(const Uuid& id, const std::vector<std::string>& remote, const fs::path& local,
                                        std::shared_ptr<ProgressChannel> progress = nullptr) {
    return start_download(id, remote, local, std::move(progress)).get();
  }
  Pending start_download(const Uuid& id, const std::vector<std::string>& remote, const fs::path& local,
                         std::shared_ptr<ProgressChannel> progress = nullptr) {
    // The payload always names channel 1, so a caller that does not care about progress still
    // needs a channel behind that number.
    if (!progress) progress = std::make_shared<ProgressChannel>();
    return start("sftp_download",
                 "{" + sid(id) + R"(,"remotePaths":)" + json::Value(remote).dump() + R"(,"localDir":)" +
                     jstr(local.string()) + R"(,"onProgress":"__CHANNEL__:1"})",
                 progress);
  }
  Pending start_upload(const Uuid& id, const std::vector<std::string>& local, const std::string& remote_dir,
                       std::shared_ptr<ProgressChannel> progress = nullptr) {
    if (!progress) progress = std::make_shared<ProgressChannel>();
    return start("sftp_upload",
                 "{" + sid(id) + R"(,"localPaths":)" + json::Value(local).dump() + R"(,"remoteDir":)" +
                     jstr(remote_dir) + R"(,"onProgress":"__CHANNEL__:1"})",
                 progress);
  }
  std::pair<bool, std::string> upload(const Uuid& id, const std::vector<std::string>& local,
                                      const std::string& remote_dir) {
    return start_upload(id, local, remote_dir).get();
  }

  static constexpr const char* kConnection = "00000000-0000-4000-8000-0000000000f1";
  // The order of these members matters. The dispatcher is built from the runtime and its handlers
  // refer to the data state, so both are declared before it. Destruction runs the other way: the
  // dispatcher goes first, then the runtime, the registry and the state, and the state's folder
  // last.
  hal::testing::TempDir state_dir_{"halsftp-state"};
  std::unique_ptr<DataState> state_;
  std::shared_ptr<session::Registry> sessions_ = std::make_shared<session::Registry>();
  rt::Runtime runtime_{3, 4};
  Dispatcher d_{runtime_};
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<hal::testing::TempDir> tree_;
  std::vector<std::shared_ptr<hal::testing::RecordingChannel>> channels_;
  std::vector<Uuid> opened_;
};

// The scenarios run against both of OpenSSH's SFTP servers.
class SftpServers : public SftpBase, public ::testing::WithParamInterface<Sshd::Sftp> {
 protected:
  void SetUp() override { open_server(GetParam(), GetParam() == Sshd::Sftp::server ? "127.0.0.61" : "127.0.0.62"); }
};

std::vector<std::string> names_of(const std::string& reply) {
  std::vector<std::string> out;
  // The parsed value is held in a variable because the loop walks over a part of it, which must
  // stay alive until the loop ends.
  const json::Value listing = json::Value::parse(reply);
  for (const auto& e : listing["entries"]) out.push_back(e["name"].get<std::string>());
  return out;
}

// Gives the first entry of that name, or a null value when the listing has none.
json::Value entry_named(const std::string& reply, const std::string& name) {
  const json::Value listing = json::Value::parse(reply);
  for (const auto& e : listing["entries"]) {
    if (e["name"] == name) return e;
  }
  return json::Value();
}

TEST_P(SftpServers, ListingOrderAndEntries) {
  const fs::path t = tree_->path() / "order";
  sh("mkdir " + q(t) + " && cd " + q(t) +
     " && mkdir b A && touch c B Zeta alpha file10 file9 'Élan' zebra Readme README && chown -R " + kUser + " .");
  const Uuid id = open_session();
  const std::string reply = list(id, t.string());
  // Readme and README are equal for the order: they keep the server's order.
  auto client = client_of(id);
  ASSERT_TRUE(client);
  // Reads the folder through the client directly, without the command's sorting. The order in
  // which the file system returns Readme and README is not fixed, so the expectation below is
  // taken from here instead of being written down.
  auto raw = ssh::test::run(runtime_, client->read_dir(t.string()));
  ASSERT_TRUE(raw);
  std::vector<std::string> readmes;
  for (const auto& e : *raw) {
    if (e.name == "Readme" || e.name == "README") readmes.push_back(e.name);
  }
  // Must hold before readmes[0] and readmes[1] are used below.
  ASSERT_EQ(readmes.size(), 2u);
  // Folders come first, then the rest, both by lower-cased name: "alpha" stands before "B"
  // although a plain byte comparison would put "B" first. Digits are compared as characters, so
  // "file10" precedes "file9" ('1' is below '9'). "élan" comes last because its first letter lies
  // outside ASCII, after "z".
  EXPECT_THAT(names_of(reply), ElementsAre("A", "b", "alpha", "B", "c", "file10", "file9", readmes[0], readmes[1],
                                           "zebra", "Zeta", "Élan"));
  EXPECT_EQ(json::Value::parse(reply)["path"], t.string());
  EXPECT_EQ(entry_named(reply, "A")["path"], (t / "A").string());
  EXPECT_EQ(entry_named(reply, "A")["isDir"], true);
  // 0170000 masks the file type out of a POSIX mode; 0100000 is a regular file.
  EXPECT_EQ(entry_named(reply, "c")["mode"].get<std::uint32_t>() & 0170000, 0100000u);
}

TEST_P(SftpServers, ListingSpecialEntriesAndFailures) {
  const fs::path t = tree_->path() / "special";
  sh("mkdir -p " + q(t / "folder") + " " + q(tree_->path() / "empty") + " && cd " + q(t) +
     " && touch .profile ... && head -c 1234 /dev/urandom > folder/data && ln -s folder link && "
     "ln -s missing dangling && touch -h -d '2001-02-03 04:05:06 UTC' link && "
     "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('sock')\" && chown -R " +
     kUser + " " + q(tree_->path()));
  const Uuid id = open_session();
  const std::string reply = list(id, t.string());
  // The link leads to a folder and is sorted among the folders; the dangling one counts as a file.
  // "..." is an ordinary name and must survive whatever drops "." and "..". It precedes ".profile"
  // because '.' is below 'p'.
  EXPECT_THAT(names_of(reply), ElementsAre("folder", "link", "...", ".profile", "dangling", "sock"));
  const auto folder = entry_named(reply, "folder");
  const auto link = entry_named(reply, "link");
  EXPECT_EQ(link["isLink"], true);
  EXPECT_EQ(link["isDir"], true);
  // A link's entry mixes two sources. Size and isDir come from the folder it leads to, while the
  // mode's type (0120000, a symbolic link) and the time are the link's own. 981173106 is
  // 2001-02-03 04:05:06 UTC, set with touch -h, which changes the link and not its target.
  EXPECT_EQ(link["size"], folder["size"]);
  EXPECT_EQ(link["mode"].get<std::uint32_t>() & 0170000, 0120000u);
  EXPECT_EQ(link["modified"], 981173106u);
  const auto dangling = entry_named(reply, "dangling");
  EXPECT_EQ(dangling["isLink"], true);
  EXPECT_EQ(dangling["isDir"], false);
  EXPECT_EQ(dangling["size"], 7u);  // the link's own size: "missing"
  const auto sock = entry_named(reply, "sock");
  EXPECT_EQ(sock["isDir"], false);
  // 0140000 is the file type of a socket.
  EXPECT_EQ(sock["mode"].get<std::uint32_t>() & 0170000, 0140000u);

  // The login folder, the root, an empty folder.
  EXPECT_EQ(json::Value::parse(list(id, ""))["path"], "/home/" + std::string(kUser));
  // Joining a name to the root must not double the slash: "/etc", not "//etc".
  EXPECT_EQ(entry_named(list(id, "/"), "etc")["path"], "/etc");
  EXPECT_EQ(json::Value::parse(list(id, (tree_->path() / "empty").string()))["entries"].size(), 0u);

  // Failures name the path as given (resolve) or as resolved (the folder read).
  // OpenSSH resolves a missing last component; a missing folder above it fails the resolve.
  EXPECT_EQ(list(id, "nope/deeper", false),
            R"({"parts":[{"code":"sftp.open","params":{"path":"nope/deeper"}},{"text":"No such file"}]})");
  // A relative path is resolved against the login folder first, so this error names the absolute
  // path and the listing step, while the one above stopped at the resolve and shows the path as it
  // was typed.
  EXPECT_EQ(list(id, "nope", false), R"({"parts":[{"code":"sftp.list","params":{"path":"/home/)" + std::string(kUser) +
                                         R"(/nope"}},{"text":"No such file"}]})");
  // "folder/./data" resolves to "folder/data", and the error shows the shorter form. The resolve
  // succeeds because the file exists; reading it as a folder is what fails.
  EXPECT_THAT(list(id, (t / "folder" / "." / "data").string(), false),
              HasSubstr(R"({"code":"sftp.list","params":{"path":")" + (t / "folder" / "data").string() + "\"}}"));
  // A random id belongs to no session, which gives the same answer as a session that has gone.
  auto [good, closed] = call("sftp_list", R"({"sessionId":")" + Uuid::random().to_string() + R"(","path":""})");
  EXPECT_FALSE(good);
  EXPECT_EQ(closed, R"({"parts":[{"code":"ssh.sessionClosed","params":{}}]})");
}

TEST_P(SftpServers, AFolderOfTenThousandEntries) {
  const fs::path t = tree_->path() / "many";
  // The names are created from the highest to the lowest, so a listing that merely kept the order
  // of creation would fail. xargs splits them over as many touch calls as the command line's limit
  // needs.
  sh("mkdir " + q(t) + " && cd " + q(t) + " && seq -f 'n%05g' 10000 -1 1 | xargs touch && chown -R " + kUser + " .");
  const Uuid id = open_session();
  auto names = names_of(list(id, t.string()));
  ASSERT_EQ(names.size(), 10000u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    char want[32];
    // Five digits with leading zeros make the order of the text the order of the numbers: index 0
    // must be "n00001" and index 9999 "n10000".
    std::snprintf(want, sizeof want, "n%05zu", i + 1);
    ASSERT_EQ(names[i], want);
  }
}

TEST_P(SftpServers, FileOperations) {
  const fs::path t = tree_->path();
  // "locked" goes back to root after the recursive chown, which would otherwise leave it with the
  // test user; with mode 0555 that user cannot create anything in it. The -h makes chown act on
  // the dangling link itself, since there is no target to change.
  sh("cd " + q(t) + " && mkdir full && touch full/x plain && mkdir locked && chmod 0555 locked && " +
     "ln -s nowhere dangling && chown -h -R " + kUser + " . && chown root locked");
  const Uuid id = open_session();
  const std::string base = t.string();
  auto op = [&](const std::string& name, const std::string& args) {
    return call(name, "{" + sid(id) + "," + args + "}");
  };
  // The folder is given once with a trailing slash and once without; both must lead to a new
  // folder directly under the base.
  EXPECT_EQ(op("sftp_mkdir", R"("dir":)" + jstr(base + "/") + R"(,"name":"one")").second, "null");
  EXPECT_EQ(op("sftp_mkdir", R"("dir":)" + jstr(base) + R"(,"name":"two")").second, "null");
  EXPECT_TRUE(fs::is_directory(t / "one") && fs::is_directory(t / "two"));
  // The server chose the mode (no permissions sent): 0777 under the server's umask.
  EXPECT_NE(fs::status(t / "one").permissions() & fs::perms::owner_all, fs::perms::none);
  // The server's bare failure for a name that is taken (a folder, a file, a link to nothing) becomes "sftp.exists".
  for (const char* taken : {"one", "plain", "dangling"}) {
    auto exists = op("sftp_mkdir", R"("dir":)" + jstr(base) + R"(,"name":")" + taken + "\"");
    EXPECT_FALSE(exists.first);
    EXPECT_EQ(exists.second, R"({"parts":[{"code":"sftp.mkdir","params":{"path":")" + base + "/" + taken +
                                 R"("}},{"code":"sftp.exists","params":{}}]})");
  }
  // The refused mkdir neither followed the link to create "nowhere" nor replaced the link.
  EXPECT_TRUE(fs::is_symlink(t / "dangling"));
  // An empty folder means the root when a name is joined to it, unlike in sftp_list, where an
  // empty path means the login folder. The test user may not write in the root, so nothing is
  // created there.
  auto root = op("sftp_mkdir", R"("dir":"","name":"halsftp-not-allowed")");
  EXPECT_THAT(root.second, HasSubstr(R"({"code":"sftp.mkdir","params":{"path":"/halsftp-not-allowed"}})"));
  EXPECT_THAT(root.second, HasSubstr("Permission denied"));

  EXPECT_EQ(op("sftp_rename", R"("from":)" + jstr(base + "/plain") + R"(,"to":)" + jstr(base + "/moved")).second,
            "null");
  EXPECT_TRUE(fs::exists(t / "moved"));
  auto renamed = op("sftp_rename", R"("from":)" + jstr(base + "/gone") + R"(,"to":)" + jstr(base + "/x"));
  // A rename has two paths; its error names the source.
  EXPECT_THAT(renamed.second, HasSubstr(R"({"code":"sftp.rename","params":{"path":")" + base + "/gone\"}}"));
  EXPECT_THAT(renamed.second, HasSubstr("No such file"));

  // isDir alone chooses between the server's rmdir and remove; the entry's real type is not looked
  // up to correct it. A wrong flag therefore fails at the server, and the error's code shows which
  // of the two was sent.
  auto file_as_dir = op("sftp_delete", R"("path":)" + jstr(base + "/moved") + R"(,"isDir":true)");
  EXPECT_THAT(file_as_dir.second, HasSubstr(R"({"code":"sftp.rmdir","params":{"path":")" + base + "/moved\"}}"));
  auto dir_as_file = op("sftp_delete", R"("path":)" + jstr(base + "/one") + R"(,"isDir":false)");
  EXPECT_THAT(dir_as_file.second, HasSubstr(R"({"code":"sftp.remove","params":{"path":")" + base + "/one\"}}"));
  auto full = op("sftp_delete", R"("path":)" + jstr(base + "/full") + R"(,"isDir":true)");
  EXPECT_THAT(full.second, HasSubstr(R"({"code":"sftp.rmdir","params":{"path":")" + base + "/full\"}}"));
  // Deleting a folder is not recursive: one with content is refused and its files stay.
  EXPECT_TRUE(fs::exists(t / "full" / "x"));
  auto denied = op("sftp_mkdir", R"("dir":)" + jstr(base + "/locked") + R"(,"name":"in")");
  EXPECT_THAT(denied.second, HasSubstr("Permission denied"));
  EXPECT_EQ(op("sftp_delete", R"("path":)" + jstr(base + "/moved") + R"(,"isDir":false)").second, "null");
  EXPECT_EQ(op("sftp_delete", R"("path":)" + jstr(base + "/one") + R"(,"isDir":true)").second, "null");
  EXPECT_FALSE(fs::exists(t / "moved") || fs::exists(t / "one"));
}

TEST_P(SftpServers, TransfersOfEverySizeBothWays) {
  const fs::path remote = tree_->path() / "remote";
  const fs::path up = tree_->path() / "up";
  hal::testing::TempDir local("halsftp-local");
  sh("mkdir " + q(remote) + " " + q(up) + " && chown " + kUser + " " + q(remote) + " " + q(up));
  // Sizes on, just below and just above the borders where chunks are cut: 32 KiB, 64 KiB (the read
  // chunk), 261120 (the write chunk, 255 KiB) and 256 KiB. To these come an empty file, one that
  // ends a single byte past 1 MiB, and 50 MiB, which needs hundreds of chunks.
  const std::vector<std::size_t> sizes{0,      100,    32767,  32768,  32769,  65535,  65536,          65537,
                                       261119, 261120, 261121, 262143, 262144, 262145, (1u << 20) + 1, 50u << 20};
  std::vector<std::string> remote_paths, local_paths;
  for (std::size_t size : sizes) {
    random_file(remote / ("f" + std::to_string(size)), size);
    remote_paths.push_back((remote / ("f" + std::to_string(size))).string());
    local_paths.push_back((local.path() / ("f" + std::to_string(size))).string());
  }
  const Uuid id = open_session();
  // OpenSSH offers its limits (255 KiB reads and writes): reads stop at 64 KiB, writes take the limit.
  auto client = client_of(id);
  ASSERT_NE(client, nullptr);
  // Both values depend on the limits the server offers when the client opens. With another server
  // or version of OpenSSH these two lines are the first to fail.
  EXPECT_EQ(client->read_chunk(), 65536u);
  EXPECT_EQ(client->write_chunk(), 261120u);
  auto progress = std::make_shared<ProgressChannel>();
  auto [good, reply] = download(id, remote_paths, local.path(), progress);
  ASSERT_TRUE(good) << reply;
  EXPECT_EQ(reply, "null");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sha256_of_file(local_paths[i]), sha256_of_file(remote_paths[i])) << sizes[i];
  }
  EXPECT_TRUE(leftovers(local.path()).empty());
  // Every file's first report is at 0 and its last at its size; index and count are the list's.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint64_t> done;
    for (const auto& r : progress->reports()) {
      // The index in a report counts from 1, while i counts from 0.
      if (r["index"] == i + 1) {
        EXPECT_EQ(r["count"], sizes.size());
        EXPECT_EQ(r["total"], sizes[i]);
        EXPECT_EQ(r["file"], "f" + std::to_string(sizes[i]));
        done.push_back(r["done"].get<std::uint64_t>());
      }
    }
    // Must hold before front() and back() are used. An empty file satisfies both of the following
    // checks with 0, because its start is also its end.
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.front(), 0u);
    EXPECT_EQ(done.back(), sizes[i]);
  }

  // The files just downloaded go back up into a second folder and are compared with the first
  // remote ones, so an error in either direction shows. The trailing slash checks the joining of
  // the remote path as well.
  auto [up_good, up_reply] = upload(id, local_paths, up.string() + "/");
  ASSERT_TRUE(up_good) << up_reply;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sha256_of_file(up / ("f" + std::to_string(sizes[i]))), sha256_of_file(remote_paths[i])) << sizes[i];
  }
}

TEST_P(SftpServers, AListingAndARenameAnswerDuringALargeDownload) {
  const fs::path remote = tree_->path();
  hal::testing::TempDir local("halsftp-local");
  random_file(remote / "big", 50u << 20);
  sh("touch " + q(remote / "a") + " && chown " + kUser + " " + q(remote / "a"));
  const Uuid id = open_session();
  auto progress = std::make_shared<ProgressChannel>();
  auto running = start_download(id, {(remote / "big").string()}, local.path(), progress);
  // Waits for the first bytes, so that the commands below really meet a transfer under way and not
  // one that is still opening its file.
  ASSERT_TRUE(eventually([&] { return progress->last_done() > 0; }, 30s));
  // Exactly "big" and "a": a running download adds nothing to the remote folder.
  EXPECT_EQ(names_of(list(id, remote.string())).size(), 2u);
  auto [good, reply] = call("sftp_rename", "{" + sid(id) + R"(,"from":)" + jstr((remote / "a").string()) + R"(,"to":)" +
                                               jstr((remote / "b").string()) + "}");
  EXPECT_EQ(reply, "null");
  // Both answered while the download still ran.
  EXPECT_LT(progress->last_done(), std::uint64_t{50} << 20);
  EXPECT_EQ(running.get().second, "null");
  EXPECT_EQ(sha256_of_file(local.path() / "big"), sha256_of_file(remote / "big"));
}

INSTANTIATE_TEST_SUITE_P(OpenSsh, SftpServers, ::testing::Values(Sshd::Sftp::server, Sshd::Sftp::internal),
                         [](const auto& param) {
                           // The returned text becomes part of the test's name, where googletest
                           // accepts letters and digits but no spaces or hyphens.
                           return param.param == Sshd::Sftp::server ? "SftpServer" : "InternalSftp";
                         });

// ---- Opening the session's client ------------------------------------------------------------------

class SftpOpening : public SftpBase {};

TEST_F(SftpOpening, TwoFirstCommandsShareOneChannel) {
  open_server(Sshd::Sftp::server, "127.0.0.63");
  const Uuid id = open_session();
  auto session = ssh::ssh_session_by_id(*sessions_, id);
  ASSERT_TRUE(session);
  // Counted before the first SFTP command, so the number covers what the session already has open.
  // Everything below is measured against it.
  const std::size_t before = ssh::test::run(runtime_, session->connection->channel_count());
  // Both are dispatched before either answer is awaited, so the second can arrive while the first
  // is still opening the client. It has to join that opening; a second one would raise the count
  // by 2.
  auto a = start("sftp_list", "{" + sid(id) + R"(,"path":""})");
  auto b = start("sftp_list", "{" + sid(id) + R"(,"path":"/"})");
  EXPECT_TRUE(a.get().first);
  EXPECT_TRUE(b.get().first);
  EXPECT_EQ(ssh::test::run(runtime_, session->connection->channel_count()), before + 1);
  // A command that comes after the opening reuses the same client, so the count stays where it
  // was.
  EXPECT_TRUE(call("sftp_list", "{" + sid(id) + R"(,"path":""})").first);
  EXPECT_EQ(ssh::test::run(runtime_, session->connection->channel_count()), before + 1);
}

// Each command fails with "ssh.sftpRefused" and its cause's text, and the next one tries again.
void SftpBase::expect_refused(Sshd::Sftp kind, const std::string& address) {
  open_server(kind, address);
  const Uuid id = open_session();
  // The second round shows that a failed opening is not remembered as the session's client: it
  // must go through the opening again and fail with the same two parts.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [good, reply] = call("sftp_list", "{" + sid(id) + R"(,"path":""})");
    EXPECT_FALSE(good);
    auto parts = json::Value::parse(reply)["parts"];
    ASSERT_EQ(parts.size(), 2u) << reply;
    EXPECT_EQ(parts[0].dump(), R"({"code":"ssh.sftpRefused","params":{}})");
    EXPECT_TRUE(parts[1].contains("text")) << reply;
  }
  auto session = ssh::ssh_session_by_id(*sessions_, id);
  ASSERT_TRUE(session);
  // After two failures the session's slot is still empty, so a later command would try once more.
  EXPECT_FALSE(session->sftp->get());
}

TEST_F(SftpOpening, AServerWithoutTheSubsystemRefuses) { expect_refused(Sshd::Sftp::none, "127.0.0.64"); }
TEST_F(SftpOpening, ASubsystemThatEndsAtOnceRefuses) { expect_refused(Sshd::Sftp::false_binary, "127.0.0.65"); }

TEST_F(SftpOpening, AKilledServerProcessFailsLaterCommandsAtOnceAndTheShellGoesOn) {
  open_server(Sshd::Sftp::server, "127.0.0.66");
  const Uuid id = open_session();
  ASSERT_TRUE(call("sftp_list", "{" + sid(id) + R"(,"path":""})").first);
  // Ends just the SFTP process. The SSH connection and the shell's channel stay up, which the end
  // of this test relies on.
  sshd_->kill_descendants_named("sftp-server");
  auto client = client_of(id);
  ASSERT_TRUE(client);
  // The client learns of the closed channel a little after the kill. Without this wait the next
  // command could still be sent into the dying channel and fail with another text.
  ASSERT_TRUE(eventually([&] { return client->failed(); }));
  auto [good, reply] = call("sftp_list", "{" + sid(id) + R"(,"path":""})");
  EXPECT_FALSE(good);
  // The text is that of the dead client: it stays in the session's slot and fails the command at
  // its first step, and no new channel is opened in its place.
  EXPECT_EQ(reply, R"({"parts":[{"code":"sftp.open","params":{"path":""}},{"text":"the SFTP channel has closed"}]})");
  // The shell still answers.
  auto session = ssh::ssh_session_by_id(*sessions_, id);
  ASSERT_TRUE(session);
  // The terminal echoes the typed line, which holds "$((40+2))" and not "42". Finding "still-42"
  // on the screen therefore proves that the shell has run the command.
  ssh::ssh_send_data(*session, "echo still-$((40+2))\n");
  EXPECT_TRUE(eventually([&] { return ssh::session_screen(*session).contents.find("still-42") != std::string::npos; }));
}

// A connection the server ended answers "ssh.sessionClosed" at the client's opening, however the opening notices
// it, and so does every SFTP command once the session has gone.
TEST_F(SftpOpening, ASessionTheServerEndedAnswersSessionClosed) {
  open_server(Sshd::Sftp::server, "127.0.0.67");
  const Uuid id = open_session();
  auto session = ssh::ssh_session_by_id(*sessions_, id);
  ASSERT_TRUE(session);
  sshd_->kill_children();
  ASSERT_TRUE(eventually([&] { return !session->connection->alive(); }));
  // Opens the client with the session pointer held from before, so the answer comes from the
  // opening itself and not from the command's search in the registry.
  auto opened = ssh::test::run(runtime_, sftp::session_sftp(session->sftp, session->connection));
  ASSERT_FALSE(opened);
  EXPECT_EQ(CmdError::from_error(std::move(opened.error())).to_json(),
            R"({"parts":[{"code":"ssh.sessionClosed","params":{}}]})");
  for (const char* command : {"sftp_list", "sftp_mkdir"}) {
    // One payload serves both commands: "path" is for the listing, "dir" and "name" are for the
    // mkdir.
    auto [good, reply] = call(command, "{" + sid(id) + R"(,"path":"","dir":"/tmp","name":"x"})");
    EXPECT_FALSE(good);
    EXPECT_EQ(reply, R"({"parts":[{"code":"ssh.sessionClosed","params":{}}]})") << command;
  }
}

// ---- Names and reports ------------------------------------------------------------------------------

TEST(SftpNames, DownloadAndUploadNames) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  // A download takes what follows the last slash as the local name, unchanged, so backslash and
  // colon stay in it. It refuses an empty rest, ".", ".." and a name with a NUL byte. That string
  // is built with its length of 8; from a plain literal it would end at the NUL and become the
  // valid "/srv/a".
  for (const Case& c : std::vector<Case>{{"/srv/a.txt", "a.txt"},
                                         {"a.txt", "a.txt"},
                                         {"/srv/a\\b", "a\\b"},
                                         {"/srv/c:d", "c:d"},
                                         {"/srv/", std::nullopt},
                                         {"", std::nullopt},
                                         {"/srv/..", std::nullopt},
                                         {"/srv/.", std::nullopt},
                                         {"..", std::nullopt},
                                         {std::string("/srv/a\0b", 8), std::nullopt},
                                         {"/srv/...", "..."}}) {
    EXPECT_EQ(sftp::download_name(c.path), c.name) << c.path;
  }
  // For an upload, trailing slashes and "." parts are dropped first, so "/home/u/dir/./" gives
  // "dir". A folder thus does get a name here and is refused later, when it is opened as a file.
  // ".." and paths with nothing left have no name.
  for (const Case& c : std::vector<Case>{{"/home/u/a.txt", "a.txt"},
                                         {"a.txt", "a.txt"},
                                         {"/home/u/dir/", "dir"},
                                         {"/home/u/dir/.", "dir"},
                                         {"/home/u/dir/./", "dir"},
                                         {"/home/u/..", std::nullopt},
                                         {"/", std::nullopt},
                                         {"", std::nullopt},
                                         {".", std::nullopt},
                                         {"./.", std::nullopt},
                                         {"/a\\b", "a\\b"}}) {
    EXPECT_EQ(sftp::upload_name(c.path), c.name) << c.path;
  }
  // One slash is added unless the folder already ends in one. An empty folder counts as the root,
  // and existing double slashes are left alone.
  EXPECT_EQ(sftp::join_remote_path("", "a"), "/a");
  EXPECT_EQ(sftp::join_remote_path("/", "a"), "/a");
  EXPECT_EQ(sftp::join_remote_path("/srv", "a"), "/srv/a");
  EXPECT_EQ(sftp::join_remote_path("/srv/", "a"), "/srv/a");
  EXPECT_EQ(sftp::join_remote_path("/srv//", "a"), "/srv//a");
  // The last Σ becomes ς and the first σ, so the key follows Unicode's rule for the end of a word
  // and does not map letter by letter. Accents stay in the key.
  EXPECT_EQ(sftp::sftp_sort_key("ΣΑΣ"), "σας");
  EXPECT_EQ(sftp::sftp_sort_key("Élan"), "élan");
}

class SftpTransfers : public SftpBase {
 protected:
  void SetUp() override { open_server(Sshd::Sftp::server, "127.0.0.67"); }
  // Restarts the server with the Python script `relay` (its folder made readable) as its SFTP subsystem.
  void serve_through(const fs::path& relay, const std::string& args = "") {
    // The script runs as the test user, who needs to enter its folder and read it. Call this
    // before open_session: the sessions' connections do not outlast the restart, and the new
    // subsystem applies to channels opened afterwards.
    sh("chmod 0755 " + q(relay.parent_path()) + " && chmod 0644 " + q(relay));
    sshd_->stop();
    // The kind is set to none so that the Subsystem line below is the one that defines sftp.
    sshd_->set_sftp(Sshd::Sftp::none);
    sshd_->set_extra_config("Subsystem sftp /usr/bin/python3 " + relay.string() + (args.empty() ? "" : " " + args) +
                            "\n");
    sshd_->start();
  }
};

TEST_F(SftpTransfers, ReportsFollowTheRule) {
  const fs::path remote = tree_->path();
  hal::testing::TempDir local("halsftp-local");
  random_file(remote / "hundred", 100);
  random_file(remote / "empty", 0);
  random_file(remote / "big", 4 * sftp::kTransferChunk);
  const Uuid id = open_session();
  auto client = client_of(id);
  ASSERT_TRUE(client);

  // A clock that moves 60 ms on every reading.
  auto fake = std::make_shared<std::atomic<std::int64_t>>(0);
  sftp::TransferClock clock = [fake] {
    // fetch_add returns the value before the addition, so the readings are 0, 60, 120 and so on.
    // The counter is atomic because the transfer reads the clock on the runtime's threads while
    // the test resets it.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(fake->fetch_add(60)));
  };
  std::vector<model::TransferProgress> seen;
  // Reports arrive on the runtime's threads. The lock keeps them apart from each other; the test
  // reads the list itself only after run() has returned.
  std::mutex mu;
  sftp::TransferContext context{&runtime_,
                                [&](const model::TransferProgress& p) {
                                  std::lock_guard lock(mu);
                                  seen.push_back(p);
                                },
                                clock};
  auto report = [](const model::TransferProgress& p) { return json::serialize(p); };

  // An empty list of files succeeds and reports nothing.
  auto none = ssh::test::run(runtime_, sftp::download_files(client, {}, local.path(), context));
  EXPECT_TRUE(none);
  EXPECT_TRUE(seen.empty());

  auto r = ssh::test::run(
      runtime_, sftp::download_files(client, {(remote / "hundred").string(), (remote / "empty").string()}, local.path(),
                                     context));
  ASSERT_TRUE(r) << r.error().display();
  // Two reports for the file with content, at 0 and at 100, but one for the empty file, whose
  // start and end are the same.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(report(seen[0]), R"({"file":"hundred","index":1,"count":2,"done":0,"total":100})");
  EXPECT_EQ(report(seen[1]), R"({"file":"hundred","index":1,"count":2,"done":100,"total":100})");
  EXPECT_EQ(report(seen[2]), R"({"file":"empty","index":2,"count":2,"done":0,"total":0})");

  // Four chunks, the clock 60 ms further at each: reports at 0, then whenever 100 ms passed since the last, and
  // at the end.
  seen.clear();
  fake->store(0);
  r = ssh::test::run(
      runtime_, sftp::upload_files(client, {(local.path() / "hundred").string()}, remote.string() + "/up", context));
  EXPECT_FALSE(r);  // the folder does not exist
  EXPECT_THAT(error_parts(r.error()).front().to_json(), HasSubstr(R"("code":"sftp.create")"));
  seen.clear();
  // The clock goes back to 0, because the readings worked out below count from the start of this
  // download.
  fake->store(0);
  r = ssh::test::run(runtime_, sftp::download_files(client, {(remote / "big").string()}, local.path(), context));
  ASSERT_TRUE(r);
  std::vector<std::uint64_t> done;
  for (const auto& p : seen) done.push_back(p.done);
  // Clock readings: start 0, begin 60 (last 60); chunks read 120 (no), 180 (yes), 240 (no), 300 (end).
  EXPECT_THAT(done, ElementsAre(0u, 2 * sftp::kTransferChunk, 4 * sftp::kTransferChunk));

  // Two remote paths with one name: the second overwrites the first, each with its own index.
  hal::testing::TempDir other("halsftp-other");
  // The second file of the same name is 10 bytes long against the first one's 100, so the size of
  // the result tells which was written last.
  sh("mkdir " + q(remote / "x") + " && head -c 10 /dev/zero > " + q(remote / "x" / "hundred") + " && chown -R " +
     kUser + " " + q(remote / "x"));
  seen.clear();
  r = ssh::test::run(runtime_,
                     sftp::download_files(client, {(remote / "hundred").string(), (remote / "x" / "hundred").string()},
                                          other.path(), context));
  ASSERT_TRUE(r);
  EXPECT_EQ(fs::file_size(other.path() / "hundred"), 10u);
  EXPECT_EQ(seen.front().index, 1u);
  EXPECT_EQ(seen.back().index, 2u);
}

TEST_F(SftpTransfers, BadNamesAndLocalFailures) {
  const fs::path remote = tree_->path();
  hal::testing::TempDir local("halsftp-local");
  random_file(remote / "data", 5000);
  // Three obstacles: "secret" is owned by root and unreadable; "ro" is owned by root with mode
  // 0555, so the test user can create no name in it; "ro/open" still belongs to that user and
  // stays writable. The last chown must follow the recursive one, which would undo it.
  sh("mkdir " + q(remote / "dir") + " && head -c 10 /dev/zero > " + q(remote / "secret") + " && chmod 0000 " +
     q(remote / "secret") + " && mkdir " + q(remote / "ro") + " && chmod 0555 " + q(remote / "ro") +
     " && echo keep > " + q(remote / "sub") + " && echo old > " + q(remote / "ro" / "open") + " && chown -R " + kUser +
     " " + q(remote) + " && chown root " + q(remote / "secret") + " " + q(remote / "ro"));
  const Uuid id = open_session();

  // With a trailing slash nothing follows the last separator, so the path has no name to save
  // under and is refused with the path as given.
  auto [g1, slash] = download(id, {(remote / "dir").string() + "/"}, local.path());
  EXPECT_EQ(slash, R"({"parts":[{"code":"sftp.badName","params":{"path":")" + (remote / "dir").string() + R"(/"}}]})");
  auto [g2, unreadable] = download(id, {(remote / "secret").string()}, local.path());
  EXPECT_THAT(unreadable,
              HasSubstr(R"({"code":"sftp.open","params":{"path":")" + (remote / "secret").string() + "\"}}"));
  EXPECT_THAT(unreadable, HasSubstr("Permission denied"));
  // A local folder of the target's name.
  fs::create_directory(local.path() / "data");
  // A file cannot take the place of a folder, so the download fails with the local create step.
  // The error names the target and not the temporary beside it, and that temporary must be gone
  // afterwards.
  auto [g3, folder] = download(id, {(remote / "data").string()}, local.path());
  EXPECT_THAT(folder,
              HasSubstr(R"({"code":"local.create","params":{"path":")" + (local.path() / "data").string() + "\"}}"));
  EXPECT_TRUE(leftovers(local.path()).empty());

  // Uploads: an unwritable remote folder; a local folder beside an existing remote file of its name.
  std::ofstream(local.path() / "file") << "x";
  auto [g4, ro] = upload(id, {(local.path() / "file").string()}, (remote / "ro").string());
  EXPECT_THAT(ro,
              HasSubstr(R"({"code":"sftp.create","params":{"path":")" + (remote / "ro" / "file").string() + "\"}}"));
  // A writable file in that folder, where no temporary can be made, is rewritten in place.
  std::ofstream(local.path() / "open") << "new";
  // Normally an upload writes a temporary and renames it over the target. Here the folder allows
  // no new name but the file itself can be written, so the upload has to fall back to writing into
  // it.
  auto [g8, in_place] = upload(id, {(local.path() / "open").string()}, (remote / "ro").string());
  EXPECT_TRUE(g8) << in_place;
  EXPECT_EQ(ssh::test::read_file(remote / "ro" / "open"), "new");
  fs::create_directory(local.path() / "sub");
  auto [g5, dir_up] = upload(id, {(local.path() / "sub").string()}, remote.string());
  // The upload stops when the local side is opened. The remote file "sub" must still hold its
  // text, which shows that it was not truncated before the local side was known to be readable.
  EXPECT_EQ(dir_up, R"({"parts":[{"code":"local.open","params":{"path":")" + (local.path() / "sub").string() +
                        R"("}},{"text":"Is a directory"}]})");
  EXPECT_EQ(ssh::test::read_file(remote / "sub"), "keep\n");
  auto [g6, dots] = upload(id, {(local.path() / "..").string()}, remote.string());
  EXPECT_EQ(dots,
            R"({"parts":[{"code":"sftp.badName","params":{"path":")" + (local.path() / "..").string() + R"("}}]})");
  auto [g7, missing] = upload(id, {(local.path() / "nothing").string()}, remote.string());
  EXPECT_THAT(missing, HasSubstr(R"("code":"local.open")"));
  EXPECT_THAT(missing, HasSubstr("No such file or directory"));
}

TEST_F(SftpTransfers, FullDisksOnEitherSide) {
  hal::testing::TempDir local_root("halsftp-tmpfs");
  hal::testing::TempDir remote_root("halsftp-rtmpfs");
  // Mounting needs root's rights; where they are missing the test is skipped. Two file systems of
  // 4 MiB give a small disk on each side that fills up without touching the real one.
  if (::mount("tmpfs", local_root.path().c_str(), "tmpfs", 0, "size=4m") != 0 ||
      ::mount("tmpfs", remote_root.path().c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // Done after the mount, because the mounted root folder has an owner of its own and hides that
  // of the folder beneath it.
  sh("chown " + std::string(kUser) + " " + q(remote_root.path()));
  const fs::path remote = tree_->path();
  // 6 MiB do not fit into 4 MiB, so the transfer fails in the middle of its writes and not when it
  // creates the file.
  random_file(remote / "big", 6u << 20);
  std::ofstream(local_root.path() / "big") << "old content";
  const Uuid id = open_session();
  auto [good, full] = download(id, {(remote / "big").string()}, local_root.path());
  EXPECT_FALSE(good);
  EXPECT_EQ(full, R"({"parts":[{"code":"local.write","params":{"path":")" + (local_root.path() / "big").string() +
                      R"("}},{"text":"No space left on device"}]})");
  // The target keeps its old text because the new bytes went into a temporary, which is removed
  // when the write fails.
  EXPECT_EQ(ssh::test::read_file(local_root.path() / "big"), "old content");
  EXPECT_TRUE(leftovers(local_root.path()).empty());

  hal::testing::TempDir local("halsftp-local");
  random_file(local.path() / "up", 6u << 20);
  auto [up_good, up_full] = upload(id, {(local.path() / "up").string()}, remote_root.path().string());
  EXPECT_FALSE(up_good);
  EXPECT_THAT(up_full,
              HasSubstr(R"({"code":"sftp.write","params":{"path":")" + (remote_root.path() / "up").string() + "\"}}"));
  // Here the connection is still alive, so the client can remove its remote temporary itself. A
  // cut connection, tested further down, leaves it behind.
  EXPECT_TRUE(leftovers(remote_root.path()).empty());
  ::umount2(local_root.path().c_str(), MNT_DETACH);
  ::umount2(remote_root.path().c_str(), MNT_DETACH);
}

// A server that offers no extensions (OpenSSH's sftp-server behind a relay that answers INIT with a bare
// VERSION): an upload over an existing file goes by REMOVE and RENAME.
TEST_F(SftpTransfers, WithoutPosixRenameAnUploadRemovesTheTargetThenRenames) {
  hal::testing::TempDir relay_dir("halsftp-relay");
  const fs::path relay = relay_dir.path() / "bare_version.py";
  // The script reads the real server's VERSION packet (4 bytes of length, then that many bytes)
  // and throws it away. It sends its own instead: length 5, type 2, version 3, with no extensions
  // after it. From then on both directions pass unchanged. read(n) loops because a pipe may
  // deliver fewer bytes than asked for.
  std::ofstream(relay) << R"(import os, struct, subprocess, sys, threading
server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
def forward():
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        server.stdin.write(data)
    server.stdin.close()
threading.Thread(target=forward, daemon=True).start()
def read(n):
    data = b""
    while len(data) < n:
        more = server.stdout.read(n - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data
read(struct.unpack(">I", read(4))[0])
os.write(1, struct.pack(">IBI", 5, 2, 3))
while True:
    data = server.stdout.read(65536)
    if not data:
        break
    while data:
        data = data[os.write(1, data):]
)";
  serve_through(relay);

  const fs::path remote = tree_->path();
  // Mode 0640 differs from what a new file would usually get, so the check at the end can tell
  // whether the bits were carried over.
  sh("echo old > " + q(remote / "f") + " && chmod 0640 " + q(remote / "f") + " && chown " + kUser + " " +
     q(remote / "f"));
  hal::testing::TempDir local("halsftp-local");
  random_file(local.path() / "f", 700000);
  const Uuid id = open_session();
  auto client = client_of(id);
  ASSERT_TRUE(client);
  // Makes sure that the bare VERSION reached the client; otherwise the upload would take the usual
  // rename and the test would prove nothing.
  EXPECT_FALSE(client->offers_posix_rename());
  auto [good, reply] = upload(id, {(local.path() / "f").string()}, remote.string());
  EXPECT_TRUE(good) << reply;
  EXPECT_EQ(sha256_of_file(remote / "f"), sha256_of_file(local.path() / "f"));
  // The target was removed and another file took its name, yet the old file's 0640 is there: the
  // upload has to read the bits before the removal and give them to the new file.
  EXPECT_EQ(fs::status(remote / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(leftovers(remote).empty());
}

// The start of a relay between the channel and OpenSSH's sftp-server: the server's process, the locks of the
// relay's output and of its state, and a generator of whole packets from a read function.
constexpr const char* kRelayStart = R"(import os, struct, subprocess, sys, threading
server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
out_lock, state_lock = threading.Lock(), threading.Lock()
def packets(read):
    buf = b""
    while True:
        while len(buf) < 4 or len(buf) < 4 + struct.unpack(">I", buf[:4])[0]:
            more = read()
            if not more:
                return
            buf += more
        n = 4 + struct.unpack(">I", buf[:4])[0]
        yield buf[:n]
        buf = buf[n:]
# A reply held back until the next one has gone out, or until its timer when no other comes.
held = None
def release_late(p):
    global held
    with state_lock:
        if held is not p:
            return
        held = None
    send(p)
)";

// OpenSSH's sftp-server behind a relay that changes how writes are answered, as the mode file says when the
// channel opens: "reorder" holds a write's status until the next write's status has gone out first (or for
// 0.3 s when none comes); "refuse" answers the sixth write itself with a failure (the server never sees it)
// while the others reach the server.
TEST_F(SftpTransfers, WritesAnsweredOutOfOrderOrOneRefusedInTheMiddle) {
  hal::testing::TempDir relay_dir("halsftp-relay");
  const fs::path relay = relay_dir.path() / "write_replies.py";
  const fs::path mode = relay_dir.path() / "mode";
  const fs::path swapped = relay_dir.path() / "mode.swapped";  // one byte per pair answered the other way round
  // In an SFTP packet byte 4 is the type and bytes 5 to 8 are the request id; 6 is WRITE and 101
  // STATUS. In "reorder" the status of write A is held, B's goes out first, then A's, and "x" is
  // logged. A's timer then finds that held is no longer A and does nothing. In "refuse" the relay
  // builds the STATUS itself: id, code 4 (failure), the text and an empty language tag.
  std::ofstream(relay) << kRelayStart << R"(mode = open(sys.argv[1]).read().strip()
writes = set()  # the ids of the writes the server has and has not answered yet
def send(data):
    with out_lock:
        while data:
            data = data[os.write(1, data):]
def forward():
    count = 0
    for p in packets(lambda: os.read(0, 1 << 20)):
        if p[4] == 6:
            rid = struct.unpack(">I", p[5:9])[0]
            count += 1
            if mode == "refuse" and count == 6:
                text = b"refused in the middle"
                body = struct.pack(">BIII", 101, rid, 4, len(text)) + text + struct.pack(">I", 0)
                send(struct.pack(">I", len(body)) + body)
                continue
            with state_lock:
                writes.add(rid)
        server.stdin.write(p)
    server.stdin.close()
threading.Thread(target=forward, daemon=True).start()
for p in packets(lambda: server.stdout.read(1 << 20)):
    if mode == "reorder" and p[4] == 101:
        rid = struct.unpack(">I", p[5:9])[0]
        with state_lock:
            is_write = rid in writes
            writes.discard(rid)
            first = held
            if is_write:
                held = p if first is None else None
        if is_write and first is None:
            threading.Timer(0.3, release_late, [p]).start()
            continue
        if is_write:
            send(p)
            send(first)
            with open(sys.argv[1] + ".swapped", "a") as log:
                log.write("x")
            continue
    send(p)
)";
  serve_through(relay, mode.string());

  const fs::path remote = tree_->path();
  hal::testing::TempDir local("halsftp-local");
  // 16 full chunks of 261120 bytes make 4177920 of the 4195304, which leaves 17384 for the 17th
  // write. The refused sixth write thus has others behind it that may already be on their way.
  random_file(local.path() / "f", (4u << 20) + 1000);  // 17 writes, the last one short
  struct Case {
    const char* mode;
    bool good;
  };
  for (const Case c : {Case{"reorder", true}, Case{"refuse", false}}) {
    // The relay reads the mode file when its channel opens, so the file has to be written before
    // open_session, and each case needs a session of its own.
    std::ofstream(mode) << c.mode;
    // Empties the log of swapped pairs for this case. The relay appends to it as the test user,
    // hence mode 0666 below.
    std::ofstream(swapped, std::ios::trunc).flush();
    sh("echo old > " + q(remote / "f") + " && chown " + kUser + " " + q(remote / "f") + " && chmod 0644 " + q(mode) +
       " && chmod 0666 " + q(swapped));
    const Uuid id = open_session();
    auto [good, reply] = upload(id, {(local.path() / "f").string()}, remote.string());
    EXPECT_EQ(good, c.good) << c.mode << ": " << reply;
    if (c.good) {
      EXPECT_EQ(sha256_of_file(remote / "f"), sha256_of_file(local.path() / "f")) << c.mode;
      // Without a swapped pair the digest check would pass and say nothing about replies that
      // arrive out of order.
      EXPECT_GT(fs::file_size(swapped), 0u) << "the relay answered every write in order";
    } else {
      EXPECT_EQ(reply, R"({"parts":[{"code":"sftp.write","params":{"path":")" + (remote / "f").string() +
                           R"("}},{"text":"refused in the middle"}]})");
      EXPECT_EQ(ssh::test::read_file(remote / "f"), "old\n");
    }
    // Polled, because removing the temporary may finish after the command has answered.
    EXPECT_TRUE(eventually([&] { return leftovers(remote).empty(); })) << c.mode;
  }
}

// OpenSSH's sftp-server behind a relay that shapes a download's replies: every third READ reaches the server asking
// for half its length (so its DATA comes short and the rest must be asked for again), DATA replies go out in
// swapped pairs (one is held until the next has gone, or for 0.3 s when none comes), and every 40th packet goes
// out in two writes a moment apart, cut inside its length field, so that it arrives in two of the channel's
// messages. The log file gets "s" per shortened READ and "x" per swapped pair.
TEST_F(SftpTransfers, ReadsAnsweredShortOutOfOrderAndCutAcrossMessages) {
  hal::testing::TempDir relay_dir("halsftp-relay");
  const fs::path relay = relay_dir.path() / "read_replies.py";
  const fs::path log = relay_dir.path() / "log";
  // Type 5 is READ, whose last four bytes are the length; 103 is DATA. The first DATA packet is
  // held, the second goes out before it, and "x" is noted. If another kind of reply comes next, it
  // goes out, the held one follows it, and no mark is made. A READ for 65536 bytes may thus be
  // answered with 32768, and the client must fetch the other half itself.
  std::ofstream(relay) << kRelayStart << R"(import time
sent = 0
def note(mark):
    with open(sys.argv[1], "a") as f:
        f.write(mark)
def send(data):
    global sent
    with out_lock:
        sent += 1
        if sent % 40 == 0:
            os.write(1, data[:2])
            time.sleep(0.02)
            data = data[2:]
        while data:
            data = data[os.write(1, data):]
def forward():
    reads = 0
    for p in packets(lambda: os.read(0, 1 << 20)):
        if p[4] == 5:
            reads += 1
            length = struct.unpack(">I", p[-4:])[0]
            if reads % 3 == 0 and length > 1:
                p = p[:-4] + struct.pack(">I", length // 2)
                note("s")
        server.stdin.write(p)
    server.stdin.close()
threading.Thread(target=forward, daemon=True).start()
for p in packets(lambda: server.stdout.read(1 << 20)):
    with state_lock:
        first = held
        held = p if p[4] == 103 and first is None else None
    if p[4] == 103 and first is None:
        threading.Timer(0.3, release_late, [p]).start()
        continue
    send(p)
    if first is not None:
        send(first)
        if p[4] == 103:
            note("x")
)";
  // Created in advance and writable for all, because the relay appends to it as the test user.
  sh("touch " + q(log) + " && chmod 0666 " + q(log));
  serve_through(relay, log.string());

  const fs::path remote = tree_->path();
  hal::testing::TempDir local("halsftp-local");
  // 48 chunks of 64 KiB and a rest of 12345 bytes need at least 49 READs. That is enough to
  // shorten several of them and to reach the 40th packet, which is cut in its length field.
  random_file(remote / "f", (3u << 20) + 12345);
  const Uuid id = open_session();
  auto [good, reply] = download(id, {(remote / "f").string()}, local.path(), std::make_shared<ProgressChannel>());
  ASSERT_TRUE(good) << reply;
  EXPECT_EQ(sha256_of_file(local.path() / "f"), sha256_of_file(remote / "f"));
  EXPECT_TRUE(leftovers(local.path()).empty());
  const std::string marks = ssh::test::read_file(log);
  // The two marks prove that the relay really interfered; a download that met neither case would
  // pass the digest check just as well.
  EXPECT_NE(marks.find('s'), std::string::npos) << "no READ was shortened";
  EXPECT_NE(marks.find('x'), std::string::npos) << "no DATA replies were swapped";
}

TEST_F(SftpTransfers, AStoppedDownloadLeavesTheLocalFileAsItWas) {
  const fs::path remote = tree_->path();
  hal::testing::TempDir local("halsftp-local");
  random_file(remote / "big", 50u << 20);
  struct Stop {
    const char* name;
    std::function<void(const Uuid&)> stop;
  };
  const std::vector<Stop> stops{
      {"the server's process killed", [this](const Uuid&) { sshd_->kill_children(); }},
      {"the session closed", [this](const Uuid& id) { sessions_->close(id, {session::SessionKind::ssh}); }},
  };
  for (const Stop& s : stops) {
    // Written anew in each round, so the check after the second stop does not depend on what the
    // first one left.
    std::ofstream(local.path() / "big", std::ios::trunc) << "old content";
    const Uuid id = open_session();
    auto progress = std::make_shared<ProgressChannel>();
    auto running = start_download(id, {(remote / "big").string()}, local.path(), progress);
    // The stop has to come in the middle of the transfer. 50 MiB leave enough time between the
    // first report and the end.
    ASSERT_TRUE(eventually([&] { return progress->last_done() > 0; }, 30s)) << s.name;
    s.stop(id);
    auto [good, reply] = running.get();
    EXPECT_FALSE(good) << s.name;
    // Both ways of stopping give the same answer: the read step with the remote path.
    EXPECT_THAT(reply, HasSubstr(R"({"code":"sftp.read","params":{"path":")" + (remote / "big").string() + "\"}}"))
        << s.name;
    EXPECT_EQ(ssh::test::read_file(local.path() / "big"), "old content") << s.name;
    EXPECT_TRUE(leftovers(local.path()).empty()) << s.name;
  }

  // An upload cut off the same way answers with its write step and leaves the remote file as it was; its
  // temporary, which the dead connection could not remove, goes with the next upload.
  hal::testing::TempDir up("halsftp-up");
  random_file(up.path() / "big", 50u << 20);
  std::ofstream(up.path() / "small") << "small";
  const fs::path up_dir = remote / "up";
  // Mode 0600 is set for the last check of this test, where a whole upload has to keep it.
  sh("mkdir " + q(up_dir) + " && echo old > " + q(up_dir / "big") + " && chmod 0600 " + q(up_dir / "big") +
     " && chown -R " + kUser + " " + q(up_dir));
  const Uuid id = open_session();
  auto progress = std::make_shared<ProgressChannel>();
  auto running = start_upload(id, {(up.path() / "big").string()}, up_dir.string(), progress);
  ASSERT_TRUE(eventually([&] { return progress->last_done() > 0; }, 30s));
  sshd_->kill_children();
  auto [good, reply] = running.get();
  EXPECT_FALSE(good);
  EXPECT_THAT(reply, HasSubstr(R"({"code":"sftp.write","params":{"path":")" + (up_dir / "big").string() + "\"}}"));
  EXPECT_EQ(ssh::test::read_file(up_dir / "big"), "old\n");
  // Exactly one temporary is left in the remote folder, because the connection needed to remove it
  // was the one that was killed.
  EXPECT_EQ(leftovers(up_dir).size(), 1u);

  const Uuid next = open_session();
  // A file of another name is uploaded on purpose: the cleaning goes by the folder's old
  // temporaries and not by the target's name. The check after it shows that the interrupted "big"
  // itself is not touched.
  auto [small_good, small_reply] = upload(next, {(up.path() / "small").string()}, up_dir.string());
  EXPECT_TRUE(small_good) << small_reply;
  EXPECT_TRUE(leftovers(up_dir).empty());
  EXPECT_EQ(ssh::test::read_file(up_dir / "big"), "old\n");

  // A whole upload replaces the file and keeps its permission bits.
  auto [big_good, big_reply] = upload(next, {(up.path() / "big").string()}, up_dir.string());
  EXPECT_TRUE(big_good) << big_reply;
  EXPECT_EQ(sha256_of_file(up_dir / "big"), sha256_of_file(up.path() / "big"));
  EXPECT_EQ(fs::status(up_dir / "big").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(leftovers(up_dir).empty());
}

}  // namespace
