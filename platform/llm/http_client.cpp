/*
 * Sends HTTP POST requests from one background thread and hands each response to its sink as it
 * arrives. start() wraps a request in a Transfer and queues it; the loop sets up its curl handle,
 * drives it and ends it through finish() or finish_failure(). The Client's mutex guards the queues
 * and the stop flag, while each Transfer's own mutex guards its flags and its sink calls. The
 * table of active transfers needs no lock, because only the loop touches it until the thread has
 * been joined.
 */
#include "platform/llm/http_client.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "core/log/log.hpp"
#include "core/model/error.hpp"
#include "platform/llm/sse.hpp"

namespace hal::llm {
namespace {

using Clock = std::chrono::steady_clock;
// Bodies that are not event streams (errors, one-shot answers) are kept up to this size.
constexpr std::size_t kMaxBody = 16u << 20;

class Client;

// One request and its response. The reference to the client is weak because the client's table
// owns running transfers, and a strong one back would keep both alive. A sink gets at most one
// on_end, and none once cancel() has taken effect.
class Transfer final : public copilot::HttpTransfer, public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::weak_ptr<Client> client, copilot::HttpRequest request, std::shared_ptr<copilot::HttpSink> sink)
      : client_(std::move(client)), request_(std::move(request)), sink_(std::move(sink)),
        parser_([this](std::string_view event, std::string_view data) { sink_->on_event(event, data); }) {}
  ~Transfer() override {
    // The easy handle goes first, since it still points at the header list and the error buffer.
    if (easy_) curl_easy_cleanup(easy_);
    for (curl_slist* l = headers_; l; l = l->next) std::memset(l->data, 0, std::strlen(l->data));
    curl_slist_free_all(headers_);
  }

  void cancel() override;

  // On the client's thread.
  bool setup(const ClientOptions& options);
  void touch() { last_byte_ = Clock::now(); }
  [[nodiscard]] Clock::time_point last_byte() const { return last_byte_; }
  [[nodiscard]] CURL* easy() const { return easy_; }
  void finish(CURLcode code);
  void finish_failure(copilot::TransportFailure failure);

 private:
  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
  void deliver_status();

  std::weak_ptr<Client> client_;
  copilot::HttpRequest request_;
  std::shared_ptr<copilot::HttpSink> sink_;
  SseParser parser_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE]{};
  Clock::time_point last_byte_ = Clock::now();
  // Held across every sink call; `cancelled_` set under it, so no call follows cancel().
  std::mutex mu_;
  bool cancelled_ = false;
  bool ended_ = false;
  bool status_sent_ = false;
  bool stream_ = false;
  long status_ = 0;
  std::string body_;
};

class Client final : public copilot::HttpTransport, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ~Client() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    // The thread must be gone before the table and the multi handle are touched here. Easy handles
    // are then detached, released with their transfers, and the multi handle is cleaned up last.
    if (thread_.joinable()) thread_.join();
    for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    if (multi_) curl_multi_cleanup(multi_);
  }

  // Must run before start(), which wakes the multi handle. The thread is started last because the
  // loop uses that handle at once.
  void begin() {
    multi_ = curl_multi_init();
    if (!multi_) internal_fault("the HTTP client cannot be built");
    thread_ = std::thread([this] { loop(); });
    pthread_setname_np(thread_.native_handle(), "llm-http");
  }

  std::shared_ptr<copilot::HttpTransfer> start(copilot::HttpRequest request,
                                               std::shared_ptr<copilot::HttpSink> sink) override {
    auto t = std::make_shared<Transfer>(weak_from_this(), std::move(request), std::move(sink));
    {
      std::lock_guard lock(mu_);
      adds_.push_back(t);
    }
    // curl_multi_wakeup may be called from any thread, unlike the other multi functions. A wakeup
    // sent while the loop is not polling makes its next poll return at once, so a queued transfer
    // is not left waiting.
    curl_multi_wakeup(multi_);
    return t;
  }

  void remove(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      removes_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void loop() {
    for (;;) {
      // The queues are swapped out under the lock and handled after it is released, so callers of
      // start() and cancel() do not wait for curl or for a sink.
      std::deque<std::shared_ptr<Transfer>> adds, removes;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        adds.swap(adds_);
        removes.swap(removes_);
      }
      for (auto& t : adds) {
        if (!t->setup(options_)) continue;
        // Restarts the idle clock, so time spent in the queue does not count against the limit.
        t->touch();
        active_.emplace(t->easy(), t);
        curl_multi_add_handle(multi_, t->easy());
      }
      // Removals come after additions: a transfer started and cancelled before this pass is in
      // both queues, and the other order would leave it running. One whose setup failed is not in
      // the table, and drop() ignores it.
      for (auto& t : removes) drop(t->easy());
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        // This copy keeps the transfer alive once drop() has erased its table entry. The result is
        // read before that too, because removing the handle invalidates the message.
        auto t = it->second;
        const CURLcode code = msg->data.result;
        drop(msg->easy_handle);
        t->finish(code);
      }
      // The idle limit: each transfer's own clock, reset by every byte it receives.
      const auto now = Clock::now();
      auto wait = std::chrono::milliseconds(1000);
      // Collected first and dropped afterwards, since drop() erases from the table this loop is
      // walking.
      std::vector<std::shared_ptr<Transfer>> idle;
      for (auto& [easy, t] : active_) {
        const auto deadline = t->last_byte() + options_.idle_timeout;
        if (deadline <= now) {
          idle.push_back(t);
        } else {
          // Rounded up so that a deadline 0.4 ms away waits 1 ms; rounding down would give 0 and
          // spin until it passes.
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
      }
      for (auto& t : idle) {
        drop(t->easy());
        t->finish_failure({copilot::TransportKind::IdleTimeout,
                           "no data received for " + std::to_string(options_.idle_timeout.count()) + " ms", false});
      }
      long curl_wait = -1;
      curl_multi_timeout(multi_, &curl_wait);
      // The nearest event wins: with an idle deadline in 400 ms and a curl timer in 150 ms, the
      // poll lasts at most 150 ms. A negative value means curl has no timer set.
      if (curl_wait >= 0) wait = std::min(wait, std::chrono::milliseconds(curl_wait));
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 0)), nullptr);
    }
  }

  void drop(CURL* easy) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    curl_multi_remove_handle(multi_, easy);
    active_.erase(it);
  }

  ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  std::deque<std::shared_ptr<Transfer>> adds_, removes_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // the thread's own
};

