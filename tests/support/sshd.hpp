#pragma once
// Private OpenSSH servers for the tests: each instance has its own folder, configuration and host key, listens
// on 127.0.0.x at a free high port and is stopped by its pid. The test user (password and keys) is made once
// per machine under a file lock, since the test programs run in parallel.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/model/error.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace hal::ssh::test {

inline constexpr const char* kUser = "halssh";
inline constexpr const char* kPassword = "Pw-halssh-4711";

// Runs a shell command; its exit status.
int sh(const std::string& command);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
// Whether a server started as process `pid` accepts TCP connections at address:port within 20 s (false at
// once when the process has ended).
bool accepts_soon(const std::string& address, std::uint16_t port, pid_t pid);

// A temporary folder, removed at the end.
// Test folders readable by the test user (sshd reads its files as that user).
class TempDir : public hal::testing::TempDir {
 public:
  TempDir()
      : hal::testing::TempDir("halssh", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec) {}
};

// The test user and the keys that its authorized_keys file accepts: "ed25519", "rsa", "ecdsa" and
// "ed25519_enc" (passphrase "secret-phrase"); "stranger" is a key that the server does not accept.
struct Keys {
  std::filesystem::path dir;
  [[nodiscard]] std::filesystem::path key(const std::string& name) const { return dir / name; }
};
const Keys& test_user();

using hal::testing::free_port;

class Sshd {
 public:
  // The "Subsystem sftp" line (sshd stops on a second one, so the extra lines cannot replace it): the
  // sftp-server binary (the default), "internal-sftp", "/bin/false", none at all, or Green End's gesftpserver.
  enum class Sftp { server, internal, false_binary, none, gesftpserver };

  // address: "127.0.0.x"; key_type: "ed25519", "rsa" or "ecdsa".
  explicit Sshd(std::string address = "127.0.0.1", std::string key_type = "ed25519", Sftp sftp = Sftp::server);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  void start();
  void stop();
  // Stops the server and starts it again on the same port with a new host key of the given type.
  void restart_with_new_key(const std::string& key_type);
  // Lets one more public key (an authorized_keys line) log in as the test user on this instance.
  void authorize(const std::string& public_line);
  // SIGSTOP / SIGCONT to every process serving a connection (the listener's descendants).
  void freeze_children(bool stop);
  // SIGKILL to the sshd processes serving connections (not the users' shells): every connection drops without
  // an SSH end.
  void kill_children();
  // SIGKILL to the processes of that name (its /proc comm) under the listener, such as "sftp-server".
  void kill_descendants_named(const std::string& comm);
  // Configuration lines that take precedence over the defaults (sshd keeps the first value of a keyword);
  // used by the next start.
  void set_extra_config(std::string lines) { extra_config_ = std::move(lines); }
  // The "Subsystem sftp" line of the next start.
  void set_sftp(Sftp sftp) { sftp_ = sftp; }

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string log() const;

 private:
  void write_config();
  TempDir dir_;
  std::string address_;
  std::string key_type_;
  std::string extra_config_;
  Sftp sftp_ = Sftp::server;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int generation_ = 0;
};

inline Part coded(std::string code, Part::Params params = {}) {
  return Part::Coded{std::move(code), std::move(params)};
}

// Runs a task on the runtime and waits for its result on this thread.
template <class T>
T run(rt::Runtime& runtime, rt::Task<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace hal::ssh::test

namespace hal {
// Parts print as their JSON in test failures.
inline void PrintTo(const Part& part, std::ostream* out) { *out << part.to_json(); }
}  // namespace hal
