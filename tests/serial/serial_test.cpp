// Serial sessions on socat pty pairs: our end is one link, the test plays the device on the other.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include "core/serial/ports.hpp"
#include "core/serial/session.hpp"
#include "platform/serial/serial_port.hpp"
#include "tests/support/session_commands.hpp"
#include "tests/support/socat_pair.hpp"

extern char** environ;

namespace {

using namespace hal;
using namespace hal::terminal_test;
namespace fs = std::filesystem;

using hal::testing::SocatPair;

// The caller owns the process and must reap it, through stop or its own waitpid.
pid_t start(const std::vector<std::string>& args) { return hal::testing::start_quiet(args); }
void stop(pid_t pid) { hal::testing::kill_and_reap(pid); }

// Drives sessions through the JSON commands rather than the serial classes. Ids, ports and options
// are spliced into the JSON unescaped, so they must hold no quotes or backslashes of their own,
// and options must be a complete JSON object.
class SerialTest : public CommandsFixture {
 protected:
  // Saves a serial connection on the port.
  void save(const std::string& id, const std::string& port, const std::string& options = "") {
    // The connection object stays open here so that the serial options can be added as its last
    // member; the closing brace comes with the command below.
    std::string c = R"({"connection":{"id":")" + id +
                    R"(","name":"dev","protocol":"serial","port":0,"username":"","host":")" + port + "\"";
    if (!options.empty()) c += R"(,"serial":)" + options;
    ok("tree_save_connection", c + R"(},"forgetSecret":false})");
  }
  // The flag tells success. The text is then the reply holding the session's id, or on failure the
  // error's parts as JSON.
  std::pair<bool, std::string> open(const std::string& id, std::shared_ptr<TestChannel> ch) {
    return call("serial_open", R"({"connectionId":")" + id + R"(","onEvent":"__CHANNEL__:1"})", std::move(ch));
  }
  void write(const Uuid& id, const std::string& text) {
    // Typed text may hold control characters such as a carriage return, so it goes through the
    // JSON writer.
    std::string payload = R"({"sessionId":")" + id.to_string() + R"(","data":)";
    json::write_string(payload, text);
    ok("serial_write", payload + "}");
  }
};

// One fixed id: saving again under it points the same connection at another port, as the loop over
// failing ports does.
constexpr const char* kConn = "00000000-0000-4000-8000-0000000000c1";

TEST(SerialPort, LineSettingsReadBackFromTheDriver) {
  hal::testing::TempDir dir;
  SocatPair pair(dir.path());
  struct Case {
    serialport::Settings s;
    serialport::LineSettings want;
  };
  using P = serialport::Settings::Parity;
  using F = serialport::Settings::Flow;
  // Each row pairs settings with the line they must give. 250000 has no constant in termios, so
  // that row covers a rate set as a plain number; its software flow control must turn on ixon and
  // ixoff and leave rtscts off.
  const std::vector<Case> cases = {
      {{115200, 7, P::even, 2, F::hardware}, {115200, 115200, 7, true, false, true, true, false, false}},
      {{250000, 8, P::none, 1, F::software}, {250000, 250000, 8, false, false, false, false, true, true}},
      {{300, 5, P::odd, 1, F::none}, {300, 300, 5, true, true, false, false, false, false}},
  };
  for (const auto& c : cases) {
    auto port = serialport::open(pair.ours(), c.s);
    ASSERT_TRUE(port.has_value()) << port.error().error.message();
    auto line = serialport::read_line(port->fd());
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->ispeed, c.want.ispeed);
    EXPECT_EQ(line->ospeed, c.want.ospeed);
    // A pty keeps eight data bits without parity whatever it is given (the kernel's pty driver).
    EXPECT_EQ(line->two_stop, c.want.two_stop);
    EXPECT_EQ(line->rtscts, c.want.rtscts);
    EXPECT_EQ(line->ixon, c.want.ixon);
    EXPECT_EQ(line->ixoff, c.want.ixoff);
  }
}

TEST(SerialPort, BadOptions) {
  // Each entry breaks one limit: rate 0, data bits 4 and 9, stop bits 0 and 3. The error names the
  // options although /dev/null is no serial port either.
  for (auto o : {model::SerialOptions{0, 8, model::Parity::None, 1, {}}, model::SerialOptions{9600, 4, {}, 1, {}},
                 model::SerialOptions{9600, 9, {}, 1, {}}, model::SerialOptions{9600, 8, {}, 0, {}},
                 model::SerialOptions{9600, 8, {}, 3, {}}}) {
    auto [tx, rx] = rt::unbounded<session::SessionEvent>();
    auto opened = serial::open_serial_port("/dev/null", o, std::move(tx), nullptr);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(json::serialize(error_parts(opened.error())), R"([{"code":"serial.badOptions","params":{}}])");
    // The sender was moved into the call, so the queue ending without a value shows that a failed
    // open reports no event.
    EXPECT_FALSE(rx.recv_blocking().has_value());
  }
}

