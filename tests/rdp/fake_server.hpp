#pragma once
// Certificates made with the openssl tool for the pin tests, and the stand-in server of fake_tls_server.py,
// which goes as far as the TLS handshake and reports what each connection did after it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/rdp/peers.hpp"

namespace hal::rdp::test {

// A self-signed RSA certificate and its key in DIR/NAME.crt and DIR/NAME.key.
struct Certificate {
  std::filesystem::path crt, key;
};
inline Certificate make_certificate(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& common_name = "halcyra-test") {
  std::filesystem::create_directories(dir);
  Certificate c{dir / (name + ".crt"), dir / (name + ".key")};
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + common_name + " -keyout " + c.key.string() +
      " -out " + c.crt.string() + " 2>/dev/null");
  return c;
}

// A certificate authority, and a certificate for 127.0.0.1 that it signed.
inline Certificate make_ca(const std::filesystem::path& dir) { return make_certificate(dir, "ca", "halcyra-test-ca"); }
inline Certificate make_signed_certificate(const std::filesystem::path& dir, const std::string& name,
                                           const Certificate& ca) {
  Certificate c{dir / (name + ".crt"), dir / (name + ".key")};
  const auto csr = dir / (name + ".csr"), ext = dir / (name + ".ext");
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + c.key.string() + " -out " + csr.string() +
      " 2>/dev/null && openssl x509 -req -in " + csr.string() + " -CA " + ca.crt.string() + " -CAkey " +
      ca.key.string() + " -CAcreateserial -days 2 -extfile " + ext.string() + " -out " + c.crt.string() +
      " 2>/dev/null");
  return c;
}

// fake_tls_server.py on a loopback address, reading its certificate files again for every connection (so a
// test swaps the key by replacing them). `lines()` is what it reported, one fact a line.
class FakeTlsServer {
 public:
  FakeTlsServer(const std::filesystem::path& dir, const Certificate& certificate,
                const std::string& address = "127.0.0.1", bool drop = false)
      : log_(dir / ("fake-" + std::to_string(++count_) + ".log")) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{
        "/usr/bin/python3",       script().string(), "--cert", certificate.crt.string(), "--key",
        certificate.key.string(), "--address",       address};
    if (drop) argv.emplace_back("--drop");
    process_ = Process(std::move(argv), {}, log_);
    // Python takes a while to start on a loaded machine.
    hal::testing::eventually([&] {
      for (const auto& line : lines()) {
        if (line.starts_with("listening ")) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
      }
      return port_ != 0;
    });
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The lines that begin with this word.
  [[nodiscard]] std::vector<std::string> lines(const std::string& word) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.starts_with(word + " ")) out.push_back(line);
    }
    return out;
  }
  [[nodiscard]] std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }

 private:
  static std::filesystem::path script() {
    return std::filesystem::path(HALCYRA_TEST_DATA).parent_path() / "rdp" / "fake_tls_server.py";
  }
  static inline int count_ = 0;
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  Process process_;
};

}  // namespace hal::rdp::test
