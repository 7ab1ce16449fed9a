/*
 * Runs an sshd for a test as a child process and steers it through signals and files in a
 * temporary folder. The constructor prepares the shared keys and login user, then start() writes a
 * configuration, forks the server and waits until its port accepts a connection. The calls that
 * freeze or kill connections find their targets by walking /proc down from the listener's pid, so
 * they work only while that listener runs. The port and folder stay the same across restarts,
 * while the host key file is named by a generation counter.
 */
#include "tests/support/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hal::ssh::test {

namespace fs = std::filesystem;

// Decodes the wait status: a command that exits gives 0 to 255, and one ended by a signal gives
// -1.
int sh(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A file that cannot be opened gives an empty string, which the /proc readers below count on when
// a process has just ended.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Tries again every 10 ms until a connection succeeds; `pid` must be a child of this process for
// its early end to be noticed.
bool accepts_soon(const std::string& address, std::uint16_t port, pid_t pid) {
  // A loaded machine may take seconds to start a server.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < end;) {
    // Each try takes a new socket, since a socket whose connect failed cannot be relied on for
    // another.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    sa.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (up) return true;
    // With WNOHANG this gives 0 while the child runs; once it has ended it gives the pid and reaps
    // the child.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const Keys& test_user() {
  // The static makes this run once per process; the file lock covers the other processes.
  static const Keys keys = [] {
    // One set of keys and one user per machine; the test programs run in parallel.
    const fs::path dir = "/var/tmp/halssh-keys";
    const int lock = ::open("/var/tmp/halssh.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    // The marker is written last, so a preparation that broke off halfway is done again from the
    // start.
    if (!fs::exists(dir / "ready")) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
      const std::string d = dir.string();
      // ssh-keygen asks before it overwrites a key, so leftovers go first.
      sh("rm -f " + d + "/*");
      sh("ssh-keygen -q -t ed25519 -N '' -C t -f " + d + "/ed25519");
      sh("ssh-keygen -q -t rsa -b 3072 -N '' -C t -f " + d + "/rsa");
      sh("ssh-keygen -q -t ecdsa -b 256 -N '' -C t -f " + d + "/ecdsa");
      sh("ssh-keygen -q -t ed25519 -N 'secret-phrase' -C t -f " + d + "/ed25519_enc");
      sh("ssh-keygen -q -t ed25519 -N '' -C t -f " + d + "/stranger");
      // The stranger key is left out of this list, which is what makes the server refuse it.
      sh("cat " + d + "/ed25519.pub " + d + "/rsa.pub " + d + "/ecdsa.pub " + d + "/ed25519_enc.pub > " + d +
         "/authorized_keys");
      sh("chmod 0644 " + d + "/authorized_keys");
      if (sh(std::string("id -u ") + kUser + " >/dev/null 2>&1") != 0) {
        sh(std::string("useradd -m -s /bin/sh ") + kUser);
      }
      // The password is set even when the user already existed, so it matches kPassword.
      sh(std::string("echo '") + kUser + ":" + kPassword + "' | chpasswd");
      sh(std::string("touch ~") + kUser + "/.hushlogin");
      write_file(dir / "ready", "1");
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return Keys{dir};
  }();
  return keys;
}

Sshd::Sshd(std::string address, std::string key_type, Sftp sftp)
    : address_(std::move(address)), key_type_(std::move(key_type)), sftp_(sftp) {
  test_user();
  start();
}

Sshd::~Sshd() { stop(); }

void Sshd::write_config() {
  const std::string d = dir_.path().string();
  // The counter gives a new key its own file: host_key0 at first, host_key1 after one
  // restart_with_new_key().
  const std::string key = d + "/host_key" + std::to_string(generation_);
  sh("ssh-keygen -q -t " + key_type_ + " -N '' -f " + key);
  std::ostringstream cfg;
  // The extra lines must end with a newline, or the last one runs into ListenAddress.
  cfg << extra_config_ << "ListenAddress " << address_ << ":" << port_ << "\n"
      << "HostKey " << key << "\n"
      << "PidFile " << d << "/sshd.pid\n"
      << "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
      << "AuthorizedKeysFile " << test_user().dir.string() << "/authorized_keys " << d << "/authorized_keys_extra\n"
      << "StrictModes no\nAllowTcpForwarding yes\nGatewayPorts no\nPermitTTY yes\nPrintMotd no\nUseDNS no\n"
      << "PermitRootLogin no\nLogLevel ERROR\nMaxStartups 100\nClientAliveInterval 0\n";
  switch (sftp_) {
    case Sftp::server: cfg << "Subsystem sftp /usr/lib/openssh/sftp-server\n"; break;
    case Sftp::internal: cfg << "Subsystem sftp internal-sftp\n"; break;
    case Sftp::false_binary: cfg << "Subsystem sftp /bin/false\n"; break;
    case Sftp::none: break;
    case Sftp::gesftpserver: cfg << "Subsystem sftp /usr/libexec/gesftpserver\n"; break;
  }
  write_file(dir_.path() / "sshd_config", cfg.str());
}

void Sshd::authorize(const std::string& public_line) {
  // sshd reads the file as the test user.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  // Earlier lines are kept and the new one added; sshd reads the file at each login, so no restart
  // is needed.
  const auto file = dir_.path() / "authorized_keys_extra";
  std::string text = std::filesystem::exists(file) ? read_file(file) : std::string();
  write_file(file, text + public_line + "\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

void Sshd::start() {
  ::mkdir("/run/sshd", 0755);
  // Chosen at the first start only, so clients find a restarted server at the same port.
  if (port_ == 0) port_ = free_port(address_);
  write_config();
  const std::string cfg = (dir_.path() / "sshd_config").string();
  const std::string log = (dir_.path() / "sshd.log").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
    // Opened for appending, so log() shows the output of every start of this instance; -e sends
    // sshd's messages to this descriptor.
    const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (accepts_soon(address_, port_, pid_)) return;
  throw std::runtime_error("sshd did not start: " + this->log());
}

void Sshd::stop() {
  if (pid_ <= 0) return;
  // Must come before the SIGTERM: once the listener is gone its children have another parent, and
  // stopped ones could no longer be found from pid_ and continued.
  freeze_children(false);
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Sshd::restart_with_new_key(const std::string& key_type) {
  stop();
  key_type_ = key_type;
  ++generation_;
  start();
}

namespace {
// Collects children depth first, reading all of /proc again for each process found.
void descendants(pid_t parent, std::vector<pid_t>& out) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The name in parentheses may itself hold spaces or parentheses, so the last one counts: "12
    // (a b) S 7" leaves "S 7", the state and the parent's pid.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) {
      const pid_t child = std::stoi(name);
      out.push_back(child);
      descendants(child, out);
    }
  }
}
}  // namespace

void Sshd::freeze_children(bool stop) {
  if (pid_ <= 0) return;
  std::vector<pid_t> pids;
  descendants(pid_, pids);
  for (const pid_t p : pids) ::kill(p, stop ? SIGSTOP : SIGCONT);
}

void Sshd::kill_children() {
  if (pid_ <= 0) return;
  std::vector<pid_t> pids;
  descendants(pid_, pids);
  for (const pid_t p : pids) {
    std::string comm = read_file("/proc/" + std::to_string(p) + "/comm");
    // A prefix match, so it takes helper processes whose names begin with sshd as well as sshd
    // itself.
    if (comm.starts_with("sshd")) ::kill(p, SIGKILL);
  }
}

void Sshd::kill_descendants_named(const std::string& comm) {
  if (pid_ <= 0) return;
  std::vector<pid_t> pids;
  descendants(pid_, pids);
  for (const pid_t p : pids) {
    // The kernel ends comm with a newline and cuts names to 15 characters, so a longer name never
    // matches here.
    if (read_file("/proc/" + std::to_string(p) + "/comm") == comm + "\n") ::kill(p, SIGKILL);
  }
}

std::string Sshd::log() const { return read_file(dir_.path() / "sshd.log"); }

}  // namespace hal::ssh::test
