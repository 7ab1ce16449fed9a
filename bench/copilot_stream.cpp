// The copilot's delta latency: the time from a delta written by a local provider stand-in to its text event on
// the turn's channel, against a bare socket reader in this process that only finds the event boundaries of
// the same stream. Prints p50 and p99 of both over 10,000 deltas.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/copilot/state.hpp"
#include "core/copilot/toolbox.hpp"
#include "core/copilot/turn.hpp"
#include "core/store/commands.hpp"
#include "platform/llm/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Sizes `written`, ends the bare reader's loop, and is the exact number of latencies main requires
// before it accepts the copilot's turn.
constexpr int kDeltas = 10000;
// The pause between two deltas (HALCYRA_BENCH_PACE_US, default 200 µs: faster than any model streams).
const long pace_us = std::getenv("HALCYRA_BENCH_PACE_US") ? std::atol(std::getenv("HALCYRA_BENCH_PACE_US")) : 200;

// Send time of each delta, indexed by the number the delta carries as its text. Both runs use this
// array: the first server thread is joined before the second starts, so the second run overwrites
// only times that were already used.
std::vector<Clock::time_point> written(kDeltas);

// Binds to port 0, so the kernel picks a free port, and reads the choice back into `port`. The
// caller owns the returned descriptor. A client may connect before the server thread reaches
// accept; it then waits in the backlog.
int listen_any(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection, reads the request head and body, streams the deltas at a steady pace.
void serve_one(int listener) {
  int c = ::accept(listener, nullptr, nullptr);
  // Without TCP_NODELAY the kernel could hold back a small delta until earlier bytes are
  // acknowledged, and that wait would be counted as latency.
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req;
  char buf[65536];
  // Reads until the head and the declared body are both in. With the blank line at offset 60 and a
  // Content-Length of 20, 60 + 4 + 20 = 84 bytes are needed. A request without that header counts
  // as having no body.
  for (;;) {
    auto head = req.find("\r\n\r\n");
    if (head != std::string::npos) {
      auto cl = req.find("Content-Length: ");
      std::size_t need = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
      if (req.size() >= head + 4 + need) break;
    }
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  // No length is declared, so the client knows the body's end only from the closing of the
  // connection.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  (void)::write(c, head.data(), head.size());
  for (int i = 0; i < kDeltas; ++i) {
    // The text is the delta's number and a comma, such as "42,". TimingChannel looks up the send
    // time by that number, and the comma marks where it stops.
    const std::string ev = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::to_string(i) +
                           ",\"},\"finish_reason\":null}]}\n\n";
    // Stamped before the write, so the entry is set before a reader can receive the delta, and the
    // cost of the write is part of the latency.
    written[static_cast<std::size_t>(i)] = Clock::now();
    (void)::write(c, ev.data(), ev.size());
    // The pause comes on top of the write's own time, so at the default of 200 µs the 10,000
    // deltas take at least 2 seconds.
    std::this_thread::sleep_for(std::chrono::microseconds(pace_us));
  }
  const std::string end =
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  (void)::write(c, end.data(), end.size());
  ::close(c);
}

// Reads one request; false when the connection ended first.
bool read_request(int c) {
  std::string req;
  char buf[65536];
  for (;;) {
    auto head = req.find("\r\n\r\n");
    if (head != std::string::npos) {
      auto cl = req.find("Content-Length: ");
      std::size_t need = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
      if (req.size() >= head + 4 + need) return true;
    }
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return false;
    req.append(buf, static_cast<std::size_t>(n));
  }
}

// The second scene: 10 answers of 10 tool calls each, then a text; the time each request arrives.
std::vector<Clock::time_point> request_seen;
// Entry r belongs to answer r, as in `request_seen`. Main reads both only after joining the server
// thread.
std::vector<Clock::time_point> answer_sent;
void serve_tool_calls(int listener) {
  // Each answer closes its connection, so each model call needs an accept of its own: rounds 0 to
  // 9 ask for tool calls, round 10 ends the turn with text.
  for (int r = 0; r <= 10; ++r) {
    int c = ::accept(listener, nullptr, nullptr);
    if (!read_request(c)) break;
    request_seen.push_back(Clock::now());
    std::string body = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    if (r < 10) {
      for (int k = 0; k < 10; ++k) {
        // The index restarts in each answer, while the id stays unique over the turn: round 3,
        // call 7 gives index 7 and id c37.
        body += "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(k) +
                ",\"id\":\"c" + std::to_string(r * 10 + k) +
                "\",\"function\":{\"name\":\"echo\",\"arguments\":\"{}\"}}]},\"finish_reason\":null}]}\n\n";
      }
      body += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";
    } else {
      body +=
          "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"done\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    }
    (void)::write(c, body.data(), body.size());
    answer_sent.push_back(Clock::now());
    ::close(c);
  }
}

// A tool that answers at once; the times each call came in and went out.
class QuickTools : public hal::copilot::Toolbox {
 public:
  // Entry i of both belongs to the i-th call. Main subtracts `out[i - 1]` from `in[i]`, and the
  // vectors have no lock, so this relies on the calls running one after another.
  std::vector<Clock::time_point> in, out;
  std::vector<hal::copilot::ToolDef> definitions() const override {
    return {{"echo", "Answers at once.", hal::json::Value{{"type", "object"}}}};
  }
  hal::rt::Task<hal::copilot::ToolOutput> call(std::shared_ptr<hal::copilot::SharedHost>, std::string, std::string,
                                               hal::json::Value) override {
    in.push_back(Clock::now());
    hal::copilot::ToolOutput o{{hal::copilot::TextContent{"ok"}}, false};
    out.push_back(Clock::now());
    co_return o;
  }
};

struct Figures {
  double p50, p99;
};
// Sorts its own copy and picks by index: 10,000 values give v[5000] and v[9900], 90 give v[45] and
// v[89]. With 100 values or fewer, p99 is simply the largest. The input must not be empty.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

class TimingChannel : public hal::session::Channel {
 public:
  std::vector<double> latency;
  bool send_bytes(std::vector<std::uint8_t>) override { return false; }
  bool send_json(std::string json) override {
    // The clock is read first, so the matching and parsing below are not counted.
    const auto now = Clock::now();
    // The event must start with exactly these bytes, key order included; otherwise nothing is
    // recorded and main reports a failed turn. The delta's text follows directly, so stoi reads 42
    // from "42," and stops at the comma. If one event joined two deltas, as in "42,43,", only the
    // first would be timed and the count would fall short.
    constexpr std::string_view tag = "{\"type\":\"text\",\"text\":\"";
    if (json.starts_with(tag)) {
      const int i = std::stoi(json.substr(tag.size()));
      latency.push_back(std::chrono::duration<double, std::milli>(now - written[static_cast<std::size_t>(i)]).count());
    }
    return true;
  }
};

// Gives the baseline: the same server and the same send stamps as the copilot's turn, but with no
// HTTP client or JSON decoding in between.
Figures bare_reader() {
  std::uint16_t port = 0;
  int listener = listen_any(port);
  std::thread server(serve_one, listener);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::string req = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::vector<double> lat;
  std::string buf;
  char chunk[65536];
  // Where the search for the next boundary starts, just past the last one found. An event cut off
  // by a read is searched again from its start, so a blank line split over two reads is still
  // found.
  std::size_t scan = 0;
  bool head_done = false;
  while (lat.size() < kDeltas) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    // One stamp serves all events that this read completes.
    const auto now = Clock::now();
    buf.append(chunk, static_cast<std::size_t>(n));
    if (!head_done) {
      auto h = buf.find("\r\n\r\n");
      // The head may arrive in pieces. Body bytes that came along with its end stay in the buffer
      // and are counted right below.
      if (h == std::string::npos) continue;
      buf.erase(0, h + 4);
      head_done = true;
    }
    for (auto end = buf.find("\n\n", scan); end != std::string::npos; end = buf.find("\n\n", scan)) {
      // Events arrive in order, one per delta, so the count so far is the index of the next send
      // time. The closing events have blank lines too and may share a read with the last delta;
      // this check keeps them from indexing past `written`.
      if (lat.size() < kDeltas) {
        lat.push_back(std::chrono::duration<double, std::milli>(now - written[lat.size()]).count());
      }
      scan = end + 2;
    }
  }
  ::close(fd);
  server.join();
  ::close(listener);
  return figures(lat);
}

}  // namespace

