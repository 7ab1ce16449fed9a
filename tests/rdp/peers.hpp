#pragma once
// The RDP servers of the tests: an Xvfb display with a root colour, and freerdp-shadow-cli sharing it with
// NLA (a SAM file from winpr-hash); xrdp over TigerVNC's Xvnc with xrdp-chansrv for the clipboard. Ports and
// displays are chosen free at run time; every process is stopped by its pid.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

namespace hal::rdp::test {

inline constexpr const char* kUser = "rdpuser";
inline constexpr const char* kPassword = "Rdp-Secret-4711";

// A child process with its own environment additions; stopped (SIGTERM, then SIGKILL) when dropped.
class Process {
 public:
  Process() = default;
  Process(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& log,
          int keep_fd = -1) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      for (auto& e : env) ::putenv(e.data());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      (void)keep_fd;
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Process() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the process to end; its wait status, or -1 when it still runs.
  int wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

using hal::testing::free_port;

inline bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Xvfb on a display it picks itself, with a solid root colour; it does not reset when its last client goes
// (a server restarted on it would find it resetting).
class Display {
 public:
  Display(const std::filesystem::path& dir, int width, int height, const std::string& colour = "#336699") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const int out = ::open((dir / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    xvfb_pid_ = pid;
    name_ = ":" + number;
    run("DISPLAY=" + name_ + " xsetroot -solid '" + colour + "'");
  }
  ~Display() {
    if (xvfb_pid_ > 0) {
      ::kill(xvfb_pid_, SIGTERM);
      ::waitpid(xvfb_pid_, nullptr, 0);
    }
  }
  [[nodiscard]] const std::string& name() const { return name_; }
  // xdotool or another X client on this display.
  [[nodiscard]] std::string x(const std::string& command) const { return run("DISPLAY=" + name_ + " " + command); }

 private:
  pid_t xvfb_pid_ = -1;
  std::string name_;
};

// The fingerprint of a certificate's RSA key as the openssl tool computes it (upper case, colons).
inline std::string openssl_key_fingerprint(const std::filesystem::path& certificate) {
  std::string out = run("openssl x509 -in " + certificate.string() +
                        " -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER 2>/dev/null | "
                        "openssl dgst -sha256 -c | sed 's/.*= //'");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// freerdp-shadow-cli on a display, with NLA checked against a SAM file, and its own HOME (where it keeps
// its certificate).
class Shadow {
 public:
  // `security` "nla" checks logins against the SAM file; "tls" has PAM check them after the connection.
  Shadow(const std::filesystem::path& dir, const Display& display, std::uint16_t port = 0, std::string security = "nla")
      : dir_(dir), display_(display.name()), port_(port == 0 ? free_port() : port), security_(std::move(security)) {
    std::filesystem::create_directories(dir_ / "home");
    run("winpr-hash -u " + std::string(kUser) + " -p " + std::string(kPassword) + " -f sam > " +
        (dir_ / "sam").string());
    start();
  }
  void start() {
    std::vector<std::string> argv{"freerdp-shadow-cli", "/bind-address:127.0.0.1", "/port:" + std::to_string(port_),
                                  "/sec:" + security_};
    if (security_ == "nla") argv.push_back("/sam-file:" + (dir_ / "sam").string());
    process_ = Process(std::move(argv), {"HOME=" + (dir_ / "home").string(), "DISPLAY=" + display_},
                       dir_ / "shadow.log");
    hal::testing::eventually([&] { return listening(port_); });
    // It listens before its screen capture runs; a client that comes at once is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  void stop() { process_.stop(); }
  void kill() { process_.kill_now(); }
  // Restarts the server with this certificate and key (PEM files) in place of its own.
  void restart_with(const std::filesystem::path& crt, const std::filesystem::path& key) {
    stop();
    std::filesystem::create_directories(certificate().parent_path());
    std::filesystem::copy_file(crt, certificate(), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(key, this->key(), std::filesystem::copy_options::overwrite_existing);
    start();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::filesystem::path certificate() const { return dir_ / "home/.config/freerdp/shadow/shadow.crt"; }
  [[nodiscard]] std::filesystem::path key() const { return dir_ / "home/.config/freerdp/shadow/shadow.key"; }
  // The fingerprint of the certificate's RSA key as the openssl tool computes it (upper case, colons).
  [[nodiscard]] std::string openssl_fingerprint() const { return openssl_key_fingerprint(certificate()); }

 private:
  std::filesystem::path dir_;
  std::string display_;
  std::uint16_t port_;
  std::string security_;
  Process process_;
};

// xrdp in the foreground with a private configuration: TLS with its own certificate, one VNC section run
// at once for every login (the credentials are not checked), and xrdp-chansrv on the Xvnc display for the
// clipboard. Xvnc accepts a desktop size set by the client, so display control resizes it. `error()` says
// why it could not start (empty when it runs).
class Xrdp {
 public:
  Xrdp(const std::filesystem::path& dir, int width, int height) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "home");
    if (!start_xvnc(width, height)) return;
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir_ / "key.pem").string() + " -out " +
        (dir_ / "cert.pem").string() + " -days 30 -subj /CN=xrdp-test 2>/dev/null");
    // chansrv's socket lives in xrdp's socket folder, named after the display.
    std::filesystem::create_directories("/run/xrdp/sockdir");
    std::filesystem::permissions("/run/xrdp/sockdir", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::string home = "HOME=" + (dir_ / "home").string();
    chansrv_ = Process({"xrdp-chansrv"}, {home, "DISPLAY=:" + std::to_string(number_)}, dir_ / "chansrv.log");
    port_ = free_port();
    {
      std::ofstream ini(dir_ / "xrdp.ini");
      ini << "[Globals]\nini_version=1\nfork=false\nport=tcp://127.0.0.1:" << port_
          << "\nsecurity_layer=tls\ncrypt_level=high\ncertificate=" << (dir_ / "cert.pem").string()
          << "\nkey_file=" << (dir_ / "key.pem").string()
          << "\nssl_protocols=TLSv1.2, TLSv1.3\nautorun=vnc\nallow_channels=true\nmax_bpp=32\nuse_fastpath=both\n"
          << "[Logging]\nLogFile=" << (dir_ / "xrdp.log").string() << "\nLogLevel=INFO\nEnableSyslog=false\n"
          << "[Channels]\ncliprdr=true\ndrdynvc=true\nrdpdr=false\nrdpsnd=false\nrail=false\nxrdpvr=false\n"
          << "tcutils=false\n[vnc]\nname=vnc\nlib=libvnc.so\nusername=na\npassword=na\nip=127.0.0.1\nport=" << vnc_port_
          << "\nchansrvport=DISPLAY(" << number_ << ")\n";
    }
    xrdp_ = Process({"xrdp", "--nodaemon", "--config", (dir_ / "xrdp.ini").string()}, {home}, dir_ / "xrdp.out");
    if (!hal::testing::eventually([&] { return listening(port_); }))
      error_ = "xrdp did not listen: " + run("cat " + (dir_ / "xrdp.out").string());
    if (!hal::testing::eventually([&] { return std::filesystem::exists(chansrv_socket()); }) && error_.empty()) {
      error_ = "xrdp-chansrv did not start";
    }
  }
  ~Xrdp() {
    xrdp_.stop();
    chansrv_.stop();
    xvnc_.stop();
    // What chansrv leaves in the shared socket folder for its display.
    if (number_ >= 0) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/run/xrdp/sockdir", ec)) {
        const std::string name = e.path().filename().string();
        const std::string suffix = "_" + std::to_string(number_);
        if (name.size() > suffix.size() && name.ends_with(suffix)) std::filesystem::remove(e.path(), ec);
      }
    }
  }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string display() const { return ":" + std::to_string(number_); }
  [[nodiscard]] std::string x(const std::string& command) const { return run("DISPLAY=" + display() + " " + command); }
  // Ends xrdp at once (its sessions run in its own process with fork=false).
  void kill() { xrdp_.kill_now(); }
  [[nodiscard]] std::string logs() const {
    return run("tail -n 30 " + (dir_ / "xrdp.log").string() + " " + (dir_ / "xrdp.out").string() + " " +
               (dir_ / "xvnc.log").string());
  }

 private:
  [[nodiscard]] std::filesystem::path chansrv_socket() const {
    return "/run/xrdp/sockdir/xrdp_chansrv_socket_" + std::to_string(number_);
  }
  bool start_xvnc(int width, int height) {
    vnc_port_ = free_port();
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    xvnc_ = Process({"Xvnc", "-displayfd", fd, "-rfbport", std::to_string(vnc_port_), "-localhost", "-SecurityTypes",
                     "None", "-AcceptSetDesktopSize=1", "-geometry",
                     std::to_string(width) + "x" + std::to_string(height), "-depth", "24", "-nolisten", "tcp"},
                    {}, dir_ / "xvnc.log", fds[1]);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      error_ = "Xvnc did not start: " + run("cat " + (dir_ / "xvnc.log").string());
      return false;
    }
    number_ = std::stoi(number);
    hal::testing::eventually([&] { return listening(vnc_port_); });
    return true;
  }

  std::filesystem::path dir_;
  std::string error_;
  int number_ = -1;
  std::uint16_t vnc_port_ = 0, port_ = 0;
  Process xvnc_, chansrv_, xrdp_;
};

}  // namespace hal::rdp::test
