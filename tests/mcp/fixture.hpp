#pragma once
// The MCP server in the test process: the application over a temporary data folder (real store, vault and
// session registry, every command on its dispatcher), a recorder of the broadcast events, and a raw
// HTTP/1.1 client on plain sockets with a deadline on every read.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/application.hpp"
#include "app/mcp/mcp.hpp"
#include "core/copilot/state.hpp"
#include "tests/support/broadcast_events.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/recording_channel.hpp"
#include "tests/support/temp_dir.hpp"

namespace hal::mcp::test {

using namespace std::chrono_literals;

// The smallest request the server answers.
inline constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

using Events = hal::testing::BroadcastEvents;
using hal::testing::free_port;

struct Response {
  unsigned status = 0;  // 0: the connection closed (or the deadline passed) without an answer
  std::optional<std::string> content_type;
  std::string body;
  std::vector<std::string> header_names;  // lower case
};

// One HTTP/1.1 connection on a plain socket.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // False when the peer no longer takes bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next answer (a 100 Continue is skipped unless asked for).
  Response read(std::chrono::milliseconds deadline = 20s, bool head = false, bool keep_interim = false) {
    namespace http = boost::beast::http;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      http::response_parser<http::string_body> p;
      p.body_limit(boost::none);
      p.skip(head);
      boost::system::error_code ec;
      for (;;) {
        if (!in_.empty()) {
          const std::size_t used = p.put(boost::asio::buffer(in_), ec);
          in_.erase(0, used);
          if (ec == http::error::need_more) ec = {};
          if (ec) return {};
          if (p.is_done()) break;
          if (used > 0) continue;
        }
        if (!fill(end)) {
          if (p.is_header_done() && !p.get().has_content_length() && !p.get().chunked()) break;
          return {};
        }
      }
      auto& res = p.get();
      if (res.result_int() == 100 && !keep_interim) continue;
      Response r;
      r.status = res.result_int();
      if (auto it = res.find(http::field::content_type); it != res.end()) r.content_type = std::string(it->value());
      r.body = res.body();
      for (const auto& f : res) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        r.header_names.push_back(std::move(name));
      }
      return r;
    }
  }
  // Sends `piece` again and again until the server answers or closes, the send fails, or `cap` bytes went;
  // the bytes sent.
  std::size_t flood(std::string_view piece, std::size_t cap, std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::size_t sent = 0;
    std::size_t at = 0;
    while (sent < cap && std::chrono::steady_clock::now() < end) {
      pollfd pfd{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&pfd, 1, 100) < 0) break;
      if ((pfd.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
      if ((pfd.revents & POLLOUT) == 0) continue;
      const ssize_t n = ::send(fd_, piece.data() + at, piece.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
      at = (at + static_cast<std::size_t>(n)) % piece.size();
    }
    return sent;
  }
  // True when the server closes the connection within the deadline (bytes it sends first are dropped).
  bool closed_within(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (fill(end)) in_.clear();
    return eof_;
  }

 private:
  // Reads more bytes; false at the end of the stream, an error or the deadline.
  bool fill(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

// The Host header of a request to the server on `port`.
inline std::string host_header(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port); }

// A request's bytes: the Host of the server on `port` (unless the lines given hold a Host line or an empty
// line, which stands for no Host), the head lines given, then Content-Length (or chunks of at most 64 KiB) and
// the body.
inline std::string http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                const std::vector<std::string>& headers, std::string_view body, bool chunked = false,
                                bool length = true) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool own_host = true;
  for (const auto& h : headers) own_host = own_host && !h.empty() && !h.starts_with("Host:");
  if (own_host) out += host_header(port) + "\r\n";
  for (const auto& h : headers) {
    if (!h.empty()) out += h + "\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      const auto piece = body.substr(at, 65536);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size;
      out += piece;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
  }
  if (length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// The official TypeScript client (tests/mcp/client/client.mjs) run with its steps; its lines as JSON values,
// the connection's first.
class NodeClient {
 public:
  NodeClient(std::uint16_t port, const std::string& token, const json::Value& steps) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    const std::string text = steps.dump();
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(HALCYRA_MCP_CLIENT_DIR) != 0) ::_exit(127);
      ::execlp("node", "node", "client.mjs", url.c_str(), token.c_str(), text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~NodeClient() { (void)wait(); }
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  // Waits for the client to end.
  std::vector<json::Value> wait() {
    if (fd_ >= 0) {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        out_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd_);
      fd_ = -1;
      if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
      std::size_t at = 0;
      while (at < out_.size()) {
        const std::size_t end = out_.find('\n', at);
        const std::string line = out_.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty()) lines_.push_back(json::Value::parse(line, nullptr, false));
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return lines_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  std::vector<json::Value> lines_;
};

class McpTest : public ::testing::Test {
 protected:
  McpTest() : application_(build(dir_.path(), events)), sessions(application_->sessions), app(application_->copilot) {
    options.waits.approval = 3s;
    // Read at each restart, so that the bounds a test sets in its constructor reach copilot_save_settings too.
    app.mcp_restart = [this](copilot::CopilotApp& c) { return mcp_start(c, options); };
    token = app.state->settings().mcpToken;
  }
  ~McpTest() override {
    set_enabled(false);
    restart();
    for (const auto& [id, info] : sessions->infos()) {
      (void)command("session_close", R"({"sessionId":")" + id.to_string() + R"("})");
    }
    EXPECT_TRUE(hal::testing::eventually([&] { return sessions->infos().empty(); }));
    runtime().join();
  }

  static std::unique_ptr<app::Application> build(const std::filesystem::path& dir, Events& events) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto built = app::Application::create(
        {.data_dir = dir, .emit = events.emitter(), .kdf = vault::KdfParams{64, 1, 1}, .workers = 3, .blocking = 2});
    EXPECT_TRUE(built.has_value()) << built.error().display();
    return std::move(*built);
  }
  rt::Runtime& runtime() { return application_->runtime(); }

  template <class T>
  T run(rt::Task<T> task) {
    return boost::asio::co_spawn(runtime().executor(), std::move(task), boost::asio::use_future).get();
  }
  void run(rt::Task<void> task) {
    boost::asio::co_spawn(runtime().executor(), std::move(task), boost::asio::use_future).get();
  }
  void restart() { run(mcp_start(app, options)); }
  void set_enabled(bool on, std::optional<std::uint16_t> at = std::nullopt) {
    app.state->update([&](model::Settings& s) {
      s.mcpEnabled = on;
      if (at) s.mcpPort = *at;
      return 0;
    });
  }
  void set_mode(model::ApprovalMode mode) {
    app.state->update([&](model::Settings& s) {
      s.approval = mode;
      return 0;
    });
  }
  // Enables the server on a free port and starts it.
  std::uint16_t start_on_free_port() {
    port = free_port();
    set_enabled(true, port);
    restart();
    return port;
  }
  json::Value status() { return json::Value::parse(json::serialize(copilot::mcp_status(app))); }

  std::string auth() const { return "Authorization: Bearer " + token; }
  // One POST to /mcp with the token on a fresh connection.
  Response post(std::string_view body, std::vector<std::string> extra = {}) {
    RawClient c(port);
    extra.push_back("Content-Type: application/json");
    extra.push_back(auth());
    c.send(http_request(port, "POST", "/mcp", extra, body));
    return c.read();
  }
  std::pair<bool, std::string> command(const std::string& name, const std::string& payload = "{}") {
    return app::call_command(application_->dispatcher(), name, payload);
  }
  // Answers the n-th approval request broadcast (counted from 0), once it has come.
  bool approve(std::size_t n, bool approved) {
    if (!hal::testing::eventually([&] { return events.count("agent-approval") > n; }, 30s)) return false;
    const auto request = events.items("agent-approval")[n]["requestId"].get<std::string>();
    return command("agent_approve",
                   R"({"requestId":")" + request + R"(","approved":)" + (approved ? "true" : "false") + "}")
        .first;
  }
  // The statuses that "agent-activity" reported for the item, in order.
  std::vector<std::string> statuses(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : events.items("agent-activity")) {
      if (e["item"]["id"] == id) out.push_back(e["item"]["status"].get<std::string>());
    }
    return out;
  }

  // Opens an SSH session on the private server (password login), registered like the window's.
  Uuid open_ssh(const std::string& address, std::uint16_t ssh_port) {
    const std::string conn = Uuid::random().to_string();
    json::Value c = {{"id", conn},      {"name", "web"},    {"protocol", "ssh"},
                     {"host", address}, {"port", ssh_port}, {"username", "halssh"}};
    EXPECT_TRUE(command("tree_save_connection", json::Value{{"connection", c}, {"forgetSecret", false}}.dump()).first);
    auto terminal = std::make_shared<Terminal>();
    terminals_.push_back(terminal);
    json::Value open = {{"connectionId", conn}, {"secret", "Pw-halssh-4711"}, {"remember", false}, {"cols", 80},
                        {"rows", 24},           {"onEvent", "__CHANNEL__:1"}};
    auto r = std::make_shared<app::Capture>();
    application_->dispatcher().dispatch(
        app::Request{"ssh_open", open, r, [terminal](std::uint64_t) -> session::ChannelPtr { return terminal; }});
    auto [opened, reply] = r->get();
    EXPECT_TRUE(opened) << reply;
    return *Uuid::parse(json::Value::parse(reply).get<std::string>());
  }

  // The terminal tabs' channels, which take every frame.
  using Terminal = hal::testing::RecordingChannel;
  std::vector<std::shared_ptr<Terminal>> terminals_;

  hal::testing::TempDir dir_{"halcyra-mcp"};

 public:
  Events events;

 protected:
  std::unique_ptr<app::Application> application_;
  std::shared_ptr<session::Registry> sessions;

 public:
  copilot::CopilotApp& app;
  McpOptions options;
  std::string token;
  std::uint16_t port = 0;
};

}  // namespace hal::mcp::test
