// SFTP throughput, memory and listing time against OpenSSH's own tools on the same sshd in the same run. The
// sshd offers one cipher (aes128-gcm@openssh.com) so every client uses it; both sides' files are on tmpfs. As
// root (the private sshd makes the test user; the tmpfs folders are mounted here).
//
//   build/bench/bench/bench_sftp [MiB]
//
// Figures (HALCYRA_BENCH_ROUNDS rounds of the transfers, default 3, medians): download and upload of one file through a
// session's SFTP client (download_files / upload_files over session_sftp) in MB/s, against `sftp -b` get/put and `scp
// -s`, whose setup (the same command with an empty batch, or a zero-byte file) is taken off; the peak RSS growth during
// our download; sftp_list of a folder of 10,000 entries through the dispatcher, request to reply, beside `sftp -b`
// running `ls -la` on it. Then the download and the upload again, ours and `sftp`'s, through a relay on 127.0.0.1 that
// holds every chunk 5, 20 and 50 ms in each direction without limiting the rate (HALCYRA_BENCH_DELAYS sets the
// delays, HALCYRA_BENCH_DELAY_MIB the file size, default 256).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "bench/delay_relay.hpp"
#include "bench/ssh_support.hpp"
#include "core/sftp/client.hpp"
#include "core/sftp/operations.hpp"
#include "core/ssh_session/session.hpp"

namespace {

using namespace hal;
using namespace hal::ssh;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double timed_shell(const std::string& command) {
  const auto start = Clock::now();
  if (test::sh(command) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(start);
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

void reset_peak_rss() { test::write_file("/proc/self/clear_refs", "5"); }

class Answer : public app::Responder {
 public:
  void resolve(std::string json) override { promise_.set_value(std::move(json)); }
  void reject(std::string json) override { promise_.set_value("error " + json); }
  std::string get() { return future_.get(); }

 private:
  std::promise<std::string> promise_;
  std::future<std::string> future_ = promise_.get_future();
};

// The folders are mounted in a mount namespace of the benchmark's own, which sshd and the clients it starts
// share: when the benchmark is killed, its tmpfs folders (several GiB of memory) go with its last process instead
// of staying mounted.
void own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "cannot make a mount namespace (run as root)\n");
    std::exit(1);
  }
}

