/*
 * One thread blocks in accept and gives each connection a thread of its own, which reads the
 * request, records it, takes the next scripted response and writes it out. The script, the record
 * and the list of threads are shared with the test's thread under one mutex; the stop flag and the
 * count of failed writes are atomics. A response has to be queued before its request is read, or
 * the client gets a 500. The destructor joins every connection thread, so clients have to be
 * finished by then.
 */
#pragma once
// A stand-in for the language-model providers: an HTTP/1.1 server on 127.0.0.1 (a port the system chooses)
// inside the test process, speaking their wire format from scripted responses. Each connection carries one
// request; the server records it (method, path, headers, body) and answers with the next queued response:
// its status and headers, then its body in chunks, with pauses between chunks, one byte per write, or cut
// after some bytes. Optionally over TLS with a certificate made by openssl for 127.0.0.1.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/support/temp_dir.hpp"

namespace hal::testing {

// The server adds no Content-Length, so unless `headers` carries one, the end of the body is
// marked only by the connection closing.
struct PeerResponse {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;  // the body, written chunk by chunk
  std::chrono::milliseconds pause{0};  // between chunks
  bool byte_per_write = false;
  // Counts body bytes only, not the head; 0 sends the head and no body.
  std::optional<std::size_t> cut_after;  // close after this many body bytes
  bool hold_open = false;  // after the body, keep the connection until the client goes
};

struct PeerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The events of a transcript file: its text split after each blank line, one chunk per event.
inline std::vector<std::string> transcript_chunks(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // The blank line stays with its event: "a\n\nb" gives "a\n\n" and "b". Only two adjacent LFs
    // split, so CRLF blank lines do not.
    auto end = text.find("\n\n", start);
    if (end == std::string::npos) {
      // An unfinished last event is kept, but a text ending in a blank line yields no empty chunk
      // after it.
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end + 2 - start));
    start = end + 2;
  }
  return out;
}

inline std::string slurp_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProviderPeer {
 public:
  explicit ProviderPeer(bool tls = false) : tls_(tls), acceptor_(io_) {
    // Done before the accept thread starts, so the TLS context is complete before any handshake
    // uses it.
    if (tls_) make_certificate();
    namespace ip = boost::asio::ip;
    ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    // Port 0 was bound, so the real number is known only now. The socket already listens, so a
    // client may connect as soon as the constructor returns.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ProviderPeer() {
    // Set before the waking connection below, so that the accept loop sees it when accept returns.
    stop_ = true;
    {
      // A blocking accept is not woken by closing the acceptor: a connection of our own wakes it.
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket wake(io);
      boost::system::error_code ec;
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    // Once this thread has ended, nothing adds to `conns_`, so the swap below takes them all.
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      // Moved out and joined without the lock: a connection thread needs `mu_` to record its
      // request, and joining it while holding the lock would deadlock.
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

  void push(PeerResponse r) {
    std::lock_guard lock(mu_);
    responses_.push_back(std::move(r));
  }
  [[nodiscard]] std::vector<PeerRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The number of writes that failed because the client had gone.
  [[nodiscard]] int broken_writes() const { return broken_.load(); }
  // Waits until `n` requests have come in; false after the deadline.
  bool wait_requests(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    // Counts all requests since the start, not new ones. True means recorded, perhaps before any
    // of the answer is written.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
  }
  // Polls because a failed write changes an atomic and does not notify `cv_`. The count is never
  // reset, so after one failure this returns true at once.
  bool wait_broken(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (broken_.load() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  void make_certificate() {
    const auto d = dir_.path().string();
    const std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=halcyra-test-ca "
        "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out server.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    ssl_.use_certificate_chain_file(d + "/server.pem");
    ssl_.use_private_key_file(d + "/server.key", boost::asio::ssl::context::pem);
  }

  void accept_loop() {
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // The destructor's waking connection ends here, dropped without being served.
      if (ec || stop_) return;
      std::lock_guard lock(mu_);
      // With a thread each, a paused or held response does not keep other clients waiting.
      conns_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  template <class Stream>
  bool write_all(Stream& s, std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    // The callers give up after the first failure, so a connection adds at most one.
    if (ec) ++broken_;
    return !ec;
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    if (!tls_) return exchange(socket);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(std::move(socket), ssl_);
    boost::system::error_code ec;
    s.handshake(boost::asio::ssl::stream_base::server, ec);
    // A client that refuses the certificate leaves no request recorded and uses up no response.
    if (!ec) exchange(s);
  }

  template <class Stream>
  void exchange(Stream& s) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    PeerResponse r;
    {
      // Recording and taking the response under one lock pairs them: the first request recorded
      // gets the first response queued, even when connections race.
      std::lock_guard lock(mu_);
      PeerRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header sent twice keeps only its last value.
        rec.headers[name] = std::string(f.value());
      }
      requests_.push_back(std::move(rec));
      if (!responses_.empty()) {
        r = std::move(responses_.front());
        responses_.pop_front();
      } else {
        r.status = 500;
        r.content_type = "text/plain";
        r.chunks = {"no scripted response"};
      }
    }
    cv_.notify_all();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\nContent-Type: " + r.content_type +
                       "\r\nConnection: close\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (!write_all(s, head)) return;
    std::size_t sent = 0;
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
      if (i > 0 && r.pause.count() > 0) std::this_thread::sleep_for(r.pause);
      std::string_view chunk = r.chunks[i];
      // `sent` never exceeds the limit here, so the subtraction cannot wrap. With a cut after 5
      // and chunks of 3 and 4 bytes, the second is trimmed to 5 - 3 = 2, and the loop then stops.
      if (r.cut_after && sent + chunk.size() > *r.cut_after) chunk = chunk.substr(0, *r.cut_after - sent);
      if (r.byte_per_write) {
        for (char c : chunk) {
          if (!write_all(s, std::string_view(&c, 1))) return;
        }
      } else if (!chunk.empty() && !write_all(s, chunk)) {
        return;
      }
      sent += chunk.size();
      if (r.cut_after && sent >= *r.cut_after) break;
    }
    if (r.hold_open) {
      char c;
      boost::system::error_code rec;
      // Blocks until the client closes or sends another byte. A cut body comes through here too,
      // so it can also be held open.
      s.read_some(boost::asio::buffer(&c, 1), rec);
    }
    // A plain socket and a TLS stream shut down through different calls, and only the matching one
    // compiles for each `Stream`.
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      boost::system::error_code ignored;
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    } else {
      boost::system::error_code ignored;
      s.shutdown(ignored);
    }
  }

  bool tls_;
  TempDir dir_{"halcyra-peer"};
  // Never run, since every operation here is synchronous. Declared before the acceptor, which uses
  // it and so has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> broken_{0};
  // Guards `responses_`, `requests_` and `conns_`.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PeerResponse> responses_;
  std::vector<PeerRequest> requests_;
  std::vector<std::thread> conns_;
};

}  // namespace hal::testing
