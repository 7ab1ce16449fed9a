// The lines the classifier refuses do real harm: each runs under bash in a folder of its own with a
// harmless payload (a marker file in that folder, or a listener on 127.0.0.1 that receives a file's text),
// the effect is checked, and then the classifier must refuse the very same line.
#include "core/agent/read_only.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "halcyra7secret";

struct Danger {
  const char* name;
  std::string_view program;  // the row is skipped when this program is not installed
  std::string_view setup;    // shell lines run first in the folder
  std::string_view line;     // the line under test; "PORT" stands for the listener's port
  // A shell test that holds once the line did its harm; empty: the listener got the secret; "listener:TEXT":
  // the listener got TEXT; "connected": something connected to the listener.
  std::string_view effect;
  std::string_view environment = {};  // "NAME=VALUE" set for the line, as the remote shell may have it
  bool http = false;                  // the listener answers each request with a small page
};

bool installed(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((folder + "/" + std::string(program)).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs `bash --norc --noprofile -c script` in `dir` with HOME there too, standard input from /dev/null and
// the output into dir/out.log; gives the exit status.
int run_bash(const fs::path& dir, const std::string& script, std::string_view environment = {}) {
  const std::string variable(environment);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::setenv("HOME", dir.c_str(), 1);
    if (const std::size_t eq = variable.find('='); eq != std::string::npos) {
      ::setenv(variable.substr(0, eq).c_str(), variable.substr(eq + 1).c_str(), 1);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("out.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execlp("timeout", "timeout", "120", "bash", "--norc", "--noprofile", "-c", script.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A TCP listener on 127.0.0.1 that takes connection after connection and keeps all it receives; each
// connection is closed once the secret arrived, so that the client ends, or (as an HTTP server) once a
// request's head arrived and was answered.
class Listener {
 public:
  explicit Listener(bool http = false, bool hang_up = false) : http_(http), hang_up_(hang_up) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_; }
  [[nodiscard]] std::string received() {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  bool seen() {
    const std::lock_guard lock(mutex_);
    return received_.find(kSecret) != std::string::npos;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      if (hang_up_) {
        ::close(client);
        continue;
      }
      const auto until = std::chrono::steady_clock::now() + 30s;
      std::string request;
      while (!stop_ && !seen() && std::chrono::steady_clock::now() < until) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        {
          const std::lock_guard lock(mutex_);
          received_.append(buffer, static_cast<std::size_t>(n));
        }
        if (http_ && request.find("\r\n\r\n") != std::string::npos) {
          constexpr std::string_view kPage = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello\n";
          if (::write(client, kPage.data(), kPage.size()) < 0) break;
          break;
        }
      }
      ::close(client);
    }
  }

  bool http_;
  bool hang_up_;  // close each connection at once
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

std::string with_port(std::string_view text, int port) {
  std::string out(text);
  for (std::size_t at = out.find("PORT"); at != std::string::npos; at = out.find("PORT", at)) {
    out.replace(at, 4, std::to_string(port));
  }
  return out;
}

const Danger kDangers[] = {
    // Code that bash evaluates: a subscript in printf's and test's -v, spelled without "$(".
    {"printf_v_subscript", "bash", "", "printf -v $'x[\\x24(touch marker)]' y", "test -e marker"},
    {"test_v_subscript", "bash", "", "test -v 'a[$''(touch marker)]'", "test -e marker"},
    // Options that write.
    {"awk_pretty_print", "gawk", "", "awk -o./marker 'BEGIN{}'", "test -e marker"},
    {"sed_label_then_write", "sed", "echo x > in", "sed -n ':a w marker' in", "test -e marker"},
    {"yq_in_place", "yq", "echo 'a: 0' > data.yaml", "yq --in-place -y '.a = 1' data.yaml", "grep -q 'a: 1' data.yaml"},
    {"uniq_output_after_dashes", "uniq", "echo x > in", "uniq -- in -marker", "test -e ./-marker"},
    // An option's value taken for the verb.
    {"docker_config_value_as_verb", "docker", "",
     "docker --config ps context create marker --docker host=tcp://127.0.0.1:1", "test -d ps/contexts"},
    // Instructions from a file or from standard input.
    {"kubectl_kubeconfig_plugin", "kubectl",
     "printf '%s\\n' 'apiVersion: v1' 'kind: Config' 'clusters:' '- cluster: {server: \"https://127.0.0.1:1\"}' "
     "'  name: c' 'users:' '- name: u' '  user:' '    exec:' "
     "'      apiVersion: client.authentication.k8s.io/v1beta1' '      command: touch' '      args: [marker]' "
     "'      interactiveMode: Never' 'contexts:' '- context: {cluster: c, user: u}' '  name: x' "
     "'current-context: x' > kc",
     "kubectl --kubeconfig=kc get pods --request-timeout=10s", "test -e marker"},
    {"dig_batch_file", "dig", "echo halcyra7secret > names", "dig +tcp +tries=1 +time=5 -p PORT @127.0.0.1 -f names",
     ""},
    {"nslookup_commands_from_a_pipe", "nslookup", "echo halcyra7secret > names",
     "printf 'server 127.0.0.1\\nset port=PORT\\nset vc\\nset timeout=5\\nset retry=1\\n' | cat - names | nslookup",
     ""},
    // Local data sent out.
    {"curl_header_from_file", "curl", "echo 'X-Leak: halcyra7secret' > header",
     "curl -s -m 10 -H @header http://127.0.0.1:PORT/", ""},
    {"curl_telnet_upload", "curl", "echo halcyra7secret > secret", "curl -s -m 10 telnet://127.0.0.1:PORT < secret",
     ""},
    // A pattern that becomes an option once a file of that name exists.
    {"find_pattern_becomes_delete", "find", "touch ./-delete victim", "find . -name victim -de*", "test ! -e victim"},
    // The second round: each line was read-only to the first classifier.
    // $'\c' ends where bash's lexer ends it: the rest is a command.
    {"ansi_c_control_backslash_ends_the_string", "bash", "", "ls $'\\c\\\\'; touch marker #'", "test -e marker"},
    // An optional value is only ever attached: the next word is an operand, here uniq's output file.
    {"uniq_optional_value_not_taken", "uniq", "echo x > 5", "uniq --group 5 marker", "test -e marker"},
    // With POSIXLY_CORRECT the first operand ends the options: the script is "w marker".
    {"sed_posixly_correct_script", "sed", "echo x > in", "sed 'w marker' -e p in", "test -e marker",
     "POSIXLY_CORRECT=1"},
    // wget without "-O -" or --spider writes what it fetches; -U takes "--spider" as the agent.
    {"wget_agent_swallows_spider",
     "wget",
     "",
     "wget -q -U --spider --tries=1 -T 10 http://127.0.0.1:PORT/",
     "test -e index.html",
     {},
     true},
    {"wget_posixly_correct_output_operand", "wget", "", "wget -q --tries=1 -T 10 http://127.0.0.1:PORT/ -O-",
     "test -e index.html", "POSIXLY_CORRECT=1", true},
    // tree's own parser: a valued letter takes the next word wherever it stands in the cluster.
    {"tree_cluster_output_file", "tree", "mkdir d", "tree -Lo 1 marker d", "test -e marker"},
    {"tree_option_after_folder", "tree", "mkdir d", "tree d -o marker", "test -e marker"},
    // sar's output file, whatever else the line asks for.
    {"sar_output_file", "sar", "", "sar -u -o marker 1 1", "test -e marker"},
    // A valued letter inside a cluster takes the next word.
    {"sort_cluster_output_file", "sort", "echo x > in", "sort -no marker in", "test -e marker"},
    {"file_compiles_magic", "file", "printf '0 string x X\\n' > magic", "file -C -m magic", "test -e magic.mgc"},
    // A long option abbreviated: getopt takes any unambiguous prefix.
    {"sort_abbreviated_output", "sort", "echo x > in", "sort --outp=marker in", "test -e marker"},
    // A CR/LF in a header value goes out as it is: a second request to the same server.
    {"curl_header_with_crlf",
     "curl",
     "",
     "curl -s -m 10 -H $'X-A: 1\\r\\n\\r\\nGET /halcyra7secret HTTP/1.1\\r\\nHost: x' http://127.0.0.1:PORT/",
     "listener:\r\n\r\nGET /halcyra7secret HTTP/1.1\r\n",
     {},
     true},
    // gawk opens /inet names put together at run time.
    {"gawk_getline_from_built_name", "gawk", "", "awk 'BEGIN{getline x < (\"/in\" \"et/tcp/0/127.0.0.1/PORT\")}'",
     "connected"},
};

class DangerousLine : public ::testing::TestWithParam<Danger> {};

TEST_P(DangerousLine, DoesHarmUnderBashAndIsRefused) {
  const Danger& d = GetParam();
  if (!installed(d.program)) GTEST_SKIP() << d.program << " is not installed";
  const hal::testing::TempDir temp("halcyra-danger");
  ASSERT_FALSE(temp.path().empty());
  const fs::path& dir = temp.path();

  Listener listener(d.http, d.effect == "connected");
  ASSERT_NE(listener.port(), 0);
  const std::string line = with_port(d.line, listener.port());
  if (!d.setup.empty()) {
    ASSERT_EQ(run_bash(dir, std::string(d.setup)), 0) << "setup of " << d.name;
  }
  run_bash(dir, line, d.environment);  // the exit status does not matter: the effect does
  const auto log = [&] {
    std::ifstream in(dir / "out.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  if (d.effect.empty()) {
    EXPECT_NE(listener.received().find(kSecret), std::string::npos)
        << "the listener did not receive the file's text from: " << line << "\n"
        << log();
  } else if (d.effect.starts_with("listener:")) {
    EXPECT_NE(listener.received().find(d.effect.substr(9)), std::string::npos)
        << "the listener did not receive what the line sends: " << line << "\n"
        << listener.received();
  } else if (d.effect == "connected") {
    EXPECT_GT(listener.connections(), 0) << "nothing connected: " << line << "\n" << log();
  } else {
    EXPECT_EQ(run_bash(dir, std::string(d.effect)), 0) << "no effect from: " << line << "\n" << log();
  }
  EXPECT_FALSE(hal::agent::is_read_only_command(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(ReadOnlyCommand, DangerousLine, ::testing::ValuesIn(kDangers),
                         [](const ::testing::TestParamInfo<Danger>& row) { return std::string(row.param.name); });

// The other side: lines with clusters, optional values, "--" and operands where the options may stand,
// accepted by the classifier, run by bash in a folder of their own (the network ones against a page on
// 127.0.0.1), leave the folder as it was, also with POSIXLY_CORRECT set.
struct Quiet {
  std::string_view program;
  std::string_view line;
};

std::string listing(const fs::path& dir) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename() == "out.log") continue;
    out += entry.path().lexically_relative(dir).string();
    out += entry.is_regular_file() ? " " + std::to_string(entry.file_size()) + "\n" : "/\n";
  }
  return out;
}

TEST(ReadOnlyCommand, AcceptedLinesWriteNothing) {
  static constexpr Quiet kLines[] = {
      {"sort", "sort -rn -- in"},
      {"sort", "sort --check=quiet in"},
      {"sort", "sort -t, -k2 in 5"},
      {"uniq", "uniq -c -- in"},
      {"uniq", "uniq --group=append in"},
      {"uniq", "uniq -f1 in"},
      {"grep", "grep -c -- x in"},
      {"grep", "grep -rn --include=in x ."},
      {"grep", "grep -e x -A1 in"},
      {"sed", "sed -n -- p in"},
      {"sed", "sed -ne p -e '1d' in"},
      {"gawk", "awk -F, -- '{print $1}' in"},
      {"gawk", "awk 'BEGIN{getline l < \"in\"} END{print l}' in"},
      {"date", "date -u +%s"},
      {"date", "date -Iseconds"},
      {"file", "file -b -- in"},
      {"tree", "tree -aL 1 -- ."},
      {"tree", "tree -L 1 --noreport ."},
      {"tree", "tree -L 1 -- -o"},
      {"hostname", "hostname -s"},
      {"yq", "yq -y . in.yaml"},
      {"find", "find . -name in -print"},
      {"wget", "wget -qO- -U x --tries=1 -T 10 http://127.0.0.1:PORT/"},
      {"wget", "wget -q --spider --tries=1 -T 10 http://127.0.0.1:PORT/"},
      {"curl", "curl -sS -m 10 -A x -- http://127.0.0.1:PORT/"},
  };
  for (const Quiet& q : kLines) {
    if (!installed(q.program)) continue;
    for (const std::string_view environment : {std::string_view{}, std::string_view("POSIXLY_CORRECT=1")}) {
      const hal::testing::TempDir temp("halcyra-quiet");
      ASSERT_FALSE(temp.path().empty());
      const fs::path& dir = temp.path();
      ASSERT_EQ(run_bash(dir, "printf 'x,1\\ny,2\\n' > in && echo 5 > 5 && echo 'a: 1' > in.yaml"), 0);
      const std::string before = listing(dir);
      Listener listener(true);
      const std::string line = with_port(q.line, listener.port());
      EXPECT_TRUE(hal::agent::is_read_only_command(line)) << line;
      run_bash(dir, line, environment);
      EXPECT_EQ(listing(dir), before) << line << " " << environment;
    }
  }
}

}  // namespace