TEST_F(SerialTest, BytesBothWaysAndClose) {
  SocatPair pair(dir_.path());
  save(kConn, pair.ours());
  auto ch = std::make_shared<TestChannel>();
  auto [good, reply] = open(kConn, ch);
  ASSERT_TRUE(good) << reply;
  const Uuid id = session_id(reply);
  write(id, "typed\r\xc3\xa9");
  // Five letters, the carriage return and the two bytes of one UTF-8 character make 8. The line
  // must be raw: a return turned into a newline would fail here.
  EXPECT_EQ(pair.receive(8), "typed\r\xc3\xa9");
  std::string device;
  // A repeating alphabet makes lost or reordered bytes visible. With at most 4096 bytes a frame,
  // 30000 bytes need at least eight frames.
  for (int i = 0; i < 30000; ++i) device.push_back(static_cast<char>('A' + i % 26));
  pair.send(device);
  ASSERT_TRUE(eventually([&] { return ch->output().size() >= device.size(); }));
  EXPECT_EQ(ch->output(), device);
  for (auto n : ch->output_sizes()) EXPECT_LE(n, 4096u);
  // Silence keeps the session (a negative check: a slow machine can only make it pass too easily).
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(serial_->contains(id));
  const auto t0 = std::chrono::steady_clock::now();
  ok("serial_close", R"({"sessionId":")" + id.to_string() + R"("})");
  ASSERT_TRUE(eventually([&] { return ch->last_is_closed(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // A close that was asked for gives exactly one closed frame with an empty list of reasons,
  // unlike the hang-up test below.
  EXPECT_THAT(ch->closed(), ::testing::ElementsAre("[]"));
  // A command for a session that has already ended still succeeds, so a late break from the caller
  // is no error.
  ok("serial_break", R"({"sessionId":")" + id.to_string() + R"("})");
  // The port is free again once the session's threads have let it go (a moment after the closed frame).
  EXPECT_TRUE(eventually([&] { return serialport::open(pair.ours(), {}).has_value(); }));
}

TEST_F(SerialTest, OpenFailuresLeaveNothing) {
  SocatPair pair(dir_.path());
  std::ofstream(dir_.path() / "regular") << "x";
  // Held by this same process: the busy case below shows that a second open is refused even
  // without another process.
  auto held = serialport::open(pair.ours(), {});
  ASSERT_TRUE(held.has_value());
  struct Case {
    std::string port, text;
  };
  const std::vector<Case> cases = {
      {(dir_.path() / "missing").string(), "No such file or directory"},
      {(dir_.path() / "regular").string(), "not a serial port"},
      {pair.ours(), "Device or resource busy"},
  };
  for (const auto& c : cases) {
    save(kConn, c.port);
    auto ch = std::make_shared<TestChannel>();
    auto [good, reply] = open(kConn, ch);
    EXPECT_FALSE(good);
    std::string port_json;
    json::write_string(port_json, c.port);
    EXPECT_EQ(reply,
              R"({"parts":[{"code":"serial.open","params":{"port":)" + port_json + R"(}},{"text":")" + c.text + "\"}]}")
        << c.port;
    // Gives a stray frame time to arrive before the count is taken.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ch->frame_count(), 0u);
  }
  EXPECT_EQ(serial_->size(), 0u);
  // Overwriting the result destroys the open port, which frees it for the outside holder started
  // below.
  held = std::unexpected(serialport::OpenError{});
  // An empty port name (the store refuses to save one) fails like any other name.
  auto [tx, rx] = rt::unbounded<session::SessionEvent>();
  auto empty = serial::open_serial_port("", {}, std::move(tx), nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(json::serialize(error_parts(empty.error())),
            R"([{"code":"serial.open","params":{"port":""}},{"text":"No such file or directory"}])");
  EXPECT_FALSE(rx.recv_blocking().has_value());

  // Held by another process.
  // Without forking, so that stopping the holder ends the lock's owner and nothing outlives the test.
  const pid_t holder = start({"flock", "--no-fork", pair.ours(), "sleep", "30"});
  // Held once a lock of our own is refused.
  EXPECT_TRUE(eventually([&] {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal. Closing the descriptor drops a lock won too early, so the
    // holder, which waits for its turn, can still get it.
    const int fd = ::open(pair.ours().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return refused;
  }));
  save(kConn, pair.ours());
  auto [good, reply] = open(kConn, std::make_shared<TestChannel>());
  EXPECT_FALSE(good);
  EXPECT_THAT(reply, ::testing::HasSubstr("Device or resource busy"));
  stop(holder);

  // Not a serial connection.
  auto [good2, reply2] = call("serial_open",
                              R"({"connectionId":")" + Uuid::random().to_string() + R"(","onEvent":"__CHANNEL__:1"})",
                              std::make_shared<TestChannel>());
  EXPECT_FALSE(good2);
  EXPECT_EQ(reply2, R"({"parts":[{"code":"conn.notFound","params":{}}]})");
}

// Runs `sh -c script` as nobody; its exit status.
int run_as_nobody(const std::string& script) {
  const pid_t pid = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script});
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A script ended by a signal gives -1, which also counts as a failure to open.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SerialTest, AnotherUserCannotOpenAHeldPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  SocatPair pair(dir_.path());
  // The device itself is named, not the link in the test's folder, so that folder's permissions
  // play no part. Opening the device's mode to everyone then leaves the running session as the
  // only reason for a refusal.
  const fs::path device = fs::canonical(pair.ours());
  fs::permissions(device, fs::perms::all);
  // A shell whose exec redirection fails exits with a non-zero status, so the exit status tells
  // whether the open worked.
  const std::string try_open = "exec 3<>" + device.string();
  save(kConn, pair.ours());
  auto ch = std::make_shared<TestChannel>();
  auto [good, reply] = open(kConn, ch);
  ASSERT_TRUE(good) << reply;
  EXPECT_NE(run_as_nobody(try_open), 0);
  ok("serial_close", R"({"sessionId":")" + session_id(reply).to_string() + R"("})");
  ASSERT_TRUE(eventually([&] { return ch->last_is_closed(); }));
  // The same script now succeeds, which proves that the earlier failure came from the held port
  // and not from the tools or the mode.
  EXPECT_EQ(run_as_nobody(try_open), 0);
}

TEST_F(SerialTest, BreakHoldsLaterBytesBack) {
  SocatPair pair(dir_.path());
  save(kConn, pair.ours());
  auto ch = std::make_shared<TestChannel>();
  auto [good, reply] = open(kConn, ch);
  ASSERT_TRUE(good) << reply;
  const Uuid id = session_id(reply);
  write(id, "a");
  ok("serial_break", R"({"sessionId":")" + id.to_string() + R"("})");
  // All three commands are issued before the peer reads anything, so the session itself must keep
  // the order: a, the break, then b.
  write(id, "b");
  EXPECT_EQ(pair.receive(1), "a");
  // The clock starts once a has arrived, so what it measures is the gap that the break puts before
  // b.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.receive(1), "b");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST_F(SerialTest, FlowControlAndAStalledPeerHoldInputBackWithoutLosingIt) {
  SocatPair pair(dir_.path());
  save(kConn, pair.ours(), R"({"baudRate":9600,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"software"})");
  auto ch = std::make_shared<TestChannel>();
  auto [good, reply] = open(kConn, ch);
  ASSERT_TRUE(good) << reply;
  const Uuid id = session_id(reply);
  // The peer's XOFF holds typed bytes back for as long as it lasts; its XON lets all of them through.
  // The XOFF has taken effect once a byte sent after it reaches the session (the line keeps the order).
  pair.send("\x13|");
  ASSERT_TRUE(eventually([&] { return ch->output().find('|') != std::string::npos; }));
  write(id, "held");
  // receive returns what came before its deadline, here nothing within a second.
  EXPECT_EQ(pair.receive(1, 1s), "");
  pair.send("\x11");
  EXPECT_EQ(pair.receive(4), "held");

  // The peer stops reading during a large paste: nothing is lost, and typing goes on afterwards.
  std::string paste;
  // A period of 23 does not divide the usual buffer sizes: a lost block of 4096 bytes would shift
  // the pattern by 2 letters and show in the comparison.
  for (int i = 0; i < 300000; ++i) paste.push_back(static_cast<char>('a' + i % 23));
  ::kill(pair.pid(), SIGSTOP);
  // The peer is stopped and is resumed only after this command returns, so the write must accept
  // the whole paste without waiting for the line to drain.
  write(id, paste);
  // Time for the line's buffers to fill, so that the session really stalls with most of the paste
  // still in hand.
  std::this_thread::sleep_for(500ms);
  ::kill(pair.pid(), SIGCONT);
  EXPECT_EQ(pair.receive(paste.size(), 30s), paste);
  write(id, "more");
  EXPECT_EQ(pair.receive(4), "more");
  EXPECT_TRUE(serial_->contains(id));
}

TEST_F(SerialTest, AHangUpEndsTheSessionOnceWithItsPort) {
  SocatPair pair(dir_.path());
  save(kConn, pair.ours());
  auto ch = std::make_shared<TestChannel>();
  auto [good, reply] = open(kConn, ch);
  ASSERT_TRUE(good) << reply;
  const Uuid id = session_id(reply);
  pair.send("last words");
  // The output must have arrived before the peer is killed, since a hang-up may discard bytes
  // still in the line.
  ASSERT_TRUE(eventually([&] { return ch->output() == "last words"; }));
  pair.kill();
  ASSERT_TRUE(eventually([&] { return ch->last_is_closed(); }));
  std::string port_json;
  json::write_string(port_json, pair.ours());
  // One closed frame only, with the port and the reason, although nobody asked for a close.
  EXPECT_THAT(ch->closed(), ::testing::ElementsAre(R"([{"code":"serial.lost","params":{"port":)" + port_json +
                                                   R"(}},{"text":"the port hung up"}])"));
  // The session leaves the registry by itself, with no serial_close.
  EXPECT_TRUE(eventually([&] { return !serial_->contains(id); }));
  // The reader thread is gone.
  EXPECT_TRUE(eventually([&] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      // A thread may end between the listing and this read; the name then stays empty and does not
      // match. The kernel keeps 15 characters of a thread's name, enough for this one.
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "serial-read") return false;
    }
    return true;
  }));
}

