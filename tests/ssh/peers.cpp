/*
 * Runs a real SSH server as a child process for as long as a Peer lives. The constructor installs
 * the user's keys, picks a port, prepares host keys and settings in the temporary folder, and
 * passes a command line to start(), which returns once the port accepts connections. From then on
 * pid_ names both the server and its process group, and stop() signals that group and resets it.
 * Server output collects in server.log, which log() reads and a failed start quotes in its
 * exception.
 */
#include "tests/ssh/peers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace hal::ssh::test {

namespace fs = std::filesystem;

// The static's initialiser runs on the first call in a process, and later calls do nothing. The
// file lock makes separate test processes take turns at installing the file.
void authorize_in_home() {
  static const bool done = [] {
    const Keys& keys = test_user();
    const int lock = ::open("/var/tmp/halssh.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    const std::string user = kUser;
    // The shell expands ~ followed by the user name, so that part must stay unquoted.
    sh("install -d -o " + user + " -g " + user + " -m 0700 ~" + user + "/.ssh && install -o " + user + " -g " + user +
       " -m 0600 " + (keys.dir / "authorized_keys").string() + " ~" + user + "/.ssh/authorized_keys");
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return true;
  }();
  (void)done;
}

Peer::Peer(Kind kind) : kind_(kind) {
  authorize_in_home();
  // Chosen before the switch because each kind needs it in its arguments or its configuration.
  port_ = free_port(address_);
  const std::string d = dir_.path().string();
  const std::string port = std::to_string(port_);
  switch (kind_) {
    case Kind::dropbear: {
      for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
        sh(std::string("dropbearkey -t ") + type + " -f " + d + "/host_" + type + " >/dev/null 2>&1");
      }
      // -F keeps dropbear in the foreground, so the forked pid stays the server's, and -E logs to
      // standard error, which start() sends to server.log.
      start({"/usr/sbin/dropbear", "-F", "-E", "-p", address_ + ":" + port, "-r", d + "/host_ed25519", "-r",
             d + "/host_ecdsa", "-r", d + "/host_rsa", "-P", d + "/dropbear.pid"});
      break;
    }
    case Kind::tinysshd: {
      sh("tinysshd-makekey " + d + "/keys");
      // tcpserver does the listening and runs one tinysshd per connection; -x names the program
      // behind the sftp subsystem.
      start({"/usr/bin/tcpserver", "-HRDl0", address_, port, "/usr/sbin/tinysshd", "-v", "-x",
             "sftp=/usr/lib/openssh/sftp-server", d + "/keys"});
      break;
    }
    case Kind::proftpd: {
      // Host keys in PEM form, the user's keys in RFC 4716 form.
      sh("ssh-keygen -q -t rsa -b 3072 -m PEM -N '' -f " + d + "/host_rsa");
      sh("ssh-keygen -q -t ecdsa -m PEM -N '' -f " + d + "/host_ecdsa");
      const std::string keys = test_user().dir.string();
      sh("for k in rsa ed25519 ecdsa; do ssh-keygen -e -f " + keys + "/$k.pub; done > " + d +
         "/user_keys && chmod 0644 " + d + "/user_keys");
      std::ostringstream cfg;
      cfg << "ServerType standalone\nServerName \"halcyra test\"\nPort " << port_ << "\nDefaultAddress " << address_
          << "\nSocketBindTight on\nUseIPv6 off\nUser nobody\nGroup nogroup\nPidFile " << d
          << "/proftpd.pid\nScoreboardFile " << d << "/proftpd.scoreboard\nDelayTable none\nWtmpLog off\n"
          << "UseReverseDNS off\nAuthOrder mod_auth_pam.c* mod_auth_unix.c\nRequireValidShell off\n"
          << "ModulePath /usr/lib/proftpd\nLoadModule mod_sftp.c\nSFTPEngine on\nSFTPLog " << d << "/sftp.log\n"
          << "SFTPHostKey " << d << "/host_rsa\nSFTPHostKey " << d << "/host_ecdsa\n"
          << "SFTPAuthMethods publickey password\nSFTPAuthorizedUserKeys file:" << d << "/user_keys\n";
      write_file(dir_.path() / "proftpd.conf", cfg.str());
      // -n keeps proftpd from detaching, so pid_ stays valid for stop().
      start({"/usr/sbin/proftpd", "-n", "-q", "-c", d + "/proftpd.conf"});
      break;
    }
  }
}

Peer::~Peer() { stop(); }

// Forks and executes argv, whose first item must be a full path, since execv does not search PATH.
void Peer::start(const std::vector<std::string>& argv) {
  const std::string log = (dir_.path() / "server.log").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);  // its connections' processes go with it
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The pointers borrow from argv, which stays alive until execv replaces the process; the list
    // must end in a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  // Parent and child both call setpgid, so the group exists by now whichever ran first.
  if (accepts_soon(address_, port_, pid_)) return;
  pid_ = -1;
  // The local variable log hides the method, hence this->.
  throw std::runtime_error("the server did not start: " + this->log());
}

// The destructor may follow an explicit stop(), so a second call must do nothing. Without the
// check, a pid_ of -1 would make kill(-pid_) signal process 1.
void Peer::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  ::kill(-pid_, SIGKILL);  // a connection's process that outlived the listener
  pid_ = -1;
}

std::string Peer::log() const { return read_file(dir_.path() / "server.log"); }

}  // namespace hal::ssh::test
