// SFTP throughput, memory and listing time against OpenSSH's own tools on the same sshd in the same run. The
// sshd offers one cipher (aes128-gcm@openssh.com) so every client uses it; both sides' files are on tmpfs. As
// root (the private sshd makes the test user; the tmpfs folders are mounted here).
//
//   build/bench/bench/bench_sftp [MiB]
//
// Figures: download and upload of one file through a session's SFTP client (download_files / upload_files over
// session_sftp) in MB/s, against `sftp -b` get/put and `scp -s`, whose setup (the same command with an empty
// batch, or a zero-byte file) is taken off; the peak RSS growth during our download; sftp_list of a folder of
// 10,000 entries through the dispatcher, request to reply, beside `sftp -b` running `ls -la` on it.

#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "bench/ssh_support.hpp"
#include "core/sftp/client.hpp"
#include "core/sftp/operations.hpp"
#include "core/ssh/session.hpp"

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
  test::sh("head -c " + std::to_string(mib) + "M /dev/urandom > " + remote_file.string() + " && mkdir " + many.string() +
           " " + none.string() + " && cd " + many.string() + " && seq -f 'f%05g' 10000 | xargs touch && touch " +
           (remote.dir.path() / "zero").string() + " && chown -R " + test::kUser + " " + remote.dir.path().string());

  ClientConfig config;
  auto [events, sink] = rt::unbounded<session::SessionEvent>();
  HopContext context = bench::trusting_context(&config, events);
  SshOpenRequest request{sshd.address(), test::kUser, {}, {},
                         KeyFileCredential{test::test_user().key("ed25519"), std::nullopt}, 80, 24, sshd.port()};
  auto opened = test::run(runtime, session::SshSession::open(std::move(request), std::move(context)));
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
    return 1;
  }
  auto client = test::run(runtime, sftp::session_sftp(*opened));
  if (!client) {
    std::fprintf(stderr, "sftp failed: %s\n", client.error().display().c_str());
    return 1;
  }
  std::printf("chunks: read %zu x %zu in flight, write %zu x %zu in flight\n", (*client)->read_chunk(),
              sftp::kReadsInFlight, (*client)->write_chunk(), sftp::kWritesInFlight);

  // Ours: download, then upload of what came down.
  sftp::TransferContext transfer{&runtime, {}, {}};
  const long rss_before = bench::rss_kib();
  reset_peak_rss();
  auto start = Clock::now();
  auto down = test::run(runtime, sftp::download_files(*client, {remote_file.string()}, local.dir.path(), transfer));
  const double ours_down = seconds_since(start);
  const long rss_growth = peak_rss_kib() - rss_before;
  if (!down) std::fprintf(stderr, "download failed: %s\n", down.error().display().c_str());
  test::sh("rm -f " + remote_file.string());
  start = Clock::now();
  auto up = test::run(runtime, sftp::upload_files(*client, {(local.dir.path() / "big").string()},
                                                  remote.dir.path().string(), transfer));
  const double ours_up = seconds_since(start);
  if (!up) std::fprintf(stderr, "upload failed: %s\n", up.error().display().c_str());

  // OpenSSH's tools, their setup taken off.
  test::TempDir dir;
  const auto cfg = bench::openssh_config(dir.path());
  const std::string common = " -F " + cfg.string() + " -o Ciphers=aes128-gcm@openssh.com -P " + std::to_string(sshd.port());
  const std::string sftp_cmd = "sftp -q" + common + " -b ";
  auto batch = [&](const std::string& name, const std::string& text) {
    const auto path = dir.path() / name;
    test::write_file(path, text);
    return sftp_cmd + path.string() + " " + sshd.address() + " > /dev/null";
  };
  const std::string lf = (local.dir.path() / "theirs").string();
  const double sftp_empty = timed_shell(batch("empty", ""));
  const double sftp_get = timed_shell(batch("get", "get " + remote_file.string() + " " + lf + "\n")) - sftp_empty;
  const double sftp_put =
      timed_shell(batch("put", "put " + lf + " " + (remote.dir.path() / "theirs").string() + "\n")) - sftp_empty;
  const std::string scp = "scp -q -s" + common + " ";
  const double scp_zero =
      timed_shell(scp + sshd.address() + ":" + (remote.dir.path() / "zero").string() + " " + lf + "-zero");
  const double scp_get = timed_shell(scp + sshd.address() + ":" + remote_file.string() + " " + lf + "-scp") - scp_zero;

  std::printf("download %ld MiB: ours %.0f MB/s, sftp %.0f MB/s, scp -s %.0f MB/s; ratio to sftp %.2f (goal 1.5)\n", mib,
              mb / ours_down, mb / sftp_get, mb / scp_get, sftp_get / ours_down);
  std::printf("upload %ld MiB: ours %.0f MB/s, sftp %.0f MB/s; ratio to sftp %.2f (goal 1.2)\n", mib, mb / ours_up,
              mb / sftp_put, sftp_put / ours_up);
  std::printf("peak RSS growth during our download: %.1f MiB (goal < 16)\n", static_cast<double>(rss_growth) / 1024.0);

  // sftp_list of 10,000 entries through the dispatcher.
  auto registry = std::make_shared<session::Registry>();
  session::SessionToken token;
  const Uuid id = Uuid::random();
  registry->insert(id, token, *opened, session::SessionInfo{"bench", sshd.address(), 1.0f, session::Protocol::ssh});
  app::Dispatcher d(runtime);
  app::register_sftp_commands(d, runtime, registry);
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    auto answer = std::make_shared<Answer>();
    const auto payload = json::Value::parse(R"({"sessionId":")" + id.to_string() + R"(","path":")" + many.string() + "\"}");
    start = Clock::now();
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
  const double openssh_ls = (timed_shell(batch("ls", ls10)) - timed_shell(batch("ls-empty", ls10_empty))) / 10.0 * 1000.0;
  std::printf("sftp_list of 10,000 entries: median %.1f ms (goal < 200), OpenSSH sftp ls -la %.1f ms\n",
              times[times.size() / 2], openssh_ls);

  ssh_send_close(*opened);
  return down && up ? 0 : 1;
}
