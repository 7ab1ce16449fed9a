// The MCP server's throughput and latency: requests per second, p50 and p99 for tools/list and for a light
// tool call (list_sessions with no session open, its broadcasts counted), with 1 and 32 concurrent
// keep-alive clients on loopback, from a load generator of our own (Beast, one thread per client). The
// official SDK's own server (tests/mcp/client/server.mjs: stateless Streamable HTTP with JSON answers,
// the same tool list, "[]" for every call) is measured in the same run with the same generator.
// Then, with no token, the never-ending chunk forms, 1,000 idle connections and 8 clients sending
// 150,000-key objects, all at once, while one good client makes 50 tools/list calls: its p99 and the
// process's RSS against its start. Last, the JSON reader on one 150,000-key object beside nlohmann's parser.
//   bench_mcp [seconds per run, default 3]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <optional>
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
#include "core/model/json_reader.hpp"
#include "core/model/mapping.hpp"

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// One fixed id is enough, because a client sends its next request only after it has read the
// answer to the last one.
constexpr std::string_view kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_sessions","arguments":{}}})";

// A failed client adds one to `errors` and then stops, so in `load` this counts lost clients
// rather than failed requests and cannot exceed the number of clients. With no samples at all, the
// three figures stay zero.
struct Figures {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t errors = 0;
};

