#include "webdriver.hpp"

#include "tests/support/free_port.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace hal::testing {
namespace {

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& entry : extra) {
    auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string error_text(const HttpReply& reply) {
  if (reply.body.is_object() && reply.body.contains("value") && reply.body["value"].is_object()) {
    const auto& v = reply.body["value"];
    return v.value("error", std::string()) + ": " + v.value("message", std::string());
  }
  return "HTTP " + std::to_string(reply.status) + " " + reply.body.dump();
}

// The display that this test's CTest run keeps for the slot of "heavy" the test holds (tests/desktop/displays.py),
// ":N"; empty when the test runs outside such a run or the display is not up.
std::string shared_display() {
  const char* base = std::getenv("HALCYRA_TEST_DISPLAYS");
  const char* groups = std::getenv("CTEST_RESOURCE_GROUP_COUNT");
  if (base == nullptr || groups == nullptr) return {};
  std::string slot;
  for (int i = 0; i < std::atoi(groups) && slot.empty(); ++i) {
    const std::string group = "CTEST_RESOURCE_GROUP_" + std::to_string(i);
    const char* name = std::getenv(group.c_str());
    const char* allocation = std::getenv((group + "_HEAVY").c_str());
    if (name == nullptr || std::string_view(name) != "heavy" || allocation == nullptr) continue;
    // "id:0,slots:1"
    const std::string_view text(allocation);
    if (text.starts_with("id:")) slot = std::string(text.substr(3, text.find(',') - 3));
  }
  if (slot.empty() || slot.find('/') != std::string::npos) return {};
  // The run's files are named by the pid of the ctest process, which starts every test itself.
  std::ifstream entry(std::filesystem::path(base) / std::to_string(::getppid()) / slot);
  long number = -1;
  pid_t xvfb = -1;
  if (!(entry >> number >> xvfb) || number < 0 || xvfb <= 0) return {};
  std::ifstream stat("/proc/" + std::to_string(xvfb) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (line.find("(Xvfb)") == std::string::npos || close == std::string::npos || close + 2 >= line.size() ||
      line[close + 2] == 'Z') {
    return {};
  }
  if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) return {};
  return ":" + std::to_string(number);
}

// The keeper's side: the groups named to it, ended once the test's end of the socket closes. Only system calls
// here: it is a fork of a process that may have other threads.
[[noreturn]] void keep_groups(int socket) {
  ::setpgid(0, 0);  // a signal to the test's process group leaves the keeper to do its work
  // Nothing of the test's stays open here, above all not its output, which CTest reads to the end.
  constexpr int kSocket = 64;
  ::dup2(socket, kSocket);
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  } else {
    ::close_range(0, 2, 0);
  }
  ::close_range(3, kSocket - 1, 0);
  ::close_range(kSocket + 1, ~0U, 0);
  constexpr int kMaxGroups = 256;
  pid_t groups[kMaxGroups];
  int count = 0;
  for (;;) {
    std::int32_t group = 0;
    const ssize_t n = ::recv(kSocket, &group, sizeof group, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the test has ended
    if (n != sizeof group) continue;
    if (group > 0 && count < kMaxGroups) {
      groups[count++] = group;
    } else if (group < 0) {
      for (int i = 0; i < count; ++i) {
        if (groups[i] == -group) groups[i--] = groups[--count];
      }
    }
  }
  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

// The process groups of the children go with this process, however it ends: a test killed by CTest or ended by
// a sanitizer's report runs no destructor, and its driver, its program (with WebKit's processes) and its own
// display would live on, keeping the test's output open, so that CTest waits out the whole time-out and then
// leaves them running. A keeper process of its own, forked at the first start, hears each group's start and
// end over a socket and kills the groups still alive when the socket closes.
class GroupKeeper {
 public:
  static void add(pid_t group) { tell(group); }
  static void remove(pid_t group) { tell(-group); }

 private:
  static void tell(std::int32_t message) {
    static std::mutex lock;
    static pid_t owner = -1;
    static int socket = -1;
    std::lock_guard hold(lock);
    // A fork of the test (a test's stand-in) gets a keeper of its own: the inherited one ends with the parent.
    if (owner != ::getpid()) {
      if (socket >= 0) ::close(socket);
      socket = start();
      owner = ::getpid();
    }
    if (socket >= 0) (void)::send(socket, &message, sizeof message, MSG_NOSIGNAL);
  }
  static int start() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    const pid_t keeper = ::fork();
    if (keeper == 0) keep_groups(ends[1]);
    ::close(ends[1]);
    if (keeper < 0) {
      ::close(ends[0]);
      return -1;
    }
    return ends[0];
  }
};

}  // namespace

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env, int fd, int as_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, as_fd);
  // Output of the children goes to the test's error stream, where a failing test shows it.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto environment = merged_environment(env);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  GroupKeeper::add(pid);
  return Child(pid);
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the whole group: the driver's browser too
  // Before the wait: once the leader is reaped its number may be given to another group.
  GroupKeeper::remove(pid_);
  ::waitpid(pid_, nullptr, 0);
}

