// The POST handler of "/mcp": the head's checks (type, length, host, origin, token) before the body is read,
// then the body's, then the JSON-RPC messages one after another.

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <sodium.h>

#include <boost/asio/this_coro.hpp>

#include "app/mcp/mcp.hpp"
#include "core/copilot/state.hpp"
#include "core/model/mapping.hpp"

namespace hal::mcp {
namespace {

// Visible ASCII; `blanks` lets the space through too (a header value's inner blanks).
bool visible_ascii(std::string_view s, bool blanks = false) noexcept {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x21 && !(blanks && c == 0x20)) || c > 0x7E) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::array<unsigned char, crypto_generichash_BYTES> digest(std::string_view s) noexcept {
  std::array<unsigned char, crypto_generichash_BYTES> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(), nullptr, 0);
  return out;
}

// Threshold above which a body is read on the blocking pool rather than on a worker.
constexpr std::size_t kReadAside = 64 * 1024;

struct Message {
  json::Value value;
  std::string id;
};
struct Messages {
  bool batch = false;
  std::vector<Message> list;
};

// A value's JSON text without the blanks outside its strings.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : raw) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      in_string = true;
    }
    out += c;
  }
  return out;
}

// The text of the "id" member (the last of that key, as the parsed value keeps it) of the message at which the
// reader stands; the reader ends after the message. The text was read whole before, so nothing fails here.
std::string read_id(json::TextReader& r, std::string_view text) {
  std::string id;
  if (r.peek_ws() != '{') {
    (void)r.ignore_value();
    return id;
  }
  (void)r.container(false, [&]() -> json::Status {
    bool first = true;
    for (;;) {
      auto key = r.map_next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      const bool is_id = **key == "id";
      if (auto colon = r.map_colon(); !colon) return colon;
      (void)r.peek_ws();
      const std::size_t from = r.offset();
      if (auto skipped = r.ignore_value(); !skipped) return skipped;
      if (is_id) id = compact(text.substr(from, r.offset() - from));
    }
  });
  return id;
}

// The body as one JSON text: one message or a batch, each with its id as written; none when it is no JSON text.
std::optional<Messages> read_messages(std::string_view body) {
  json::TextReader reader(body);
  auto parsed = reader.parse_value();
  if (!parsed || !reader.end()) return std::nullopt;
  Messages out;
  json::TextReader ids(body);
  if (!parsed->is_array()) {
    std::string id = read_id(ids, body);
    out.list.push_back(Message{std::move(*parsed), std::move(id)});
    return out;
  }
  out.batch = true;
  out.list.reserve(parsed->size());
  (void)ids.peek_ws();
  (void)ids.container(true, [&]() -> json::Status {
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      auto more = ids.seq_next(first);
      if (!more || !*more) return {};
      std::string id = read_id(ids, body);
      out.list.push_back(Message{std::move((*parsed)[i]), std::move(id)});
    }
  });
  return out;
}

}  // namespace

McpHttpAnswer mcp_refusal(unsigned status) {
  McpHttpAnswer a{status, {}, {}};
  std::string_view text;
  if (status == 415) text = kNotJsonText;
  if (status == 413) text = kTooLongText;
  if (status == 400) text = kBadJsonText;
  if (!text.empty()) {
    a.content_type = "text/plain; charset=utf-8";
    a.body = std::string(text);
  }
  return a;
}

McpHttpAnswer mcp_method_not_allowed() { return McpHttpAnswer{405, {}, {}}; }

bool is_json_content_type(std::string_view value) noexcept {
  const std::string_view media = trim_ows(value.substr(0, value.find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() >= 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

bool is_allowed_origin(std::string_view value) noexcept {
  if (!visible_ascii(value)) return false;
  static constexpr std::array<std::string_view, 4> kOrigins{"http://127.0.0.1", "http://localhost", "https://127.0.0.1",
                                                            "https://localhost"};
  for (std::string_view origin : kOrigins) {
    if (!value.starts_with(origin)) continue;
    std::string_view rest = value.substr(origin.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') continue;
    rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 5) continue;
    bool digits = true;
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return false;
}

bool is_own_host(std::string_view host, std::uint16_t port) noexcept {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || port == 0) return false;
  const std::string_view name = host.substr(0, colon);
  const std::string_view digits = host.substr(colon + 1);
  if (digits != std::to_string(port)) return false;
  return name == "127.0.0.1" || name == "[::1]" || iequals(name, "localhost");
}

std::optional<McpHttpAnswer> mcp_check_head(const copilot::CopilotApp& app, const McpHttpRequest& request) {
  if (!request.content_type || !is_json_content_type(*request.content_type)) return mcp_refusal(415);
  if (request.body_too_long || (request.content_length && *request.content_length > kMaxBody)) {
    return mcp_refusal(413);
  }
  if (!is_own_host(request.host, request.port)) return McpHttpAnswer{403, {}, {}};
  if (request.origin && !is_allowed_origin(*request.origin)) return McpHttpAnswer{403, {}, {}};
  std::string token = app.state->settings().mcpToken;
  const bool admitted = request.authorization && bearer_matches(*request.authorization, token);
  sodium_memzero(token.data(), token.size());
  if (!admitted) return McpHttpAnswer{401, {}, {}};
  return std::nullopt;
}

bool bearer_matches(std::string_view authorization, std::string_view token) noexcept {
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme and the character range are public; the secret part is compared through fixed-size digests,
  // so neither its content nor its length shows in the time taken.
  bool ok = !token.empty() && authorization.starts_with(kScheme);
  const std::string_view rest = ok ? authorization.substr(kScheme.size()) : std::string_view();
  ok = ok && visible_ascii(rest, true);
  const auto sent = digest(rest);
  const auto expected = digest(token);
  const bool same = sodium_memcmp(sent.data(), expected.data(), sent.size()) == 0;
  return ok && same;
}

rt::Task<McpHttpAnswer> mcp_handle_http(const copilot::CopilotApp& app, McpHttpRequest request,
                                        agent::AgentWaits waits) {
  if (auto refused = mcp_check_head(app, request)) co_return std::move(*refused);
  if (request.body_too_long || request.body.size() > kMaxBody) co_return mcp_refusal(413);
  if (!request.body_complete) co_return mcp_refusal(400);
  std::optional<Messages> read;
  if (request.body.size() > kReadAside) {
    // A large body is read off the workers, so that the sessions and the other clients sharing them go on.
    auto job = [body = std::move(request.body)] { return read_messages(body); };
    read = co_await app.runtime->run_blocking(std::move(job));
  } else {
    read = read_messages(request.body);
  }
  request.body.clear();
  if (!read) co_return mcp_refusal(400);

  if (read->batch) {
    std::string answers;
    for (auto& message : read->list) {
      // A batch whose client went away stops before its next element.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return McpHttpAnswer{202, {}, {}};
      auto answer = co_await mcp_dispatch(app, std::move(message.value), std::move(message.id), waits);
      if (!answer) continue;
      answers += answers.empty() ? '[' : ',';
      answers += *answer;
    }
    if (answers.empty()) co_return McpHttpAnswer{202, {}, {}};
    answers += ']';
    co_return McpHttpAnswer{200, "application/json", std::move(answers)};
  }
  auto& message = read->list.front();
  auto answer = co_await mcp_dispatch(app, std::move(message.value), std::move(message.id), waits);
  if (!answer) co_return McpHttpAnswer{202, {}, {}};
  co_return McpHttpAnswer{200, "application/json", std::move(*answer)};
}

}  // namespace hal::mcp