struct Tmpfs {
  test::TempDir dir;
  explicit Tmpfs(const std::string& size) {
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0) {
      std::fprintf(stderr, "cannot mount a tmpfs (run as root)\n");
      std::exit(1);
    }
  }
  ~Tmpfs() { ::umount2(dir.path().c_str(), MNT_DETACH); }
};

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1024;
  const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
  own_mount_namespace();
  rt::Runtime runtime(0, 4);
  test::Sshd sshd("127.0.0.68");
  sshd.set_extra_config("Ciphers aes128-gcm@openssh.com\n");
  sshd.restart_with_new_key("ed25519");

  const std::string size = std::to_string(mib * 3 + 64) + "m";
  Tmpfs remote(size), local(size);
  test::sh("chown " + std::string(test::kUser) + " " + remote.dir.path().string());
  const fs::path remote_file = remote.dir.path() / "big";
  const fs::path many = remote.dir.path() / "many";
  const fs::path none = remote.dir.path() / "none";
  test::sh("head -c " + std::to_string(mib) + "M /dev/urandom > " + remote_file.string() + " && mkdir " +
           many.string() + " " + none.string() + " && cd " + many.string() +
           " && seq -f 'f%05g' 10000 | xargs touch && touch " + (remote.dir.path() / "zero").string() +
           " && chown -R " + test::kUser + " " + remote.dir.path().string());

  ClientConfig config;
  auto [events, sink] = rt::unbounded<session::SessionEvent>();
  HopContext context = bench::trusting_context(&config, events);
  SshOpenRequest request{
      sshd.address(), test::kUser, {}, {}, KeyFileCredential{test::test_user().key("ed25519"), std::nullopt}, 80, 24,
      sshd.port()};
  auto opened = test::run(runtime, ssh_session::SshSession::open(std::move(request), std::move(context)));
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
    return 1;
  }
  auto client = test::run(runtime, sftp::session_sftp(opened->sftp, opened->connection));
  if (!client) {
    std::fprintf(stderr, "sftp failed: %s\n", client.error().display().c_str());
    return 1;
  }
  std::printf("chunks: read %zu x %zu in flight, write %zu x %zu in flight\n", (*client)->read_chunk(),
              (*client)->reads_in_flight(), (*client)->write_chunk(), (*client)->writes_in_flight());

  // OpenSSH's tools, their setup taken off.
  test::TempDir dir;
  const auto cfg = bench::openssh_config(dir.path());
  const std::string common = " -F " + cfg.string() + " -o Ciphers=aes128-gcm@openssh.com -P " +
                             std::to_string(sshd.port());
  const std::string sftp_cmd = "sftp -q" + common + " -b ";
  auto batch = [&](const std::string& name, const std::string& text) {
    const auto path = dir.path() / name;
    test::write_file(path, text);
    return sftp_cmd + path.string() + " " + sshd.address() + " > /dev/null";
  };
  const std::string lf = (local.dir.path() / "theirs").string();
  const fs::path remote_theirs = remote.dir.path() / "theirs";
  const double sftp_empty = timed_shell(batch("empty", ""));
  const std::string get_batch = batch("get", "get " + remote_file.string() + " " + lf + "\n");
  const std::string put_batch = batch("put", "put " + lf + " " + remote_theirs.string() + "\n");

  // Ours (a download, then the upload of what came down) and `sftp`'s (get, then put) take turns, who goes
  // first changing each round; the figures are the medians (one transfer here moves by 20 % from run to run).
  sftp::TransferContext transfer{&runtime, {}, {}};
  std::vector<double> ours_down, ours_up, sftp_get, sftp_put;
  long rss_growth = 0;
  bool down = true, up = true;
  const auto ours = [&] {
    const long rss_before = bench::rss_kib();
    reset_peak_rss();
    auto start = Clock::now();
    auto got = test::run(runtime, sftp::download_files(*client, {remote_file.string()}, local.dir.path(), transfer));
    ours_down.push_back(seconds_since(start));
    rss_growth = std::max(rss_growth, peak_rss_kib() - rss_before);
    if (!got) std::fprintf(stderr, "download failed: %s\n", got.error().display().c_str());
    down = down && got.has_value();
    test::sh("rm -f " + remote_file.string());
    start = Clock::now();
    auto put = test::run(runtime, sftp::upload_files(*client, {(local.dir.path() / "big").string()},
                                                     remote.dir.path().string(), transfer));
    ours_up.push_back(seconds_since(start));
    if (!put) std::fprintf(stderr, "upload failed: %s\n", put.error().display().c_str());
    up = up && put.has_value();
  };
  const auto theirs = [&] {
    sftp_get.push_back(timed_shell(get_batch) - sftp_empty);
    sftp_put.push_back(timed_shell(put_batch) - sftp_empty);
    test::sh("rm -f " + lf + " " + remote_theirs.string());
  };
  const int rounds = bench::rounds();
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      ours(), theirs();
    } else {
      theirs(), ours();
    }
    std::printf("round %d: download ours %.0f MB/s, sftp %.0f MB/s; upload ours %.0f MB/s, sftp %.0f MB/s\n", round + 1,
                mb / ours_down.back(), mb / sftp_get.back(), mb / ours_up.back(), mb / sftp_put.back());
  }
  // `scp -s` once, for comparison.
  const std::string scp = "scp -q -s" + common + " ";
  const double scp_zero = timed_shell(scp + sshd.address() + ":" + (remote.dir.path() / "zero").string() + " " + lf +
                                      "-zero");
  const double scp_get = timed_shell(scp + sshd.address() + ":" + remote_file.string() + " " + lf + "-scp") - scp_zero;

  const double down_s = bench::median(ours_down), get_s = bench::median(sftp_get);
  const double up_s = bench::median(ours_up), put_s = bench::median(sftp_put);
  std::printf(
      "download %ld MiB (medians of %d rounds): ours %.0f MB/s, sftp %.0f MB/s, scp -s %.0f MB/s; ratio to sftp %.2f (goal 1.5)\n",
      mib, rounds, mb / down_s, mb / get_s, mb / scp_get, get_s / down_s);
  std::printf("upload %ld MiB (medians of %d rounds): ours %.0f MB/s, sftp %.0f MB/s; ratio to sftp %.2f (goal 1.2)\n",
              mib, rounds, mb / up_s, mb / put_s, put_s / up_s);
  std::printf("peak RSS growth during our download: %.1f MiB (goal < 16)\n", static_cast<double>(rss_growth) / 1024.0);

  // sftp_list of 10,000 entries through the dispatcher.
  auto registry = std::make_shared<session::Registry>();
  session::SessionToken token;
  const Uuid id = Uuid::random();
  registry->insert(id, token, *opened, session::SessionInfo{"bench", sshd.address(), 1.0f, session::SessionKind::ssh});
  app::Dispatcher d(runtime);
  app::register_sftp_commands(d, runtime, registry);
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    auto answer = std::make_shared<Answer>();
    const auto payload = json::Value::parse(R"({"sessionId":")" + id.to_string() + R"(","path":")" + many.string() +
                                            "\"}");
    const auto start = Clock::now();
    d.dispatch(app::Request{"sftp_list", payload, answer, {}});
    const std::string reply = answer->get();
    times.push_back(seconds_since(start) * 1000.0);
    if (reply.starts_with("error")) std::fprintf(stderr, "%s\n", reply.c_str());
  }
  std::sort(times.begin(), times.end());
  std::string ls10, ls10_empty;
  for (int i = 0; i < 10; ++i) {
    ls10 += "ls -la " + many.string() + "\n";
    ls10_empty += "ls -la " + none.string() + "\n";
  }
  const double openssh_ls = (timed_shell(batch("ls", ls10)) - timed_shell(batch("ls-empty", ls10_empty))) / 10.0 *
                            1000.0;
  std::printf("sftp_list of 10,000 entries: median %.1f ms (goal < 200), OpenSSH sftp ls -la %.1f ms\n",
              times[times.size() / 2], openssh_ls);

  // Through the delay relay (HALCYRA_BENCH_DELAYS, milliseconds each way, default 5,20,50): the download and the
  // upload, ours on a session of their own and `sftp`'s, on a file of their own, in turns (who goes first
  // changing each round), the medians of the rounds.
  long delay_mib = 256;
  if (const char* v = std::getenv("HALCYRA_BENCH_DELAY_MIB")) delay_mib = std::max(1L, std::atol(v));
  const double delay_mb = static_cast<double>(delay_mib) * 1048576.0 / 1e6;
  test::sh("rm -f " + lf + " " + lf + "-scp " + lf + "-zero " + (local.dir.path() / "big").string());
  const fs::path delayed = remote.dir.path() / "delayed";
  const fs::path delayed_up = local.dir.path() / "delayed-up";
  test::sh("head -c " + std::to_string(delay_mib) + "M /dev/urandom > " + delayed.string() + " && chown " +
           test::kUser + " " + delayed.string() + " && cp " + delayed.string() + " " + delayed_up.string());
  bool delayed_ok = true;
  for (const int delay_ms : bench::delays()) {
    bench::DelayRelay relay(sshd.address(), sshd.port(), std::chrono::milliseconds(delay_ms));
    auto [events2, sink2] = rt::unbounded<session::SessionEvent>();
    HopContext context2 = bench::trusting_context(&config, events2);
    SshOpenRequest request2{
        "127.0.0.1", test::kUser, {},          {}, KeyFileCredential{test::test_user().key("ed25519"), std::nullopt},
        80,          24,          relay.port()};
    auto opened2 = test::run(runtime, ssh_session::SshSession::open(std::move(request2), std::move(context2)));
    if (!opened2) {
      std::fprintf(stderr, "open through the relay failed: %s\n", opened2.error().display().c_str());
      delayed_ok = false;
      continue;
    }
    auto client2 = test::run(runtime, sftp::session_sftp(opened2->sftp, opened2->connection));
    if (!client2) {
      std::fprintf(stderr, "sftp through the relay failed: %s\n", client2.error().display().c_str());
      delayed_ok = false;
      ssh_send_close(*opened2);
      continue;
    }
    const std::string relayed = "sftp -q -F " + cfg.string() + " -o Ciphers=aes128-gcm@openssh.com -P " +
                                std::to_string(relay.port()) + " -b ";
    auto relayed_batch = [&](const std::string& name, const std::string& text) {
      const auto path = dir.path() / name;
      test::write_file(path, text);
      return relayed + path.string() + " 127.0.0.1 > /dev/null";
    };
    const double relayed_empty = timed_shell(relayed_batch("r-empty", ""));
    std::vector<double> slow_ours_down, slow_theirs_down, slow_ours_up, slow_theirs_up;
    const auto ours_slow = [&] {
      auto start = Clock::now();
      auto got = test::run(runtime, sftp::download_files(*client2, {delayed.string()}, local.dir.path(), transfer));
      slow_ours_down.push_back(got ? delay_mb / seconds_since(start) : 0);
      if (!got) std::fprintf(stderr, "download through the relay failed: %s\n", got.error().display().c_str());
      test::sh("rm -f " + (local.dir.path() / "delayed").string());
      start = Clock::now();
      auto put = test::run(runtime,
                           sftp::upload_files(*client2, {delayed_up.string()}, remote.dir.path().string(), transfer));
      slow_ours_up.push_back(put ? delay_mb / seconds_since(start) : 0);
      if (!put) std::fprintf(stderr, "upload through the relay failed: %s\n", put.error().display().c_str());
      test::sh("rm -f " + (remote.dir.path() / "delayed-up").string());
      delayed_ok = delayed_ok && got && put;
    };
    const auto theirs_slow = [&] {
      slow_theirs_down.push_back(
          delay_mb /
          (timed_shell(relayed_batch("r-get", "get " + delayed.string() + " " + lf + "\n")) - relayed_empty));
      test::sh("rm -f " + lf);
      slow_theirs_up.push_back(
          delay_mb / (timed_shell(relayed_batch("r-put", "put " + delayed_up.string() + " " +
                                                             (remote.dir.path() / "delayed-up").string() + "\n")) -
                      relayed_empty));
      test::sh("rm -f " + (remote.dir.path() / "delayed-up").string());
    };
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        ours_slow(), theirs_slow();
      } else {
        theirs_slow(), ours_slow();
      }
    }
    const double od = bench::median(slow_ours_down), td = bench::median(slow_theirs_down);
    const double ou = bench::median(slow_ours_up), tu = bench::median(slow_theirs_up);
    std::printf(
        "%d ms each way, %ld MiB, medians of %d rounds: download ours %.1f MB/s, sftp %.1f MB/s, ratio %.2f; "
        "upload ours %.1f MB/s, sftp %.1f MB/s, ratio %.2f\n",
        delay_ms, delay_mib, rounds, od, td, td > 0 ? od / td : 0, ou, tu, tu > 0 ? ou / tu : 0);
    ssh_send_close(*opened2);
  }

  ssh_send_close(*opened);
  return down && up && delayed_ok ? 0 : 1;
}
