// The POST handler of "/mcp": the body, origin and token checks in their order, then the JSON-RPC messages
// one after another.

#include <array>
#include <cctype>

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

McpHttpAnswer json_answer(const json::Value& value) {
  return McpHttpAnswer{200, "application/json", json::serialize(value)};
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
  static constexpr std::array<std::string_view, 4> kOrigins{"http://127.0.0.1", "http://localhost",
                                                           "https://127.0.0.1", "https://localhost"};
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
  if (!request.content_type || !is_json_content_type(*request.content_type)) co_return mcp_refusal(415);
  if (request.body_too_long || request.body.size() > kMaxBody) co_return mcp_refusal(413);
  if (!request.body_complete) co_return mcp_refusal(400);
  json::TextReader reader(request.body);
  auto parsed = reader.parse_value();
  if (!parsed || !reader.end()) co_return mcp_refusal(400);
  request.body.clear();
  if (request.origin && !is_allowed_origin(*request.origin)) co_return McpHttpAnswer{403, {}, {}};
  {
    std::string token = app.state->settings().mcpToken;
    const bool admitted = request.authorization && bearer_matches(*request.authorization, token);
    sodium_memzero(token.data(), token.size());
    if (!admitted) co_return McpHttpAnswer{401, {}, {}};
  }

  json::Value body = std::move(*parsed);
  if (body.is_array()) {
    json::Value answers = json::Value::array();
    for (auto& element : body) {
      // A batch whose client went away stops before its next element.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return McpHttpAnswer{202, {}, {}};
      auto answer = co_await mcp_dispatch(app, std::move(element), waits);
      if (answer) answers.push_back(std::move(*answer));
    }
    if (answers.empty()) co_return McpHttpAnswer{202, {}, {}};
    co_return json_answer(answers);
  }
  auto answer = co_await mcp_dispatch(app, std::move(body), waits);
  if (!answer) co_return McpHttpAnswer{202, {}, {}};
  co_return json_answer(*answer);
}

}  // namespace hal::mcp
