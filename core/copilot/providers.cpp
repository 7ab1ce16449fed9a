/*
 * Turns a conversation into a provider's HTTP request and the provider's reply back into the
 * common form. provider_client gathers model, address and key from the settings,
 * build_http_request writes URL, headers and body, and make_call_sink gives the receiver for the
 * response. There are two wire formats: Anthropic Messages, and Chat Completions, which OpenAI and
 * Ollama share. The sink sends text pieces as they arrive, collects tool calls by index, and ends
 * with one finished answer or one failure, which map_provider_error turns into the error the user
 * sees.
 */
#include "core/copilot/providers.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "core/copilot/app.hpp"
#include "core/log/log.hpp"
#include "core/model/text.hpp"
#include "core/model/vault_records.hpp"

namespace hal::copilot {
namespace {

constexpr std::string_view kOpenaiOrigin = "https://api.openai.com";

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Changes A to Z alone, whatever the locale, which is what URL schemes and host names need.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The options the copilot sets, and which each adapter can put into its request.
struct OptionSupport {
  bool max_tokens, effort, provider_options;
};
// The body builders ask this table before they add an option, so a new provider or option has to
// be entered here to take effect. The return after the switch serves a value outside the enum.
constexpr OptionSupport support_of(model::Provider p) {
  switch (p) {
    case model::Provider::Anthropic: return {true, true, true};
    case model::Provider::Openai: return {true, true, false};
    case model::Provider::Ollama: return {true, false, false};
  }
  return {true, false, false};
}

// Accepts both the short and the full form: "png" becomes "image/png", while "image/jpeg" stays as
// it is. A part without the field counts as png.
std::string media_of(const json::Value& part) {
  std::string m = part.value("media_type", "png");
  return m.starts_with("image/") ? m : "image/" + m;
}

// None means the data is of another kind, which lets the callers try url_of next. A base64 source
// without a value gives an empty string, not none.
std::optional<std::string> base64_of(const json::Value& part) {
  auto d = part.find("data");
  if (d == part.end() || !d->is_object() || d->value("type", "") != "base64") return std::nullopt;
  return d->value("value", "");
}

std::optional<std::string> url_of(const json::Value& part) {
  auto d = part.find("data");
  if (d == part.end() || !d->is_object() || d->value("type", "") != "url") return std::nullopt;
  return d->value("value", "");
}

// Returns a reference, so the fallback has to be static to outlive the call. Callers can loop over
// the result without testing for missing or string content.
const json::Value& content_of(const json::Value& m) {
  static const json::Value empty = json::Value::array();
  auto c = m.find("content");
  return c != m.end() && c->is_array() ? *c : empty;
}

// Joins the request's own system text with the system messages of the history, a blank line
// between them. Both message builders skip the system role because its text already travels here.
std::string system_text(const ModelRequest& r) {
  std::string s = r.system;
  for (const auto& m : *r.messages) {
    if (m.value("role", "") == "system") {
      if (!s.empty()) s += "\n\n";
      s += m.value("content", "");
    }
  }
  return s;
}

// ---- Anthropic Messages ----

json::Value anthropic_image(const json::Value& part) {
  json::Value src = json::Value::object();
  if (auto b = base64_of(part)) {
    src["type"] = "base64";
    src["media_type"] = media_of(part);
    src["data"] = *b;
  } else if (auto u = url_of(part)) {
    src["type"] = "url";
    src["url"] = *u;
  } else {
    // Null tells the caller to leave the image out, as neither format here has a form for other
    // data kinds.
    return nullptr;
  }
  json::Value o = json::Value::object();
  o["type"] = "image";
  o["source"] = std::move(src);
  return o;
}

json::Value anthropic_text(std::string_view text) {
  json::Value o = json::Value::object();
  o["type"] = "text";
  o["text"] = text;
  return o;
}

// Expects messages in the form is_history_message checks: the call, content and function fields
// are read with operator[] on const values, which needs the keys to exist. Part kinds without a
// branch, such as reasoning and opaque, are dropped from the request while the history keeps them.
json::Value anthropic_messages(const Conversation& conv) {
  json::Value out = json::Value::array();
  for (const auto& m : conv) {
    const std::string role = m.value("role", "");
    if (role == "system") continue;
    json::Value blocks = json::Value::array();
    for (const auto& p : content_of(m)) {
      const std::string type = p.value("type", "");
      if (type == "text") {
        blocks.push_back(anthropic_text(p.value("text", "")));
      } else if (type == "image") {
        if (auto img = anthropic_image(p); !img.is_null()) blocks.push_back(std::move(img));
      } else if (type == "toolresult" && role == "user") {
        json::Value r = json::Value::object();
        r["type"] = "tool_result";
        r["tool_use_id"] = call_ref_id(p["call"]);
        json::Value inner = json::Value::array();
        for (const auto& c : p["content"]) {
          const std::string ct = c.value("type", "");
          if (ct == "text") inner.push_back(anthropic_text(c.value("text", "")));
          else if (ct == "image") {
            // JSON results have no block of their own here, so the branch after this one sends
            // them as their serialized text.
            if (auto img = anthropic_image(c); !img.is_null()) inner.push_back(std::move(img));
          } else if (ct == "json") inner.push_back(anthropic_text(c["value"].dump()));
        }
        r["content"] = std::move(inner);
        if (p.value("is_error", false)) r["is_error"] = true;
        blocks.push_back(std::move(r));
      } else if (type == "toolcall" && role == "assistant") {
        json::Value u = json::Value::object();
        u["type"] = "tool_use";
        u["id"] = call_ref_id(p["id"]);
        u["name"] = p["function"].value("name", "");
        const auto& args = p["function"]["arguments"];
        // The API wants an object as input; a stored string or null is replaced by an empty
        // object.
        u["input"] = args.is_object() ? args : json::Value::object();
        blocks.push_back(std::move(u));
      }
    }
    // The API refuses messages with empty content, so one whose parts were all dropped is left out
    // entirely.
    if (blocks.empty()) continue;
    json::Value msg = json::Value::object();
    msg["role"] = role;
    msg["content"] = std::move(blocks);
    out.push_back(std::move(msg));
  }
  return out;
}

json::Value anthropic_body(const ProviderClient& c, const ModelRequest& r) {
  const auto support = support_of(c.provider);
  json::Value b = json::Value::object();
  b["model"] = c.model;
  b["max_tokens"] = kMaxOutputTokens;
  b["system"] = system_text(r);
  b["messages"] = anthropic_messages(*r.messages);
  // The tool list may be null or empty; in both cases the key is left out instead of sending an
  // empty list. The messages pointer is followed without a test, so it must be set.
  if (r.tools && !r.tools->empty()) {
    json::Value tools = json::Value::array();
    for (const auto& t : *r.tools) {
      json::Value o = json::Value::object();
      o["name"] = t.name;
      o["description"] = t.description;
      o["input_schema"] = t.parameters;
      tools.push_back(std::move(o));
    }
    b["tools"] = std::move(tools);
  }
  b["stream"] = r.stream;
  if (support.effort) b["output_config"] = json::Value{{"effort", "medium"}};
  if (support.provider_options && wants_fallbacks(c.model)) b["fallbacks"] = "default";
  return b;
}

// ---- OpenAI Chat Completions ----

json::Value openai_image(const json::Value& part) {
  std::string url;
  // Inline data travels as a data URL, for example "data:image/png;base64," followed by the
  // encoded bytes.
  if (auto b = base64_of(part)) url = "data:" + media_of(part) + ";base64," + *b;
  else if (auto u = url_of(part)) url = *u;
  else return nullptr;
  json::Value o = json::Value::object();
  o["type"] = "image_url";
  o["image_url"] = json::Value{{"url", url}};
  return o;
}

json::Value openai_text(std::string_view text) {
  json::Value o = json::Value::object();
  o["type"] = "text";
  o["text"] = text;
  return o;
}

// Builds the Chat Completions list, where the system text is the first message and one stored user
// message can become several. Tool results turn into messages of role "tool", which must come
// directly after the assistant message that made the calls, so they are written out while the
// other parts wait. For a user message with two results, one image and a text, the order is tool,
// tool, screenshots, text.
json::Value openai_messages(const std::string& system, const Conversation& conv) {
  json::Value out = json::Value::array();
  out.push_back(json::Value{{"role", "system"}, {"content", system}});
  for (const auto& m : conv) {
    const std::string role = m.value("role", "");
    if (role == "system") continue;
    if (role == "assistant") {
      std::string text;
      json::Value calls = json::Value::array();
      for (const auto& p : content_of(m)) {
        const std::string type = p.value("type", "");
        if (type == "text") text += p.value("text", "");
        else if (type == "toolcall") {
          json::Value fn = json::Value::object();
          fn["name"] = p["function"].value("name", "");
          const auto& args = p["function"]["arguments"];
          // This format carries arguments as JSON text, not as an object. A stored string is
          // passed as it is, since dumping it would add a second layer of quotes.
          fn["arguments"] = args.is_string() ? args.get<std::string>() : args.dump();
          json::Value call = json::Value::object();
          call["id"] = call_ref_id(p["id"]);
          call["type"] = "function";
          call["function"] = std::move(fn);
          calls.push_back(std::move(call));
        }
      }
      if (text.empty() && calls.empty()) continue;
      json::Value msg = json::Value::object();
      msg["role"] = "assistant";
      // An assistant message made of tool calls alone has null content.
      msg["content"] = text.empty() ? json::Value(nullptr) : json::Value(text);
      if (!calls.empty()) msg["tool_calls"] = std::move(calls);
      out.push_back(std::move(msg));
      continue;
    }
    // A user message: its own parts, its tool results as tool messages, and the results' images after them.
    json::Value parts = json::Value::array();
    // Tool messages carry just text here, so images are gathered for a user message that follows
    // all the tool messages; placing it between two of them would break up the answers to one set
    // of calls.
    json::Value screenshots = json::Value::array();
    for (const auto& p : content_of(m)) {
      const std::string type = p.value("type", "");
      if (type == "text") parts.push_back(openai_text(p.value("text", "")));
      else if (type == "image") {
        if (auto img = openai_image(p); !img.is_null()) parts.push_back(std::move(img));
      } else if (type == "toolresult") {
        std::string text;
        bool first = true;
        json::Value images = json::Value::array();
        for (const auto& c : p["content"]) {
          const std::string ct = c.value("type", "");
          if (ct == "text" || ct == "json") {
            // A flag rather than a test for empty text, so an empty first part still gets its line
            // break: "" and "b" give "\nb".
            if (!first) text += "\n";
            first = false;
            text += ct == "text" ? c.value("text", "") : c["value"].dump();
          } else if (ct == "image") {
            if (auto img = openai_image(c); !img.is_null()) images.push_back(std::move(img));
          }
        }
        const std::string id = call_ref_id(p["call"]);
        out.push_back(json::Value{{"role", "tool"}, {"tool_call_id", id}, {"content", text}});
        if (!images.empty()) {
          // The label names the call, as the image no longer sits inside its result and the model
          // could not otherwise match the two.
          screenshots.push_back(openai_text("Screenshot from tool call " + id + ":"));
          for (auto& img : images) screenshots.push_back(std::move(img));
        }
      }
    }
    if (!screenshots.empty()) out.push_back(json::Value{{"role", "user"}, {"content", std::move(screenshots)}});
    if (parts.empty()) continue;
    json::Value msg = json::Value::object();
    msg["role"] = "user";
    // A lone text goes out as a plain string, the simplest form of the content; mixed or multiple
    // parts need the list.
    if (parts.size() == 1 && parts[0]["type"] == "text") msg["content"] = parts[0]["text"];
    else msg["content"] = std::move(parts);
    out.push_back(std::move(msg));
  }
  return out;
}

json::Value openai_body(const ProviderClient& c, const ModelRequest& r) {
  const auto support = support_of(c.provider);
  json::Value b = json::Value::object();
  b["model"] = c.model;
  b["messages"] = openai_messages(system_text(r), *r.messages);
  if (r.tools && !r.tools->empty()) {
    json::Value tools = json::Value::array();
    for (const auto& t : *r.tools) {
      json::Value fn = json::Value::object();
      fn["name"] = t.name;
      fn["description"] = t.description;
      fn["parameters"] = t.parameters;
      tools.push_back(json::Value{{"type", "function"}, {"function", std::move(fn)}});
    }
    b["tools"] = std::move(tools);
  }
  b["stream"] = r.stream;
  if (support.effort && c.provider != model::Provider::Ollama) b["reasoning_effort"] = "medium";
  // OpenAI's own service takes the newer name of the limit; other servers that speak this format
  // get the older one.
  b[c.official ? "max_completion_tokens" : "max_tokens"] = kMaxOutputTokens;
  return b;
}

// ---- Answers ----

Finish anthropic_finish(std::string_view r) {
  if (r == "end_turn" || r == "stop_sequence") return Finish::Stop;
  if (r == "max_tokens") return Finish::Length;
  if (r == "tool_use") return Finish::ToolCalls;
  if (r == "refusal") return Finish::ContentFilter;
  return r.empty() ? Finish::None : Finish::Other;
}

Finish openai_finish(std::string_view r) {
  if (r == "stop") return Finish::Stop;
  if (r == "length") return Finish::Length;
  if (r == "tool_calls" || r == "function_call") return Finish::ToolCalls;
  if (r == "content_filter") return Finish::ContentFilter;
  return r.empty() ? Finish::None : Finish::Other;
}

// A tool call while it is being received: the fields grow piece by piece, and args is not valid
// JSON until the last piece is in.
struct PendingCall {
  std::string id, name, args;
};

// Parses a tool call's joined argument text; invalid text is kept beside empty arguments.
ToolCall make_call(PendingCall p, json::Value& part) {
  ToolCall call;
  call.name = p.name;
  // Some servers send no call id. A random one is made and marked local, so the stored reference
  // becomes {"local": id}; call_ref_id reads either kind, and the result can still be matched to
  // its call in the next request.
  if (p.id.empty()) {
    call.id = Uuid::random().to_string();
    call.local_id = true;
  } else {
    call.id = p.id;
  }
  json::Value fn = json::Value::object();
  fn["name"] = p.name;
  // A tool without parameters may send no argument text at all, which counts as "{}". Exceptions
  // are turned off, so bad text comes back as a discarded value.
  auto parsed = json::Value::parse(p.args.empty() ? std::string_view("{}") : std::string_view(p.args), nullptr, false);
  if (parsed.is_discarded()) {
    call.arguments = json::Value::object();
    fn["arguments"] = call.arguments;
    // The raw text stays in the history for reference, while "arguments" remains a proper object
    // that later requests can send.
    fn["invalid_arguments"] = p.args;
  } else {
    // Copied here and moved on the next line, so the order matters: the caller's call and the
    // history part both need the value.
    call.arguments = parsed;
    fn["arguments"] = std::move(parsed);
  }
  part = json::Value::object();
  part["type"] = "toolcall";
  part["id"] = json::Value{{call.local_id ? "local" : "provider", call.id}};
  part["function"] = std::move(fn);
  return call;
}

// Builds two views of one answer: the text and calls the turn acts on, and the message that goes
// into the history. Both are filled in the same loop, so their calls agree in order and id. Text
// comes before the calls, and empty text adds no part.
CallDone make_done(const ProviderClient& c, std::string text, std::vector<PendingCall> pending, Finish finish) {
  CallDone done;
  done.finish = finish;
  json::Value content = json::Value::array();
  if (!text.empty()) content.push_back(openai_text(text));
  for (auto& p : pending) {
    json::Value part;
    done.calls.push_back(make_call(std::move(p), part));
    content.push_back(std::move(part));
  }
  // Moved only after the content part above has taken its copy.
  done.text = std::move(text);
  json::Value msg = json::Value::object();
  msg["role"] = "assistant";
  msg["content"] = std::move(content);
  msg["origin"] = json::Value{{"api", c.provider == model::Provider::Anthropic ? "messages" : "chat-completions"},
                              {"provider", std::string(json::enum_name(c.provider))},
                              {"model", c.model}};
  // Other endings, a refusal among them, leave "stop" out of the stored message.
  switch (finish) {
    case Finish::Stop: msg["stop"] = "stop"; break;
    case Finish::Length: msg["stop"] = "length"; break;
    case Finish::ToolCalls: msg["stop"] = "tool_use"; break;
    default: break;
  }
  done.message = std::move(msg);
  return done;
}

// Receives one response and turns it into stream items. Any number of text pieces may go out, then
// one closing item, either the finished answer or a failure; finished_ guards that. It is set
// before the closing item is sent, and the event and end callbacks return at once when it is set,
// so the end of the transfer after a complete stream adds nothing.
class CallSink final : public HttpSink {
 public:
  CallSink(ProviderClient client, bool stream, rt::Sender<StreamItem> out)
      : client_(std::move(client)), stream_(stream), out_(std::move(out)) {
    // Reading the answer needs no key, so none is held for the length of the transfer.
    client_.api_key.reset();
  }

