// Time to an authenticated SSH connection, directly and through 1 and 5 jump hosts, against private sshd
// instances on 127.0.0.x that this program starts (as root: it makes the test user); and the memory each
// connection costs. OpenSSH's client is timed in the same run on the same hosts (`ssh -J`, key login, running
// `true`), and ours does the same (connect the chain, run `true` on the target, wait for its end).
//
//   build/bench/bench/bench_ssh_connect [rounds]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ssh_support.hpp"

namespace {

using namespace hal;
using namespace hal::ssh;
using Clock = std::chrono::steady_clock;

SshHop key_hop(const test::Sshd& s) {
  return SshHop{s.address(), test::kUser, KeyFileCredential{test::test_user().key("ed25519"), std::nullopt}, s.port()};
}

rt::Task<bool> connect_and_run(std::vector<SshHop> jumps, SshHop target, const HopContext* context) {
  auto chain = co_await ssh_connect_chain(std::move(jumps), std::move(target), *context);
  if (!chain) co_return false;
  auto channel = co_await chain->back()->open_session();
  if (!channel || !co_await channel->request_exec("true")) co_return false;
  while (auto e = co_await channel->events().recv()) {
    if (std::holds_alternative<ChannelClose>(*e)) co_return true;
  }
  co_return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  rt::Runtime runtime(2, 2);
  std::vector<std::unique_ptr<test::Sshd>> servers;
  for (int i = 0; i < 6; ++i) servers.push_back(std::make_unique<test::Sshd>("127.0.0." + std::to_string(40 + i)));
  ClientConfig config;
  auto [events, sink] = rt::unbounded<session::SessionEvent>();
  HopContext context = bench::trusting_context(&config, events);
  test::TempDir dir;
  const auto ssh_config = bench::openssh_config(dir.path());

  std::printf("%-10s %14s %14s\n", "chain", "halcyra ms", "openssh ms");
  for (const int depth : {0, 1, 5}) {
    std::vector<double> ours, theirs;
    std::string jump_arg;
    for (int j = 0; j < depth; ++j) {
      const auto& s = *servers[static_cast<std::size_t>(j)];
      jump_arg += (j != 0 ? "," : "") + s.address() + ":" + std::to_string(s.port());
    }
    const auto& target = *servers[5];
    const std::string cmd = "ssh -F " + ssh_config.string() + (depth != 0 ? " -J " + jump_arg : std::string()) +
                            " -p " + std::to_string(target.port()) + " " + target.address() + " true";
    for (int r = 0; r < rounds; ++r) {
      std::vector<SshHop> jumps;
      for (int j = 0; j < depth; ++j) jumps.push_back(key_hop(*servers[static_cast<std::size_t>(j)]));
      auto start = Clock::now();
      const bool ok = test::run(runtime, connect_and_run(std::move(jumps), key_hop(target), &context));
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!ok) std::fprintf(stderr, "halcyra: connect failed at depth %d\n", depth);
      start = Clock::now();
      if (test::sh(cmd) != 0) std::fprintf(stderr, "openssh: failed at depth %d\n", depth);
      theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("%-10s %14.1f %14.1f\n", depth == 0 ? "direct" : (std::to_string(depth) + " jump").c_str(),
                bench::median(ours), bench::median(theirs));
  }

  // Memory: 20 direct connections held open at once.
  constexpr int kHeld = 20;
  const long before = bench::rss_kib();
  std::vector<std::shared_ptr<Connection>> held;
  for (int i = 0; i < kHeld; ++i) {
    auto c = test::run(runtime, ssh_connect_hop(key_hop(*servers[5]), context, std::nullopt));
    if (c) held.push_back(*c);
  }
  const long after = bench::rss_kib();
  std::printf("memory per connection: %.1f KiB (%zu held)\n",
              held.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(held.size()), held.size());
  return 0;
}