std::expected<HttpReply, std::string> http(const std::string& method, const std::string& url,
                                           const nlohmann::json* body, long timeout_ms) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("curl_easy_init failed"));
  std::string response;
  std::string payload = body != nullptr ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  CURLcode rc = curl_easy_perform(curl);
  HttpReply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  reply.body = nlohmann::json::parse(response, nullptr, false);
  return reply;
}

std::expected<std::unique_ptr<Desktop>, std::string> Desktop::start() {
  std::unique_ptr<Desktop> d(new Desktop);
  if (d->temp_.path().empty()) return std::unexpected(std::string("no temporary folder"));
  d->data_home_ = d->temp_.path() / "data";
  d->config_home_ = d->temp_.path() / "config";
  std::filesystem::create_directories(d->config_home_);

  d->display_ = shared_display();
  if (d->display_.empty()) {
    auto own = d->start_display();
    if (!own) return std::unexpected(own.error());
  }
  if (auto driver = d->start_driver(); !driver) return std::unexpected(driver.error());
  return d;
}

std::expected<void, std::string> Desktop::start_display() {
  // Xvfb picks a free display and writes its number to the pipe.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  auto xvfb = Child::spawn({"Xvfb", "-displayfd", "9", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, fds[1],
                           9);
  ::close(fds[1]);
  if (!xvfb) {
    ::close(fds[0]);
    return std::unexpected(xvfb.error());
  }
  xvfb_ = std::make_unique<Child>(std::move(*xvfb));
  std::string display;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    char buf[16];
    auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    display.append(buf, static_cast<std::size_t>(n));
    if (display.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  if (display.empty() || display.back() != '\n') return std::unexpected(std::string("Xvfb gave no display"));
  display.pop_back();
  display_ = ":" + display;
  return {};
}

std::vector<std::string> Desktop::program_environment() const {
  // GTK's style parser calls strspn on the rest of its theme's text for every token, and with
  // strict_string_checks AddressSanitizer's strspn measures that whole text at each call: about a second of
  // every start. None of our code calls strspn or strcspn (the unit tests keep the option as set), so the
  // program's own checks are the same without that interceptor.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      "ASAN_OPTIONS=" + (sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : std::string()) +
      "intercept_strspn=0";
  return {"DISPLAY=" + display_, "XDG_DATA_HOME=" + data_home_.string(), "XDG_CONFIG_HOME=" + config_home_.string(),
          asan_options};
}

std::expected<Child, std::string> Desktop::start_program(const std::string& binary, int output) const {
  return Child::spawn({binary}, program_environment(), output, STDERR_FILENO);
}

