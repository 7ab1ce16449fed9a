// The MCP server's throughput and latency: requests per second, p50 and p99 for tools/list and for a light
// tool call (list_sessions with no session open, its broadcasts counted), with 1 and 32 concurrent
// keep-alive clients on loopback, from a load generator of our own (Beast, one thread per client). The
// official SDK's own server (tests/mcp/client/server.mjs: stateless Streamable HTTP with JSON answers,
// the same tool list, "[]" for every call) is measured in the same run with the same generator.
//   bench_mcp [seconds per run, default 3]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/application.hpp"
#include "app/mcp/mcp.hpp"
#include "core/agent/definitions.hpp"
#include "core/copilot/state.hpp"
#include "core/model/mapping.hpp"

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_sessions","arguments":{}}})";

struct Figures {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t errors = 0;
};

// `clients` keep-alive connections, each sending the body one request after another for `seconds`.
Figures load(std::uint16_t port, const std::string& token, std::string_view body, int clients, double seconds) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::atomic<std::size_t> errors{0};
  std::atomic<bool> go{false};
  const auto warm = std::chrono::milliseconds(300);
  std::vector<std::thread> threads;
  Clock::time_point start, end;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      net::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
      if (ec) {
        ++errors;
        return;
      }
      socket.set_option(tcp::no_delay(true));
      http::request<http::string_body> req{http::verb::post, "/mcp", 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::content_type, "application/json");
      req.set(http::field::accept, "application/json, text/event-stream");
      req.set(http::field::authorization, "Bearer " + token);
      req.set("MCP-Protocol-Version", "2025-06-18");
      req.body() = std::string(body);
      req.prepare_payload();
      boost::beast::flat_buffer buffer;
      while (!go.load()) std::this_thread::yield();
      auto& mine = lat[static_cast<std::size_t>(i)];
      for (;;) {
        const auto t0 = Clock::now();
        if (t0 >= end) break;
        http::write(socket, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(socket, buffer, res, ec);
        const auto t1 = Clock::now();
        if (ec || res.result_int() != 200) {
          ++errors;
          break;
        }
        if (t0 >= start) mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  start = Clock::now() + warm;
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.errors = errors;
  if (all.empty()) return f;
  f.rps = static_cast<double>(all.size()) / seconds;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// The SDK's server as a child process; its port once it listens (0 when it cannot run here).
struct Peer {
  pid_t pid = -1;
  std::uint16_t port = 0;
  ~Peer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void start_peer(Peer& peer, const std::filesystem::path& tools) {
  const std::filesystem::path dir = HALCYRA_MCP_CLIENT_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk")) return;
  int out[2];
  if (::pipe(out) != 0) return;
  peer.pid = ::fork();
  if (peer.pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execlp("node", "node", "server.mjs", tools.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.starts_with("listening ")) peer.port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const auto dir = std::filesystem::temp_directory_path() / ("halcyra-bench-mcp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int status = 0;
  {
    std::atomic<std::size_t> broadcasts{0};
    auto built = hal::app::Application::create({.data_dir = dir,
                                                .emit = [&broadcasts](std::string_view, std::string) { ++broadcasts; },
                                                .kdf = hal::vault::KdfParams{64, 1, 1}});
    if (!built) {
      std::fprintf(stderr, "mcp: %s\n", built.error().display().c_str());
      return 1;
    }
    hal::rt::Runtime& runtime = (*built)->runtime();
    hal::copilot::CopilotApp& app = (*built)->copilot;

    // A free port: bound, read, released.
    std::uint16_t port = 0;
    {
      net::io_context io;
      tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    app.state->update([&](hal::model::Settings& s) {
      s.mcpEnabled = true;
      s.mcpPort = port;
      s.approval = hal::model::ApprovalMode::Auto;
      return 0;
    });
    net::co_spawn(runtime.executor(), hal::mcp::mcp_start(app), net::use_future).get();
    const std::string token = app.state->settings().mcpToken;

    const auto tools = dir / "tools.json";
    std::ofstream(tools) << hal::json::serialize(hal::mcp::mcp_tool_list(hal::agent::tool_definitions()));
    Peer peer;
    start_peer(peer, tools);
    if (peer.port == 0) std::printf("mcp: the SDK server could not start (npm ci in tests/mcp/client); ours alone\n");

    std::printf("%-9s %-13s %7s %10s %9s %9s %6s\n", "server", "request", "clients", "req/s", "p50 ms", "p99 ms",
                "errors");
    struct Run {
      const char* request;
      std::string_view body;
      int clients;
      Figures ours, sdk;
    };
    std::vector<Run> runs = {{"tools/list", kList, 1, {}, {}},
                             {"tools/list", kList, 32, {}, {}},
                             {"tools/call", kCall, 1, {}, {}},
                             {"tools/call", kCall, 32, {}, {}}};
    for (auto& r : runs) {
      r.ours = load(port, token, r.body, r.clients, seconds);
      std::printf("%-9s %-13s %7d %10.0f %9.3f %9.3f %6zu\n", "halcyra", r.request, r.clients, r.ours.rps,
                  r.ours.p50_ms, r.ours.p99_ms, r.ours.errors);
      if (peer.port != 0) {
        r.sdk = load(peer.port, token, r.body, r.clients, seconds);
        std::printf("%-9s %-13s %7d %10.0f %9.3f %9.3f %6zu\n", "sdk", r.request, r.clients, r.sdk.rps, r.sdk.p50_ms,
                    r.sdk.p99_ms, r.sdk.errors);
      }
      if (r.ours.errors != 0) status = 1;
    }
    for (const auto& r : runs) {
      if (r.clients != 32) continue;
      std::printf("%s at 32 clients: p99 %.3f ms (goal < 5 ms)", r.request, r.ours.p99_ms);
      if (peer.port != 0 && r.sdk.rps > 0) std::printf(", %.2fx the SDK server's req/s (goal >= 2)", r.ours.rps / r.sdk.rps);
      std::printf("\n");
    }
    std::printf("broadcasts counted: %zu\n", broadcasts.load());
    app.state->update([](hal::model::Settings& s) {
      s.mcpEnabled = false;
      return 0;
    });
    net::co_spawn(runtime.executor(), hal::mcp::mcp_start(app), net::use_future).get();
    runtime.join();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
