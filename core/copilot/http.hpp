#pragma once
// What the copilot needs of an HTTP client: streamed POST requests to a provider, their server-sent events
// decoded as they arrive, and a way to stop a transfer at once. platform/llm/ gives the one implementation
// (a libcurl multi handle on its own thread); the setup step hands it to the copilot.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/secret.hpp"

namespace hal::copilot {

struct HttpRequest {
  std::string url;
  // Header lines as "Name: value"; the API key travels only here and is wiped with the request.
  std::vector<SecretString> headers;
  std::string body;
};

// Why a transfer failed before an HTTP status arrived, or while its body was read.
enum class TransportKind {
  Refused,         // the connection was refused
  Resolve,         // the host name did not resolve
  Tls,             // the TLS handshake or the certificate check failed
  ConnectTimeout,  // no connection within the connect limit
  IdleTimeout,     // no byte received within the idle limit
  Lost,            // the connection closed or broke
  Other,
};

struct TransportFailure {
  TransportKind kind = TransportKind::Other;
  std::string text;
  bool response_started = false;  // an HTTP status had arrived
};

// Receives one transfer's response on the client's thread. Calls come in order: on_status once a status
// line and its headers are in, on_event for each server-sent event of a 2xx "text/event-stream" body,
// then exactly one on_end. No call follows a cancel.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  virtual void on_status(long status, std::string_view content_type) = 0;
  virtual void on_event(std::string_view event, std::string_view data) = 0;
  // body: the whole body of a response that is not an event stream (an error, a one-shot answer).
  virtual void on_end(long status, std::string body, std::optional<TransportFailure> failure) = 0;
};

class HttpTransfer {
 public:
  virtual ~HttpTransfer() = default;
  // Stops the transfer: no sink call follows once this returns.
  virtual void cancel() = 0;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual std::shared_ptr<HttpTransfer> start(HttpRequest request, std::shared_ptr<HttpSink> sink) = 0;
};

using TransportPtr = std::shared_ptr<HttpTransport>;

}  // namespace hal::copilot