TEST(SerialListing, SortAndDescriptions) {
  using K = serialport::PortRecord::Kind;
  auto rec = [](std::string n, K k = K::unknown, std::optional<std::string> p = {}, std::optional<std::string> m = {}) {
    return serialport::PortRecord{std::move(n), k, std::move(p), std::move(m)};
  };
  auto names = [](const std::vector<model::SerialPortEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.name);
    return out;
  };
  // The trailing number is compared as a number, so 3 comes before 10.
  EXPECT_THAT(names(serial::port_entries({rec("COM10"), rec("COM3"), rec("COM1")})),
              ::testing::ElementsAre("COM1", "COM3", "COM10"));
  // COM02 and COM2 have the same prefix and number. COM2x ends in no digit, so its whole name is
  // the prefix and sorts after COM.
  EXPECT_THAT(names(serial::port_entries({rec("COM02"), rec("COM2"), rec("COM2x")})),
              ::testing::ElementsAre("COM02", "COM2", "COM2x"));
  // No number, and one too large for 32 bits, both sort like 0. Those three names tie and keep the
  // order they were given in, ahead of COM1; COMA follows because its prefix is longer.
  EXPECT_THAT(names(serial::port_entries({rec("COMA"), rec("COM1"), rec("COM0"), rec("COM"), rec("COM99999999999")})),
              ::testing::ElementsAre("COM0", "COM", "COM99999999999", "COM1", "COMA"));
  // Prefixes are compared with their case, and capitals come first, so the numbers 2 and 10 are
  // not reached.
  EXPECT_THAT(names(serial::port_entries({rec("com2"), rec("COM10")})), ::testing::ElementsAre("COM10", "com2"));
  EXPECT_EQ(serial::port_sort_key("12").first, "");
  EXPECT_EQ(serial::port_sort_key("12").second, 12u);

  // For a USB port the first text wins, the second stands in when it is missing, and with neither
  // the description is null. Bluetooth ports get a fixed word.
  auto described = serial::port_entries({rec("/dev/ttyUSB0", K::usb, "FT232R", "FTDI"),
                                         rec("/dev/ttyUSB1", K::usb, {}, "FTDI"), rec("/dev/ttyUSB2", K::usb),
                                         rec("/dev/rfcomm0", K::bluetooth), rec("/dev/ttyS0", K::pci),
                                         rec("/dev/ttyX", K::unknown)});
  EXPECT_EQ(json::serialize(described),
            R"([{"name":"/dev/rfcomm0","description":"Bluetooth"},{"name":"/dev/ttyS0","description":null},)"
            R"({"name":"/dev/ttyUSB0","description":"FT232R"},{"name":"/dev/ttyUSB1","description":"FTDI"},)"
            R"({"name":"/dev/ttyUSB2","description":null},{"name":"/dev/ttyX","description":null}])");
}

TEST(SerialListing, TheEnumerationMatchesSysfs) {
  std::vector<std::string> want;
  for (const auto& e : fs::directory_iterator("/sys/class/tty")) {
    const std::string name = e.path().filename().string();
    const bool rfcomm = name.starts_with("rfcomm");
    // A tty without a device entry, such as a virtual console, has no hardware behind it. The
    // rfcomm ones are kept regardless.
    if (!rfcomm && !fs::exists(e.path() / "device")) continue;
    std::ifstream type(e.path() / "type");
    std::string t;
    // Type 0 marks a driver slot with no port found in it. A tty without a type file is kept.
    if (type && std::getline(type, t) && t == "0") continue;
    want.push_back("/dev/" + name);
  }
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return serial::compare_port_names(a, b); });
  std::vector<std::string> got;
  for (const auto& e : serial::list_serial_ports()) got.push_back(e.name);
  // Both copies are put in plain text order, so this compares which ports are listed and not how
  // they are sorted.
  std::vector<std::string> a = want, b = got;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

}  // namespace
