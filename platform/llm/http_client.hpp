#pragma once
// The copilot's HTTP client: one thread ("llm-http") that owns one libcurl multi handle, so connections to
// a provider are reused across turns. Requests reach the thread through a queue and curl_multi_wakeup; the
// write callback feeds each event-stream response through an SseParser straight into its sink, and the
// thread never waits for a consumer.
//
// Fixed behaviour: connect limit 15 s, no overall limit, an idle limit (300 s by default) without a received
// byte, kept per transfer and reset by every byte; redirects are never followed; TLS peer and host checks are
// always on; loopback hosts never go through a proxy; only http and https.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/copilot/http.hpp"

namespace hal::llm {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds idle_timeout{300'000};
  // An extra CA bundle to trust (tests with their own CA); none: the system's store only.
  std::optional<std::filesystem::path> ca_file;
};

// Starts the client's thread; the client stops it (cancelling what runs) when released.
[[nodiscard]] std::shared_ptr<copilot::HttpTransport> make_http_client(ClientOptions options = {});

// The process's shared client, built on first use with the default options.
[[nodiscard]] std::shared_ptr<copilot::HttpTransport> copilot_http_client();

}  // namespace hal::llm
