#pragma once
// What the SSH benchmarks share: the private sshd instances of the tests (compiled into each program once),
// a context that trusts every host key, OpenSSH's client configuration for the test user, the RSS, and the
// rounds of repeated measurements with their median.

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/ssh/hop.hpp"
#include "tests/support/sshd.cpp"

namespace hal::bench {

// How many rounds each transfer is measured: HALCYRA_BENCH_ROUNDS, default 3.
inline int rounds() {
  const char* v = std::getenv("HALCYRA_BENCH_ROUNDS");
  return v == nullptr ? 3 : std::max(1, std::atoi(v));
}

// The delays of the slow-link rounds, milliseconds each way: HALCYRA_BENCH_DELAYS ("5,20,50" by default; empty
// for none).
inline std::vector<int> delays() {
  const char* v = std::getenv("HALCYRA_BENCH_DELAYS");
  std::string text = v == nullptr ? "5,20,50" : v;
  std::vector<int> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    if (const int ms = std::atoi(text.substr(at, comma - at).c_str()); ms > 0) out.push_back(ms);
    at = comma + 1;
  }
  return out;
}

// The middle value (of an even count, the mean of the two middle ones); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

inline long rss_kib(const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

inline ssh::HopContext trusting_context(const ssh::ClientConfig* config, rt::Sender<session::SessionEvent> events) {
  return ssh::HopContext{
      config,
      [](std::string_view, std::uint16_t, std::string_view) -> std::expected<ssh::HostKeyVerdict, Error> {
        return ssh::HostKeyTrusted{};
      },
      std::move(events)};
}

// An ssh_config in `dir` for the test user's Ed25519 key, with no host-key checks and no prompts.
inline std::filesystem::path openssh_config(const std::filesystem::path& dir) {
  const auto path = dir / "ssh_config";
  ssh::test::write_file(path, "Host *\n  User " + std::string(ssh::test::kUser) + "\n  IdentityFile " +
                                  ssh::test::test_user().key("ed25519").string() +
                                  "\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
                                  "  BatchMode yes\n  LogLevel ERROR\n");
  return path;
}

}  // namespace hal::bench