// Waits for a sink call in progress, then bars later ones. A sink must not cancel its own transfer
// from inside a callback, because the mutex is already held there and is not recursive. The handle
// itself is detached later, by the loop.
void Transfer::cancel() {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  if (auto c = client_.lock()) c->remove(shared_from_this());
}

// On failure the sink has already had its on_end and the loop skips the transfer.
bool Transfer::setup(const ClientOptions& options) {
  easy_ = curl_easy_init();
  if (!easy_) {
    finish_failure({copilot::TransportKind::Other, "the HTTP client cannot start a transfer", false});
    return false;
  }
  for (auto& h : request_.headers) headers_ = curl_slist_append(headers_, h.c_str());
  for (auto& h : request_.headers) h.clear();
  // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting for the
  // server's go-ahead before a larger body.
  headers_ = curl_slist_append(headers_, "Expect:");
  curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_POST, 1L);
  // The size has to be set before the body is copied, since curl uses it to know how much to copy;
  // otherwise it would stop at the first zero byte.
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
  curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, request_.body.data());
  // curl keeps only a pointer to this list, so it must live as long as the handle.
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
  // Keeps curl from using signals for timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  if (options.ca_file) curl_easy_setopt(easy_, CURLOPT_CAINFO, options.ca_file->c_str());
  // The body copy is curl's now; ours can go.
  std::string().swap(request_.body);
  return true;
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->touch();
  const std::string_view line(data, size * n);
  std::lock_guard lock(t->mu_);
  // Returning less than was received makes curl abort the transfer.
  if (t->cancelled_) return 0;
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    // A blank line ends each header block, including interim ones such as 100. Those are passed
    // over so that the sink sees only the final status.
    if (status >= 200) t->deliver_status();
  }
  return size * n;
}

// Reports the status once, ahead of any event or the end. Headers, body and finish() all come
// through here, and the caller holds the mutex. Only a 2xx answer of the event-stream type is
// parsed as a stream; an error sent with that type is collected as a body.
void Transfer::deliver_status() {
  if (status_sent_) return;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
  const char* type = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &type);
  const std::string_view content_type = type ? type : "";
  stream_ = status_ >= 200 && status_ < 300 && content_type.starts_with("text/event-stream");
  status_sent_ = true;
  sink_->on_status(status_, content_type);
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->touch();
  const std::string_view bytes(data, size * n);
  std::lock_guard lock(t->mu_);
  if (t->cancelled_) return CURL_WRITEFUNC_ERROR;
  t->deliver_status();
  if (t->stream_) {
    t->parser_.feed(bytes);
  } else if (t->body_.size() < kMaxBody) {
    // Keeps the part that still fits. Beyond 16 MiB the rest is discarded but reported as
    // consumed, so the transfer still ends normally.
    t->body_.append(bytes.substr(0, kMaxBody - t->body_.size()));
  }
  return bytes.size();
}

copilot::TransportKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: return copilot::TransportKind::Refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return copilot::TransportKind::Resolve;
    // No overall time limit is set, so curl's timeout can be put down to connecting. Idle timeouts
    // are found by the loop and do not pass through here.
    case CURLE_OPERATION_TIMEDOUT: return copilot::TransportKind::ConnectTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: return copilot::TransportKind::Tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return copilot::TransportKind::Lost;
    default: return copilot::TransportKind::Other;
  }
}

void Transfer::finish(CURLcode code) {
  if (code == CURLE_OK) {
    std::lock_guard lock(mu_);
    if (cancelled_ || ended_) return;
    deliver_status();
    // An event left open by the close is dropped, as the event-stream format says.
    ended_ = true;
    sink_->on_end(status_, std::move(body_), std::nullopt);
    return;
  }
  std::string text = curl_easy_strerror(code);
  // curl's general text comes first and the detail from the error buffer follows, unless it is
  // empty or the same.
  if (error_[0] != 0 && text != error_) text += ": " + std::string(error_);
  finish_failure({kind_of(code), std::move(text), false});
}

void Transfer::finish_failure(copilot::TransportFailure failure) {
  std::lock_guard lock(mu_);
  if (cancelled_ || ended_) return;
  ended_ = true;
  // Set here from what the sink has actually been told, replacing whatever the caller put in. The
  // body goes along, so a broken answer still delivers what had arrived.
  failure.response_started = status_sent_;
  sink_->on_end(status_, std::move(body_), std::move(failure));
}

}  // namespace

std::shared_ptr<copilot::HttpTransport> make_http_client(ClientOptions options) {
  // A function-local static runs curl's global setup once, even when several threads ask for a
  // client together, and remembers its result for later calls.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!initialised) internal_fault("the HTTP client cannot be built");
  auto c = std::make_shared<Client>(std::move(options));
  c->begin();
  return c;
}

std::shared_ptr<copilot::HttpTransport> copilot_http_client() {
  static const std::shared_ptr<copilot::HttpTransport> shared = make_http_client();
  return shared;
}

}  // namespace hal::llm
