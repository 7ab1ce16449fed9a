#pragma once
// A local HTTPS server (openssl s_server -HTTP) with its own test CA, on 127.0.0.1 at a free port. Each file it
// serves holds a whole HTTP response; `serve` writes one.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace hal::testing {

class HttpsFeed {
 public:
  // Makes the CA and the server's certificate (for IP 127.0.0.1) and starts the server; false when it failed.
  bool start() {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() /
           ("halcyra-feed-" + std::to_string(getpid()) + "-" + std::to_string(++instances_));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    auto sh = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
    if (!sh("cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null") ||
        !sh("cd " + d +
            " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null") ||
        !sh("cd " + d +
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
            "-CAcreateserial -out srv.pem -days 2 -extfile ext 2>/dev/null")) {
      return false;
    }
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
      port_ = 20000 + static_cast<int>(rng() % 30000);
      pid_t pid = fork();
      if (pid == 0) {
        if (chdir(d.c_str()) != 0) _exit(126);
        execlp("openssl", "openssl", "s_server", "-accept", ("127.0.0.1:" + std::to_string(port_)).c_str(), "-cert",
               "srv.pem", "-key", "srv.key", "-HTTP", "-quiet", static_cast<char*>(nullptr));
        _exit(127);
      }
      // Wait until it listens (a loaded machine may take seconds to start it), or give up on this port.
      bool ended = false;
      for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
           std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          break;
        }
        if (std::system(("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) + "' 2>/dev/null").c_str()) ==
            0) {
          pid_ = pid;
          break;
        }
      }
      // A server that never listened is not left running.
      if (pid_ <= 0 && !ended) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    return pid_ > 0;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  ~HttpsFeed() { stop(); }

  void serve(const std::string& name, const std::string& response) const {
    std::ofstream(dir_ / name, std::ios::binary) << response;
  }
  // A 200 response with a JSON body.
  void serve_json(const std::string& name, const std::string& body) const {
    serve(name, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  [[nodiscard]] std::string url(const std::string& name) const { return base() + "/" + name; }
  [[nodiscard]] std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  [[nodiscard]] int port() const { return port_; }

 private:
  static inline int instances_ = 0;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace hal::testing
