#pragma once
// The provider adapters: which endpoint a provider is asked at and with which key, the request bodies of the
// Anthropic Messages and OpenAI Chat Completions forms (Ollama speaks the latter), the decoding of their
// streamed and one-shot answers into items, and the mapping of every failure to a coded error.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/copilot/history.hpp"
#include "core/copilot/http.hpp"
#include "core/copilot/toolbox.hpp"
#include "core/model/copilot_settings.hpp"
#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/runtime/queue.hpp"

namespace hal::copilot {

struct CopilotApp;

inline constexpr std::uint32_t kMaxOutputTokens = 16000;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// The sentences of a model call that produced no answer.
inline constexpr std::string_view kOutOfBudget =
    "the turn ran out of output budget before producing one \u2014 raise max_tokens for this request";
inline constexpr std::string_view kFiltered =
    "the provider filtered the response \u2014 the content, not the budget, is what it objected to";

struct ProviderClient {
  model::Provider provider = model::Provider::Anthropic;
  std::string model;
  std::string base_url;  // as stored in the settings
  std::optional<SecretString> api_key;
  bool official = false;
};

[[nodiscard]] std::string_view provider_display_name(model::Provider p);
// True when the text without trailing "/" begins with the OpenAI API's own origin.
[[nodiscard]] bool openai_official_base(std::string_view url);
// The Ollama server's OpenAI-compatible root: trailing "/" and one "/v1" removed, then "/v1" added.
[[nodiscard]] std::string ollama_base_url(std::string_view url);
// Whether the model gets the Anthropic provider option fallbacks "default".
[[nodiscard]] bool wants_fallbacks(std::string_view model);
// Whether the URL's host, judged from its text, is this computer.
[[nodiscard]] bool is_loopback_url(std::string_view url);
// The URL a request goes to.
[[nodiscard]] std::string endpoint_url(const ProviderClient& client);

// The API key ("ai.noKey" {provider}, "vault.locked", "vault.missing"); an explicit key is used as given.
[[nodiscard]] std::expected<SecretString, Error> provider_api_key(const CopilotApp& app,
                                                                  std::optional<SecretString> explicit_key,
                                                                  const Uuid& entry, std::string_view provider);
[[nodiscard]] std::expected<ProviderClient, Error> provider_client(const CopilotApp& app, const model::Settings& s,
                                                                   std::optional<SecretString> explicit_key);
// A key is never sent over plain HTTP to another computer: "ai.insecureUrl" {provider, url}.
[[nodiscard]] std::expected<void, Error> check_key_transport(const ProviderClient& client);

// How a model call ended.
enum class Finish { None, Stop, Length, ToolCalls, ContentFilter, Other };

// The failure of one model call.
struct LlmFailure {
  enum class Special { None, Truncated, Unsupported } special = Special::None;
  std::optional<long> status;
  bool transport = false;
  std::string text;
  std::optional<std::string> body;
  bool refusal = false;
  std::optional<std::string> category;
};
[[nodiscard]] Error map_provider_error(const ProviderClient& client, const LlmFailure& failure);

struct ToolCall {
  std::string id;  // the provider's, or a new UUID when it gave none
  bool local_id = false;
  std::string name;
  json::Value arguments;
};

struct TextDelta {
  std::string text;
};
struct CallDone {
  Message message;  // the assistant message in the history form
  Finish finish = Finish::None;
  std::string text;  // all its text
  std::vector<ToolCall> calls;
};
struct CallFailed {
  LlmFailure failure;
};
using StreamItem = std::variant<TextDelta, CallDone, CallFailed>;

struct ModelRequest {
  std::string system;
  const Conversation* messages = nullptr;
  const std::vector<ToolDef>* tools = nullptr;
  bool stream = true;
};

// The HTTP request of one model call, or "ai.unsupported" for an option the provider cannot honour.
[[nodiscard]] std::expected<HttpRequest, LlmFailure> build_http_request(const ProviderClient& client,
                                                                        const ModelRequest& request);
// The JSON body alone (for tests and the request above).
[[nodiscard]] json::Value request_body(const ProviderClient& client, const ModelRequest& request);

// Decodes one response into items on `out`: text deltas as they arrive, then exactly one CallDone or
// CallFailed.
[[nodiscard]] std::shared_ptr<HttpSink> make_call_sink(const ProviderClient& client, bool stream,
                                                       rt::Sender<StreamItem> out);

}  // namespace hal::copilot
