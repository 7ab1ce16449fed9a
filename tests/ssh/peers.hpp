#pragma once
// The other SSH and SFTP servers people run, beside OpenSSH (tests/support/sshd.hpp): dropbear, tinysshd under
// tcpserver and proftpd's mod_sftp, each a process of its own on 127.0.0.1 at a free port, with host keys made
// for it in a temporary folder, started in a process group of its own and stopped by its pid (the group goes
// with it, so no connection's process outlives the test). They let the test user of tests/support/sshd.hpp log in:
// dropbear and tinysshd read only ~user/.ssh/authorized_keys, which is written once per machine.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sshd.hpp"

namespace hal::ssh::test {

class Peer {
 public:
  enum class Kind { dropbear, tinysshd, proftpd };

  explicit Peer(Kind kind);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string log() const;
  void stop();

 private:
  void start(const std::vector<std::string>& argv);
  Kind kind_;
  TempDir dir_;
  std::string address_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// ~user/.ssh/authorized_keys with the test user's keys (once per machine, under the test user's lock).
void authorize_in_home();

}  // namespace hal::ssh::test