// Runs the bare reader, the streamed turn and the tool turn one after another, so they don't
// compete for the processor. A failed turn returns 1; a missed goal is only printed and still
// returns 0.
int main() {
  using namespace hal;
  const auto bare = bare_reader();

  // The process id keeps the directories of two simultaneous runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("halcyra-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  rt::Runtime runtime(2, 2);
  copilot::CopilotApp app;
  app.sessions = std::make_shared<session::Registry>();
  app.state = copilot::CopilotState::create(dir);
  app.runtime = &runtime;
  app.http = llm::make_http_client();
  std::uint16_t port = 0;
  int listener = listen_any(port);
  std::thread server(serve_one, listener);
  // Done before the turn starts, because this is what points it at the local server's port.
  app.state->update([&](model::Settings& s) {
    s.provider = model::Provider::Ollama;
    s.ollamaBaseUrl = "http://127.0.0.1:" + std::to_string(port);
    return 0;
  });
  auto channel = std::make_shared<TimingChannel>();
  // `use_future` lets this thread wait for the coroutine: `get` blocks until the turn has ended
  // and rethrows an exception that escaped it.
  auto done = boost::asio::co_spawn(runtime.executor(),
                                    copilot::copilot_send(app, std::nullopt, "bench", std::nullopt, "en", channel),
                                    boost::asio::use_future);
  auto result = done.get();
  server.join();
  ::close(listener);
  runtime.join();
  std::filesystem::remove_all(dir);
  // Besides an error, a lost or merged delta also fails the run, since the percentiles would then
  // cover a different set than the bare reader's.
  if (!result || channel->latency.size() != kDeltas) {
    std::printf("copilot_stream: the turn failed (%zu deltas)\n", channel->latency.size());
    return 1;
  }
  const auto ours = figures(channel->latency);

  // 100 tool calls in one turn (auto approval, a tool that answers at once).
  const auto dir2 = dir.string() + "-tools";
  std::filesystem::create_directories(dir2);
  // The tool turn gets its own runtime, sessions and state directory; only the HTTP client is
  // carried over from the first turn.
  rt::Runtime runtime2(2, 2);
  copilot::CopilotApp app2;
  app2.sessions = std::make_shared<session::Registry>();
  app2.state = copilot::CopilotState::create(dir2);
  app2.runtime = &runtime2;
  app2.http = app.http;
  auto tools = std::make_shared<QuickTools>();
  app2.toolbox = tools;
  int listener2 = listen_any(port);
  std::thread server2(serve_tool_calls, listener2);
  app2.state->update([&](model::Settings& s) {
    s.provider = model::Provider::Ollama;
    s.ollamaBaseUrl = "http://127.0.0.1:" + std::to_string(port);
    s.approval = model::ApprovalMode::Auto;
    return 0;
  });
  auto done2 = boost::asio::co_spawn(runtime2.executor(),
                                     copilot::copilot_send(app2, std::nullopt, "tools", std::nullopt, "en", nullptr),
                                     boost::asio::use_future);
  auto result2 = done2.get();
  server2.join();
  ::close(listener2);
  runtime2.join();
  std::filesystem::remove_all(dir2);
  // Ten answers of ten calls, plus the request answered with the closing text. The loop below
  // indexes up to `in[99]` and `request_seen[10]`, so it depends on this check.
  if (!result2 || tools->in.size() != 100 || request_seen.size() != 11) {
    std::printf("copilot_stream: the tool turn failed (%zu calls)\n", tools->in.size());
    return 1;
  }
  // Between two calls of one answer: the turn's own work. From an answer sent to its first call: reading
  // and decoding the answer. From the last call of an answer to the next request: the chat save before the
  // model call, the request and its connection.
  std::vector<double> between, first, before_call;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // For answer 2: call 20 is measured from `answer_sent[2]`, calls 21 to 29 each from the end of
  // the call before, and `request_seen[3]` from the end of call 29. In total that gives 90 values
  // between calls and 10 of each other kind.
  for (std::size_t i = 0; i < 100; ++i) {
    if (i % 10 == 0) first.push_back(ms(tools->in[i] - answer_sent[i / 10]));
    else between.push_back(ms(tools->in[i] - tools->out[i - 1]));
    if (i % 10 == 9) before_call.push_back(ms(request_seen[i / 10 + 1] - tools->out[i]));
  }
  // The last two sets hold ten values each, so their p50 is the sixth smallest and their p99 the
  // slowest.
  const auto b = figures(between), f = figures(first), s2 = figures(before_call);
  std::printf("copilot_stream: %d deltas\n", kDeltas);
  std::printf("  bare reader:  p50 %.3f ms  p99 %.3f ms\n", bare.p50, bare.p99);
  std::printf("  copilot turn: p50 %.3f ms  p99 %.3f ms\n", ours.p50, ours.p99);
  std::printf("  goal: p99 < 5 ms, p50 within 0.5 ms of the bare reader: %s\n",
              ours.p99 < 5.0 && ours.p50 - bare.p50 <= 0.5 ? "met" : "NOT met");
  std::printf("copilot tool calls: 100 (10 model calls of 10)\n");
  std::printf("  between calls of one answer:  p50 %.3f ms  p99 %.3f ms (goal p99 < 1 ms: %s)\n", b.p50, b.p99,
              b.p99 < 1.0 ? "met" : "NOT met");
  std::printf("  answer to its first call:     p50 %.3f ms  p99 %.3f ms\n", f.p50, f.p99);
  std::printf("  chat save + next request (%zu saves): p50 %.3f ms  p99 %.3f ms\n", before_call.size(), s2.p50, s2.p99);
  return 0;
}