  void on_status(long status, std::string_view content_type) override {
    status_ = status;
    content_type_ = content_type;
  }

  void on_event(std::string_view event, std::string_view data) override {
    if (finished_) return;
    if (client_.provider == model::Provider::Anthropic) anthropic_event(event, data);
    else openai_event(data);
  }

  void on_end(long status, std::string body, std::optional<TransportFailure> failure) override {
    if (finished_) return;
    if (failure) {
      LlmFailure f;
      f.text = failure->text;
      // A connection lost after a 2xx status means the answer had begun and is cut short. Every
      // other failure, including a loss during an error response, is reported as a transport
      // failure.
      if (failure->kind == TransportKind::Lost && failure->response_started && status >= 200 && status < 300) {
        f.special = LlmFailure::Special::Truncated;
      } else {
        f.transport = true;
      }
      return fail(std::move(f));
    }
    if (status < 200 || status >= 300) {
      LlmFailure f;
      f.status = status;
      const std::string_view trimmed = text::trim(body);
      f.text = "HTTP status " + std::to_string(status);
      // The readable text is capped at 2000 scalars, but the whole body is kept beside it, because
      // map_provider_error parses it for the provider's own message.
      if (!trimmed.empty()) f.text += ": " + std::string(text::truncate_scalars(trimmed, 2000));
      f.body = std::move(body);
      return fail(std::move(f));
    }
    if (stream_) {
      // Reaching the end unfinished means the closing event did not come. The answer counts as
      // truncated even if text has been sent, because its tool calls may be incomplete. A 2xx
      // reply of another content type was never a stream and fails with its body attached.
      if (content_type_.starts_with("text/event-stream")) {
        return fail(LlmFailure{.special = LlmFailure::Special::Truncated});
      }
      return fail(LlmFailure{.text = "the provider's answer is not an event stream", .body = std::move(body)});
    }
    one_shot(body);
  }