// `clients` keep-alive connections, each sending the body one request after another for `seconds`.
Figures load(std::uint16_t port, const std::string& token, std::string_view body, int clients, double seconds) {
  // Each client appends to its own inner vector, so no lock is needed. The outer vector is sized
  // before the first thread starts and must not grow while they run.
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::atomic<std::size_t> errors{0};
  // Publishes `start` and `end`, which are plain variables: they are written before `go` is set,
  // and the clients read them only after seeing it.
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
      // Nagle's algorithm could hold back a small write while earlier data is unacknowledged, and
      // that wait would show up as server latency.
      socket.set_option(tcp::no_delay(true));
      http::request<http::string_body> req{http::verb::post, "/mcp", 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
      req.set(http::field::content_type, "application/json");
      req.set(http::field::accept, "application/json, text/event-stream");
      req.set(http::field::authorization, "Bearer " + token);
      req.set("MCP-Protocol-Version", "2025-06-18");
      req.body() = std::string(body);
      // Derives Content-Length from the body, so it has to follow the assignment. The finished
      // request is then reused unchanged for each round.
      req.prepare_payload();
      // Kept across requests, because a read may leave bytes past the end of one response that
      // belong to the next.
      boost::beast::flat_buffer buffer;
      while (!go.load()) std::this_thread::yield();
      auto& mine = lat[static_cast<std::size_t>(i)];
      for (;;) {
        const auto t0 = Clock::now();
        // Checked only before sending, so a request begun just before `end` is still finished and
        // counted.
        if (t0 >= end) break;
        http::write(socket, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(socket, buffer, res, ec);
        const auto t1 = Clock::now();
        // Only the transport and the HTTP status are judged; a JSON-RPC error inside a 200 answer
        // counts as a success here.
        if (ec || res.result_int() != 200) {
          ++errors;
          break;
        }
        // Requests begun during the 300 ms warm-up are sent but not recorded, which keeps
        // connection set-up and cold starts out of the percentiles.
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
  // With 1,000 samples this is index 990, and with 100 it is index 99, the largest. The median
  // above takes the upper of two middle values: index 2 of 4.
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// The resident set of this process, in bytes.
std::size_t rss_bytes() {
  // The generator's threads and the server share this process, so the figure covers both. The
  // kernel gives the value in kB: a line with 2048 yields 2048 * 1024 = 2,097,152 bytes. Without
  // such a line the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
  }
  return 0;
}

// A plain blocking socket to the server; -1 when it cannot connect.
int connect_to(std::uint16_t port) {
  // A failed socket() needs no check of its own: connect() on -1 fails as well and takes the same
  // way out. On success the caller owns the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send() may accept only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into a false result instead of a SIGPIPE that would end the whole benchmark, and that
// false is how the flooding threads notice that the server hung up.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A count of 3 gives {"k0":0,"k1":1,"k2":2}: the last comma is overwritten by the closing brace.
// The count must be at least 1, since with 0 the opening brace would be the character overwritten.
std::string object_of_keys(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10) + ",";
  text.back() = '}';
  return text;
}

struct Hostile {
  double p99_ms = 0;
  double max_ms = 0;
  std::size_t errors = 0;
  std::size_t rss_start = 0;
  std::size_t rss_peak = 0;
  std::size_t refused = 0;  // answers and closes the attackers met
};

// The attack of the section's head, with a good client's 50 tools/list calls in the middle of it.
Hostile hostile(std::uint16_t port, const std::string& token) {
  Hostile out;
  // Taken before the request texts and threads exist, so the growth measured later includes the
  // attackers' own buffers and stacks as well as the server's memory.
  out.rss_start = rss_bytes();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> refused{0};
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string chunked_head = "POST /mcp HTTP/1.1\r\n" + host +
                                   "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // `start` is sent once after the head and `piece` is then repeated without end. In the last
  // form, for example, the zero chunk is followed by complete trailer lines, but the empty line
  // that would finish the body is never sent.
  struct Form {
    std::string start, piece;
  };
  const std::vector<Form> forms = {{"", std::string(4096, '0')},                       // size digits
                                   {"1;ext=", std::string(4096, 'x')},                 // an extension
                                   {"1", std::string(4096, '\t')},                     // a chunk line
                                   {"0\r\nX-Trailer: ", std::string(4096, 'y')},       // a trailer line
                                   {"0\r\n", "X-T: 1\r\n"}};                          // trailers forever
  // Comes to 1,688,891 bytes, and Content-Length states exactly that, so the request is well
  // formed and lacks only the token. All eight threads read the one shared copy, which outlives
  // them because they are joined below.
  const std::string keys = object_of_keys(150'000);
  const std::string big_request = "POST /mcp HTTP/1.1\r\n" + host +
                                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(keys.size()) +
                                  "\r\n\r\n" + keys;
  std::vector<std::thread> threads;
  for (const auto& f : forms) {
    threads.emplace_back([&, f] {
      while (!stop) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        if (send_all(fd, chunked_head + f.start)) {
          while (!stop && send_all(fd, f.piece)) {
          }
        }
        // Goes up once for each connection that ends, including one cut short because `stop` was
        // set.
        ++refused;
        ::close(fd);
      }
    });
  }
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      char buf[4096];
      while (!stop) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        // One received byte is enough to count as an answer; a connection closed without any is
        // not counted.
        if (send_all(fd, big_request) && ::recv(fd, buf, sizeof buf, 0) > 0) ++refused;
        ::close(fd);
      }
    });
  }
  std::vector<int> idle;
  // The idle connections send nothing. A failed connect is skipped, so fewer than 1,000 may be
  // open.
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) idle.push_back(fd);
  }
  // Only this thread touches `rss_peak` until it is joined. It samples every 20 ms, so a shorter
  // spike can go unseen.
  std::thread watch([&] {
    while (!stop) {
      out.rss_peak = std::max(out.rss_peak, rss_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The good client: keep-alive, reconnecting when its connection closes.
  std::vector<double> lat;
  {
    net::io_context io;
    std::optional<tcp::socket> socket;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::authorization, "Bearer " + token);
    req.body() = std::string(kList);
    req.prepare_payload();
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Clock::now();
      bool ok = false;
      // The clock starts before the first attempt, so a reconnect and a second try are part of the
      // call's latency. The retry keeps a keep-alive connection that the server closed during the
      // pause from counting as an error.
      for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        boost::system::error_code ec;
        if (!socket) {
          socket.emplace(io);
          socket->connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
        }
        if (!ec) http::write(*socket, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(*socket, buffer, res, ec);
        ok = !ec && res.result_int() == 200 && res.body().find("\"tools\"") != std::string::npos;
        // After a failure the connection may be half used and the buffer may hold part of an old
        // answer. Both are dropped, so the next attempt, or the next call, starts afresh.
        if (!ok) {
          socket.reset();
          buffer.clear();
        }
      }
      if (!ok) ++out.errors;
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The order matters: `stop` ends the loops, shutdown() ends the idle connections while their
  // descriptor numbers stay taken, and those numbers are released only after all the threads have
  // finished.
  stop = true;
  for (const int fd : idle) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  watch.join();
  for (const int fd : idle) ::close(fd);
  std::sort(lat.begin(), lat.end());
  // Failed calls are recorded too, so there are always 50 samples and 50 * 99 / 100 = 49 is the
  // last index: here p99 equals the maximum.
  out.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  out.max_ms = lat.back();
  out.refused = refused;
  return out;
}

// The median of five timed reads of one JSON text, in milliseconds.
template <class Parse>
double parse_ms(Parse parse) {
  // The middle of five sorted runs is index 2, so one or two slow runs cannot shift the result.
  // Destroying a value that `parse` discards is part of the timed call.
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    parse();
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

// The SDK's server as a child process; its port once it listens (0 when it cannot run here).
struct Peer {
  pid_t pid = -1;
  std::uint16_t port = 0;
  ~Peer() {
    // The pid is -1 when nothing was forked, and kill() with -1 would signal every process it may
    // reach. Waiting afterwards reaps the child.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Each way of failing leaves `peer.port` at 0, which the caller takes as "no peer". The child is
// recorded in `peer` right after the fork, so its destructor ends it even if no port was
// announced.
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
    // The script name is relative, so the child must be in that folder first. A relative `tools`
    // path would then be looked up there as well.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execlp("node", "node", "server.mjs", tools.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The server announces itself with one line: "listening 41234" gives port 41234 after the 10
  // characters are skipped. The parent has closed its copy of the write end, so a child that exits
  // silently produces end of file rather than an endless wait.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.starts_with("listening ")) peer.port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // The attack's idle connections and the server's ends of them, in one process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("halcyra-bench-mcp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Becomes 1 when our server has failed requests; missing a speed or memory goal is only printed.
  int status = 0;
  {
    // Declared before the application, whose callback holds a reference to it, so it is destroyed
    // after the application.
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
    // The port and the switch are set before the server is started, and the token is read only
    // once that start has completed.
    app.state->update([&](hal::model::Settings& s) {
      s.mcpEnabled = true;
      s.mcpPort = port;
      s.approval = hal::model::ApprovalMode::Auto;
      return 0;
    });
    net::co_spawn(runtime.executor(), hal::mcp::mcp_start(app), net::use_future).get();
    const std::string token = app.state->settings().mcpToken;

    const auto tools = dir / "tools.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the peer is given its path.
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
      // The two servers are loaded one after the other, so they do not compete for the machine.
      // Ours shares its process with the generator, while the peer runs in its own.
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
      if (peer.port != 0 && r.sdk.rps > 0)
        std::printf(", %.2fx the SDK server's req/s (goal >= 2)", r.ours.rps / r.sdk.rps);
      std::printf("\n");
    }
    std::printf("broadcasts counted: %zu\n", broadcasts.load());

    const Hostile h = hostile(port, token);
    // The sizes are converted before subtracting, because an unsigned difference would wrap if the
    // peak were below the start.
    std::printf(
        "under attack (no token: 5 never-ending chunk forms, 1,000 idle connections, 8 clients of 150,000 "
        "keys): 50 tools/list, p99 %.1f ms (goal < 500 ms), max %.1f ms, %zu errors; RSS %+.1f MB at its "
        "peak (goal < +100 MB); %zu attacker requests refused\n",
        h.p99_ms, h.max_ms, h.errors, (static_cast<double>(h.rss_peak) - static_cast<double>(h.rss_start)) / 1e6,
        h.refused);
    if (h.errors != 0) status = 1;

    const std::string keys = object_of_keys(150'000);
    const double ours = parse_ms([&] {
      hal::json::TextReader reader(keys);
      // A failed read stops the program, so an early exit cannot pass for a fast parse.
      if (!reader.parse_value()) std::abort();
    });
    const double theirs = parse_ms([&] { (void)nlohmann::json::parse(keys); });
    std::printf("150,000 keys (%zu bytes): our reader %.1f ms (goal < 100 ms), nlohmann::json (sorted map) %.1f ms\n",
                keys.size(), ours, theirs);
    app.state->update([](hal::model::Settings& s) {
      s.mcpEnabled = false;
      return 0;
    });
    // Waits for the coroutine to finish with the setting now off; the join comes after it, because
    // the coroutine needs the runtime's executor.
    net::co_spawn(runtime.executor(), hal::mcp::mcp_start(app), net::use_future).get();
    runtime.join();
  }
  std::error_code ec;
  // Runs after the block has destroyed the application and stopped the peer. With the error code
  // passed in, a failed removal neither throws nor changes the exit status.
  std::filesystem::remove_all(dir, ec);
  return status;
}