std::expected<void, std::string> Desktop::start_driver() {
  // The program inherits the driver's environment.
  for (int attempt = 0; attempt < 5 && base_.empty(); ++attempt) {
    const int port = hal::testing::free_port();
    auto driver = Child::spawn({"WebKitWebDriver", "--port=" + std::to_string(port)}, program_environment());
    if (!driver) return std::unexpected(driver.error());
    auto child = std::make_unique<Child>(std::move(*driver));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // A loaded machine may take many seconds to start the driver.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(child->pid(), &status, WNOHANG) != 0) break;  // it ended: the port was taken after all
      if (auto reply = http("GET", base + "/status", nullptr, 1000); reply && reply->status == 200) {
        base_ = base;
        driver_ = std::move(child);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (base_.empty()) return std::unexpected(std::string("WebKitWebDriver did not start"));
  return {};
}

Desktop::~Desktop() {
  if (!session_.empty()) (void)close();
}

std::expected<std::string, std::string> Desktop::open(const std::vector<std::string>& args, long timeout_ms,
                                                      const std::string& binary) {
  const nlohmann::json caps = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  binary_ = binary;
  auto reply = http("POST", base_ + "/session", &caps, timeout_ms);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(error_text(*reply));
  session_ = reply->body["value"]["sessionId"].get<std::string>();
  const nlohmann::json timeouts = {{"script", 45000}};
  if (auto t = command("POST", "/timeouts", &timeouts); !t) return std::unexpected(t.error());
  return session_;
}

std::expected<void, std::string> Desktop::reattach(long timeout_ms) {
  const pid_t app = app_pid();
  if (app <= 0) return std::unexpected(std::string("no program is running"));
  // The first driver started the program with its automation server's address in the environment.
  std::ifstream environ("/proc/" + std::to_string(app) + "/environ", std::ios::binary);
  std::string entry, target;
  while (std::getline(environ, entry, '\0')) {
    if (entry.starts_with("WEBKIT_INSPECTOR_SERVER=")) target = entry.substr(entry.find('=') + 1);
  }
  if (target.empty()) return std::unexpected(std::string("the program has no automation server"));
  const int port = hal::testing::free_port();
  auto driver = Child::spawn({"WebKitWebDriver", "--port=" + std::to_string(port), "--target=" + target},
                             {"DISPLAY=" + display_});
  if (!driver) return std::unexpected(driver.error());
  second_driver_ = std::make_unique<Child>(std::move(*driver));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool up = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !up && std::chrono::steady_clock::now() < end;) {
    if (auto reply = http("GET", base + "/status", nullptr, 1000); reply && reply->status == 200) up = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) return std::unexpected(std::string("the second WebKitWebDriver did not start"));
  const nlohmann::json caps = {{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}};
  auto reply = http("POST", base + "/session", &caps, timeout_ms);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(error_text(*reply));
  base_ = base;
  session_ = reply->body["value"]["sessionId"].get<std::string>();
  const nlohmann::json timeouts = {{"script", 45000}};
  if (auto t = command("POST", "/timeouts", &timeouts); !t) return std::unexpected(t.error());
  return {};
}

std::expected<nlohmann::json, std::string> Desktop::command(const std::string& method, const std::string& path,
                                                            const nlohmann::json* body) {
  auto reply = http(method, base_ + "/session/" + session_ + path, body, 30000);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(error_text(*reply));
  return reply->body["value"];
}

std::expected<nlohmann::json, std::string> Desktop::run(const std::string& script) {
  const nlohmann::json body = {{"script", script}, {"args", nlohmann::json::array()}};
  return command("POST", "/execute/async", &body);
}

std::expected<void, std::string> Desktop::refresh() {
  const nlohmann::json body = nlohmann::json::object();
  auto r = command("POST", "/refresh", &body);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, std::string> Desktop::find(const std::string& selector) {
  const nlohmann::json body = {{"using", selector.starts_with('/') ? "xpath" : "css selector"}, {"value", selector}};
  auto found = command("POST", "/element", &body);
  if (!found) return std::unexpected(found.error());
  if (!found->is_object() || found->empty()) return std::unexpected("no element " + selector);
  return found->begin().value().get<std::string>();
}

std::expected<void, std::string> Desktop::click(const std::string& element) {
  const nlohmann::json body = nlohmann::json::object();
  auto r = command("POST", "/element/" + element + "/click", &body);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, std::string> Desktop::screenshot() {
  auto shot = command("GET", "/screenshot");
  if (!shot) return std::unexpected(shot.error());
  if (!shot->is_string()) return std::unexpected("no image: " + shot->dump());
  gsize size = 0;
  guchar* data = g_base64_decode(shot->get<std::string>().c_str(), &size);
  std::string png(reinterpret_cast<const char*>(data), size);
  g_free(data);
  return png;
}

std::expected<void, std::string> Desktop::close() {
  auto r = command("DELETE", "");
  session_.clear();
  if (!r) return std::unexpected(r.error());
  return {};
}

pid_t Desktop::app_pid() const {
  if (!driver_) return -1;
  auto apps = children_named(driver_->pid(), std::filesystem::path(binary_).filename().string());
  return apps.empty() ? -1 : apps.front();
}

std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    pid_t ppid = 0;
    if (std::sscanf(line.c_str() + close + 2, "%*c %d", &ppid) != 1) continue;
    if (ppid == parent && comm.starts_with(name.substr(0, 15))) out.push_back(static_cast<pid_t>(std::stol(pid_text)));
  }
  return out;
}

}  // namespace hal::testing