 private:
  void fail(LlmFailure f) {
    finished_ = true;
    out_.send(CallFailed{std::move(f)});
  }
  void finish(Finish finish) {
    finished_ = true;
    std::vector<PendingCall> calls;
    // The map is ordered by index, so the calls come out in the provider's order even if their
    // pieces were interleaved.
    for (auto& [i, c] : calls_) calls.push_back(std::move(c));
    out_.send(make_done(client_, std::move(text_), std::move(calls), finish));
  }
  void delta(std::string_view t) {
    if (t.empty()) return;  // a chunk that only opens the message
    // Kept as well as sent on: the closing item carries the joined text, and the history message
    // is built from it.
    text_.append(t);
    out_.send(TextDelta{std::string(t)});
  }
  void bad(std::string text, std::string_view data) {
    fail(LlmFailure{.text = std::move(text), .body = std::string(data)});
  }

  void anthropic_event(std::string_view, std::string_view data) {
    auto v = json::Value::parse(data, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return bad("the provider sent an event that is not JSON", data);
    const std::string type = v.value("type", "");
    if (type == "content_block_start") {
      const auto& block = v["content_block"];
      if (block.is_object() && block.value("type", "") == "tool_use") {
        // A call opens with its id and name; its arguments follow as text pieces under the same
        // index. Pieces {"a" and :1} join to {"a":1}, which is parsed when the answer is finished.
        calls_[v.value("index", 0)] = PendingCall{block.value("id", ""), block.value("name", ""), ""};
      } else if (block.is_object() && block.value("type", "") == "text") {
        const std::string t = block.value("text", "");
        if (!t.empty()) delta(t);
      }
    } else if (type == "content_block_delta") {
      const auto& d = v["delta"];
      if (!d.is_object()) return;
      const std::string dt = d.value("type", "");
      if (dt == "text_delta") delta(d.value("text", ""));
      else if (dt == "input_json_delta") {
        auto it = calls_.find(v.value("index", 0));
        // Pieces for an index that did not open as a tool call are ignored rather than starting a
        // call without a name.
        if (it != calls_.end()) it->second.args += d.value("partial_json", "");
      }
    } else if (type == "message_delta") {
      if (v.contains("delta") && v["delta"].is_object()) {
        const auto& r = v["delta"]["stop_reason"];
        // The reason arrives before the closing event, so it is stored until message_stop finishes
        // the answer.
        if (r.is_string()) finish_ = anthropic_finish(r.get<std::string>());
      }
    } else if (type == "message_stop") {
      finish(finish_);
    } else if (type == "error") {
      std::string msg = "the provider reported an error";
      if (v.contains("error") && v["error"].is_object()) msg = v["error"].value("message", msg);
      bad(std::move(msg), data);
    }
  }

  void openai_event(std::string_view data) {
    // The end marker is not JSON, so it has to be recognised before the parse, which would report
    // it as a bad event.
    if (text::trim(data) == "[DONE]") return finish(finish_);
    auto v = json::Value::parse(data, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return bad("the provider sent an event that is not JSON", data);
    if (v.contains("error")) {
      std::string msg = "the provider reported an error";
      if (v["error"].is_object()) msg = v["error"].value("message", msg);
      return bad(std::move(msg), data);
    }
    // A usage chunk (no choices) is read and passed over.
    auto choices = v.find("choices");
    if (choices == v.end() || !choices->is_array()) return;
    for (const auto& ch : *choices) {
      if (!ch.is_object()) continue;
      if (auto d = ch.find("delta"); d != ch.end() && d->is_object()) {
        if (auto c = d->find("content"); c != d->end() && c->is_string()) delta(c->get<std::string>());
        if (auto tc = d->find("tool_calls"); tc != d->end() && tc->is_array()) {
          for (const auto& t : *tc) {
            if (!t.is_object()) continue;
            // Creates the entry on first sight of an index. The first piece usually brings id and
            // name, later ones just argument text, so absent fields leave what is already there.
            auto& call = calls_[t.value("index", 0)];
            if (auto id = t.find("id"); id != t.end() && id->is_string()) call.id += id->get<std::string>();
            if (auto fn = t.find("function"); fn != t.end() && fn->is_object()) {
              if (auto n = fn->find("name"); n != fn->end() && n->is_string()) call.name += n->get<std::string>();
              if (auto a = fn->find("arguments"); a != fn->end() && a->is_string()) call.args += a->get<std::string>();
            }
          }
        }
      }
      if (auto r = ch.find("finish_reason"); r != ch.end() && r->is_string()) {
        // Stored without finishing, since a usage chunk can still follow; the answer is closed by
        // the end marker.
        finish_ = openai_finish(r->get<std::string>());
      }
    }
  }

  void one_shot(const std::string& body) {
    auto v = json::Value::parse(body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return bad("the provider's answer is not JSON", body);
    if (client_.provider == model::Provider::Anthropic) {
      auto c = v.find("content");
      if (c == v.end() || !c->is_array()) return bad("the provider's answer has no content", body);
      for (const auto& b : *c) {
        if (b.is_object() && b.value("type", "") == "text") text_ += b.value("text", "");
      }
      finish_ = anthropic_finish(v.value("stop_reason", ""));
    } else {
      auto ch = v.find("choices");
      // The emptiness test has to stand before the access to the first choice. Just that choice is
      // read.
      if (ch == v.end() || !ch->is_array() || ch->empty() || !(*ch)[0].is_object())
        return bad("the provider's answer has no choices", body);
      const auto& first = (*ch)[0];
      if (auto m = first.find("message"); m != first.end() && m->is_object()) {
        if (auto c = m->find("content"); c != m->end() && c->is_string()) text_ += c->get<std::string>();
      }
      if (auto r = first.find("finish_reason"); r != first.end() && r->is_string())
        finish_ = openai_finish(r->get<std::string>());
    }
    finish(finish_);
  }

  ProviderClient client_;
  bool stream_;
  rt::Sender<StreamItem> out_;
  long status_ = 0;
  std::string content_type_;
  bool finished_ = false;
  Finish finish_ = Finish::None;
  std::string text_;
  std::map<std::int64_t, PendingCall> calls_;
};

}  // namespace

std::string_view provider_display_name(model::Provider p) {
  switch (p) {
    case model::Provider::Anthropic: return "Anthropic";
    case model::Provider::Openai: return "OpenAI";
    case model::Provider::Ollama: return "Ollama";
  }
  return "Anthropic";
}

bool openai_official_base(std::string_view url) {
  const auto t = trim_slashes(url);
  return t.size() >= kOpenaiOrigin.size() && t.starts_with(kOpenaiOrigin);
}

// Brings each way of writing the base to one form: bare, with a trailing slash, or ending in
// "/v1/" all give the base plus "/v1". The second trim handles a doubled slash left in front of
// the removed part.
std::string ollama_base_url(std::string_view url) {
  auto t = trim_slashes(url);
  if (t.ends_with("/v1")) t.remove_suffix(3);
  t = trim_slashes(t);
  return std::string(t) + "/v1";
}

// Compared by prefix, so a longer model name that begins with one of these counts too.
bool wants_fallbacks(std::string_view model) {
  return model.starts_with("claude-opus-5") || model.starts_with("claude-fable-5") ||
         model.starts_with("claude-sonnet-5-5");
}

// Decides whether plain http may carry a key, so anything not clearly recognised is refused. The
// host is taken from the text alone; no name is looked up.
bool is_loopback_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  // An IPv6 host contains colons, so it is cut at its bracket before the port is looked for. Two
  // spellings of the loopback address are accepted, the shortest and the one with all groups
  // written out.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = lower_ascii(rest.substr(0, close + 1));
    return host == "[::1]" || host == "[0:0:0:0:0:0:0:1]";
  }
  host = lower_ascii(rest.substr(0, rest.find(':')));
  if (host == "localhost" || host == "localhost.") return true;
  // 127.0.0.0/8 in dotted-decimal form only.
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    auto dot = host.find('.', pos);
    std::string_view p = std::string_view(host).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // Cannot throw, because the check above has left one to three digits.
    const int n = std::stoi(std::string(p));
    if (n > 255 || (parts == 0 && n != 127)) return false;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// Anthropic and Ollama get their version segment here; the OpenAI base receives just the last
// path, so the setting must already contain its version segment.
std::string endpoint_url(const ProviderClient& c) {
  switch (c.provider) {
    case model::Provider::Anthropic: return c.base_url + "/v1/messages";
    case model::Provider::Openai: return std::string(trim_slashes(c.base_url)) + "/chat/completions";
    case model::Provider::Ollama: return ollama_base_url(c.base_url) + "/chat/completions";
  }
  return {};
}

// A key passed in by the caller wins and leaves the vault untouched, so it works while the vault
// is locked. Otherwise a locked vault gives the vault's own error, and an unlocked one without the
// entry gives "ai.noKey". The guard holds the vault's lock until the function returns.
std::expected<SecretString, Error> provider_api_key(const CopilotApp& app, std::optional<SecretString> explicit_key,
                                                    const Uuid& entry, std::string_view provider) {
  if (explicit_key) return std::move(*explicit_key);
  auto guard = app.vault->lock();
  auto unlocked = guard->unlocked();
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  auto secret = (*unlocked)->secret(entry);
  if (!secret) return std::unexpected(Error(UserError("ai.noKey").with_param("provider", provider)));
  return std::move(*secret);
}

std::expected<ProviderClient, Error> provider_client(const CopilotApp& app, const model::Settings& s,
                                                     std::optional<SecretString> explicit_key) {
  ProviderClient c;
  c.provider = s.provider;
  switch (s.provider) {
    case model::Provider::Anthropic: {
      c.model = s.models.anthropic;
      c.base_url = s.anthropicBaseUrl;
      auto key = provider_api_key(app, std::move(explicit_key), model::kAnthropicKeyId, "Anthropic");
      if (!key) return std::unexpected(std::move(key.error()));
      c.api_key = std::move(*key);
      break;
    }
    case model::Provider::Openai: {
      c.model = s.models.openai;
      c.base_url = s.openaiBaseUrl;
      c.official = openai_official_base(s.openaiBaseUrl);
      auto key = provider_api_key(app, std::move(explicit_key), model::kOpenaiKeyId, "OpenAI");
      if (!key) return std::unexpected(std::move(key.error()));
      c.api_key = std::move(*key);
      break;
    }
    // Needs no key: the vault is not opened, so this provider works while it is locked, and an
    // explicit key is ignored.
    case model::Provider::Ollama:
      c.model = s.models.ollama;
      c.base_url = s.ollamaBaseUrl;
      break;
  }
  return c;
}

// Keeps an API key from crossing the network in the clear: https passes, plain http passes for
// this machine alone. Ollama is let through at once because its requests carry no key.
std::expected<void, Error> check_key_transport(const ProviderClient& c) {
  if (c.provider == model::Provider::Ollama) return {};
  const std::string url = lower_ascii(c.base_url.substr(0, 8));
  if (url.starts_with("https://")) return {};
  if (url.starts_with("http://") && is_loopback_url(c.base_url)) return {};
  return std::unexpected(Error(UserError("ai.insecureUrl")
                                   .with_param("provider", provider_display_name(c.provider))
                                   .with_param("url", c.base_url)));
}

// Chooses the error the user sees, and the order of the tests decides when several apply: a
// truncated or unsupported answer first, then a spent budget, a refusal, the HTTP status, a
// transport failure, and last a bad response. A refusal that came with a status is thus shown as a
// refusal.
Error map_provider_error(const ProviderClient& client, const LlmFailure& f) {
  const std::string_view provider = provider_display_name(client.provider);
  if (f.special == LlmFailure::Special::Truncated) return Error(UserError("ai.truncated"));
  if (f.special == LlmFailure::Special::Unsupported) {
    return Error(UserError("ai.unsupported").with_source(Error::message(f.text)));
  }
  std::string message = f.text;
  if (f.body) {
    auto v = json::Value::parse(*f.body, nullptr, false);
    if (!v.is_discarded()) {
      const auto ptr = json::Value::json_pointer("/error/message");
      // Prefers the provider's own words: for the body {"error":{"message":"no credit"}} the cause
      // reads "no credit" instead of the status line with the raw body. The tests below still
      // search f.text, not this message.
      if (v.contains(ptr) && v[ptr].is_string()) message = v[ptr].get<std::string>();
    }
  }
  auto with = [&](UserError e) { return Error(std::move(e).with_source(Error::message(message))); };
  if (f.text.find(kOutOfBudget) != std::string::npos) return with(UserError("ai.truncated"));
  if (f.refusal || f.text.find(kFiltered) != std::string::npos) {
    return with(UserError("ai.refused").with_param("category", f.category.value_or("")));
  }
  if (f.status) {
    return with(UserError("ai.http")
                    .with_param("provider", provider)
                    .with_param("status", static_cast<std::uint64_t>(*f.status)));
  }
  if (f.transport)
    return with(UserError("ai.unreachable").with_param("provider", provider).with_param("url", client.base_url));
  return with(UserError("ai.badResponse"));
}

// Ollama speaks the Chat Completions format and so shares the OpenAI builder.
json::Value request_body(const ProviderClient& client, const ModelRequest& request) {
  return client.provider == model::Provider::Anthropic ? anthropic_body(client, request) : openai_body(client, request);
}

std::expected<HttpRequest, LlmFailure> build_http_request(const ProviderClient& client, const ModelRequest& request) {
  // Every option the copilot sets is in the adapter's table today; one outside it would be refused for
  // Ollama and left out, with a warning, for the others.
  const auto support = support_of(client.provider);
  const bool wants_effort = client.provider != model::Provider::Ollama;
  if (wants_effort && !support.effort) {
    if (client.provider == model::Provider::Ollama) {
      return std::unexpected(LlmFailure{.special = LlmFailure::Special::Unsupported,
                                        .text = "the provider cannot honour the reasoning effort"});
    }
    log::warn("halcyra::copilot", "option skipped: the provider cannot honour it");
  }
  HttpRequest r;
  r.url = endpoint_url(client);
  r.headers.emplace_back("Content-Type: application/json");
  r.headers.emplace_back(request.stream ? "Accept: text/event-stream" : "Accept: application/json");
  if (client.provider == model::Provider::Anthropic) {
    if (client.api_key) {
      // Joined inside a SecretString, so no ordinary string with the key is made here and left
      // behind unwiped.
      SecretString h("x-api-key: ");
      h.append(client.api_key->view());
      r.headers.push_back(std::move(h));
    }
    r.headers.emplace_back("anthropic-version: " + std::string(kAnthropicVersion));
  } else if (client.provider == model::Provider::Openai && client.api_key) {
    SecretString h("Authorization: Bearer ");
    h.append(client.api_key->view());
    r.headers.push_back(std::move(h));
  }
  // Tool output can contain bytes that are not valid UTF-8, on which dump throws by default; this
  // mode writes the replacement character for them instead.
  r.body = request_body(client, request).dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return r;
}

std::shared_ptr<HttpSink> make_call_sink(const ProviderClient& client, bool stream, rt::Sender<StreamItem> out) {
  // Copies the client field by field with no key in its place, so the sink is not handed one. The
  // order must follow the fields of ProviderClient.
  ProviderClient copy{client.provider, client.model, client.base_url, std::nullopt, client.official};
  return std::make_shared<CallSink>(std::move(copy), stream, std::move(out));
}

}  // namespace hal::copilot
