// Each provider end to end through the stand-in: streamed text into a saved chat, the requests it sees,
// tool calls, and every failure as its coded error.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/copilot/fixture.hpp"

namespace hal::copilot::test {
namespace {

using model::Provider;

struct ProviderCase {
  Provider provider;
  std::string dir;
  std::string base_suffix;  // appended to the stand-in's root
  std::string path;         // where the request must arrive
  std::vector<std::string> body_keys;
};

const std::vector<ProviderCase>& provider_cases() {
  static const std::vector<ProviderCase> cases{
      {Provider::Anthropic,
       "anthropic",
       "",
       "/v1/messages",
       {"model", "max_tokens", "system", "messages", "stream", "output_config", "fallbacks"}},
      {Provider::Openai,
       "openai",
       "/v1/",
       "/v1/chat/completions",
       {"model", "messages", "stream", "reasoning_effort", "max_tokens"}},
      {Provider::Ollama, "ollama", "", "/v1/chat/completions", {"model", "messages", "stream", "max_tokens"}},
  };
  return cases;
}

std::vector<std::string> keys_of(const json::Value& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

void store_keys(Copilot& c) {
  c.create_vault();
  c.ok("copilot_set_key", {{"provider", "anthropic"}, {"key", "  sk-ant-test  "}});
  c.ok("copilot_set_key", {{"provider", "openai"}, {"key", "sk-openai-test"}});
}

// The parts of the turn's error event, or null.
json::Value error_parts_of(EventChannel& ch) {
  for (const auto& e : ch.events()) {
    if (e["type"] == "error") return e["parts"];
  }
  return nullptr;
}

json::Value chat_file(Copilot& c, const std::string& id) {
  return json::Value::parse(testing::slurp_file(c.chats_dir() / (id + ".json")));
}

TEST(ProviderTurn, StreamsTextIntoANewSavedChat) {
  for (bool byte_per_write : {false, true}) {
    for (const auto& pc : provider_cases()) {
      SCOPED_TRACE(pc.dir + (byte_per_write ? " one byte per write" : ""));
      testing::ProviderPeer peer;
      Copilot c;
      store_keys(c);
      c.use(pc.provider, peer.base() + pc.base_suffix);
      auto r = sse(pc.dir, "text.sse");
      r.byte_per_write = byte_per_write;
      peer.push(r);
      auto ch = std::make_shared<EventChannel>();
      auto [good, reply] = c.send("hi", ch);
      ASSERT_TRUE(good) << reply;
      const std::string id = json::Value::parse(reply).get<std::string>();
      EXPECT_EQ(id.size(), 36u);

      const auto events = ch->events();
      ASSERT_EQ(ch->types(), (std::vector<std::string>{"chat", "text", "text", "done"}));
      EXPECT_EQ(events[0].dump(), "{\"type\":\"chat\",\"id\":\"" + id + "\",\"title\":\"hi\"}");
      EXPECT_EQ(events[1]["text"], "Hel");
      EXPECT_EQ(events[2]["text"], "lo");

      // The file: the key order, compact, the transcript and the history.
      const std::string text = testing::slurp_file(c.chats_dir() / (id + ".json"));
      EXPECT_TRUE(text.starts_with("{\"id\":\"" + id + "\",\"title\":\"hi\",\"created\":")) << text;
      EXPECT_EQ(text.find(' '), std::string::npos);
      const auto file = json::Value::parse(text);
      EXPECT_EQ(keys_of(file),
                (std::vector<std::string>{"id", "title", "created", "updated", "connection", "messages", "items"}));
      EXPECT_EQ(file["items"].dump(),
                "[{\"kind\":\"user\",\"text\":\"hi\"},{\"kind\":\"assistant\",\"text\":\"Hello\"}]");
      ASSERT_EQ(file["messages"].size(), 2u);
      EXPECT_EQ(file["messages"][0].dump(), "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}");
      EXPECT_EQ(file["messages"][1]["content"].dump(), "[{\"type\":\"text\",\"text\":\"Hello\"}]");
      EXPECT_EQ(file["messages"][1]["stop"], "stop");
      struct stat st {};
      ASSERT_EQ(::stat((c.chats_dir() / (id + ".json")).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);

      // The request.
      auto reqs = peer.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "POST");
      EXPECT_EQ(reqs[0].target, pc.path);
      const auto body = json::Value::parse(reqs[0].body);
      EXPECT_EQ(keys_of(body), pc.body_keys);
      EXPECT_EQ(body["stream"], true);
      std::string system;
      if (pc.provider == Provider::Anthropic) {
        EXPECT_EQ(reqs[0].headers["x-api-key"], "sk-ant-test");
        EXPECT_EQ(reqs[0].headers["anthropic-version"], "2023-06-01");
        EXPECT_FALSE(reqs[0].headers.contains("authorization"));
        EXPECT_EQ(body["max_tokens"], 16000);
        EXPECT_EQ(body["output_config"].dump(), "{\"effort\":\"medium\"}");
        EXPECT_EQ(body["fallbacks"], "default");
        system = body["system"];
        EXPECT_EQ(body["messages"].dump(), "[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}]");
      } else {
        EXPECT_FALSE(reqs[0].headers.contains("x-api-key"));
        if (pc.provider == Provider::Openai) {
          EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-openai-test");
          EXPECT_EQ(body["reasoning_effort"], "medium");
        } else {
          EXPECT_FALSE(reqs[0].headers.contains("authorization"));
        }
        EXPECT_EQ(body["max_tokens"], 16000);
        EXPECT_EQ(body["messages"][0]["role"], "system");
        system = body["messages"][0]["content"];
        EXPECT_EQ(body["messages"][1].dump(), "{\"role\":\"user\",\"content\":\"hi\"}");
      }
      EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 9);
      EXPECT_NE(system.find("\nNo session tab is focused; use list_sessions or list_connections when you need one.\n"),
                std::string::npos);
      EXPECT_TRUE(system.ends_with("\n- Answer in English."));
    }
  }
}

TEST(ProviderTurn, OllamaBaseUrlSpellingsReachTheSameEndpoint) {
  testing::ProviderPeer peer;
  Copilot c;
  for (const std::string suffix : {"", "/", "/v1", "/v1/", "/v1//"}) {
    SCOPED_TRACE(suffix);
    c.use(Provider::Ollama, peer.base() + suffix);
    peer.push(sse("ollama", "text.sse"));
    auto ch = std::make_shared<EventChannel>();
    ASSERT_TRUE(c.send("hi", ch).first);
    EXPECT_EQ(peer.requests().back().target, "/v1/chat/completions");
  }
  // An OpenAI base URL ending in "/v1" and several slashes is used without them.
  c.create_vault();
  c.ok("copilot_set_key", {{"provider", "openai"}, {"key", "k"}});
  c.use(Provider::Openai, peer.base() + "/v1///");
  peer.push(sse("openai", "text.sse"));
  ASSERT_TRUE(c.send("hi", std::make_shared<EventChannel>()).first);
  EXPECT_EQ(peer.requests().back().target, "/v1/chat/completions");
}

TEST(ProviderRules, BaseUrlsModelsAndKeyTransport) {
  EXPECT_TRUE(openai_official_base("https://api.openai.com"));
  EXPECT_TRUE(openai_official_base("https://api.openai.com/v1"));
  EXPECT_TRUE(openai_official_base("https://api.openai.com/other//"));
  EXPECT_FALSE(openai_official_base("https://api.openai.co"));
  EXPECT_FALSE(openai_official_base("http://127.0.0.1:8080/v1"));
  EXPECT_EQ(ollama_base_url("http://localhost:11434"), "http://localhost:11434/v1");
  EXPECT_EQ(ollama_base_url("http://localhost:11434/v1/"), "http://localhost:11434/v1");

  EXPECT_TRUE(wants_fallbacks("claude-opus-5"));
  EXPECT_TRUE(wants_fallbacks("claude-sonnet-5-5"));
  EXPECT_TRUE(wants_fallbacks("claude-sonnet-5-5-20260101"));
  EXPECT_TRUE(wants_fallbacks("claude-fable-5"));
  EXPECT_FALSE(wants_fallbacks("claude-sonnet-5"));
  EXPECT_FALSE(wants_fallbacks("claude-haiku-4"));
  // The official OpenAI origin gets the completion-tokens key; an OpenAI model named like Claude gets nothing.
  const Conversation msgs{user_text_message("x")};
  ProviderClient official{Provider::Openai, "claude-opus-5", "https://api.openai.com/v1", SecretString("k"), true};
  const auto body = request_body(official, ModelRequest{"sys", &msgs, nullptr, true});
  EXPECT_TRUE(body.contains("max_completion_tokens"));
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("fallbacks"));
  EXPECT_EQ(endpoint_url(official), "https://api.openai.com/v1/chat/completions");

  struct UrlCase {
    std::string url;
    bool allowed;
  };
  const std::vector<UrlCase> urls{
      {"https://api.anthropic.com", true},
      {"https://example.test:8443/x", true},
      {"http://localhost:8080", true},
      {"HTTP://LOCALHOST/v1", true},
      {"http://127.0.0.1:9", true},
      {"http://127.200.3.4/v1", true},
      {"http://[::1]:8080/v1", true},
      {"http://example.test", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.example.test/", false},
      {"http://localhost.example.test", false},
      {"http://127.0.0.1@example.test/", false},
      {"http://[::2]:80", false},
      {"ftp://127.0.0.1", false},
      {"api.anthropic.com", false},
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u.url);
    ProviderClient a{Provider::Anthropic, "m", u.url, SecretString("k"), false};
    auto r = check_key_transport(a);
    EXPECT_EQ(r.has_value(), u.allowed);
    if (!r) {
      EXPECT_EQ(error_parts(r.error())[0].to_json(),
                "{\"code\":\"ai.insecureUrl\",\"params\":{\"provider\":\"Anthropic\",\"url\":\"" + u.url + "\"}}");
    }
    ProviderClient o{Provider::Ollama, "m", u.url, std::nullopt, false};
    EXPECT_TRUE(check_key_transport(o).has_value());
  }
}

std::string anthropic_tool_sse(const std::string& id, const std::string& name, const std::string& args) {
  json::Value start = {
      {"type", "content_block_start"},
      {"index", 0},
      {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::Value::object()}}}};
  json::Value delta = {
      {"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", args}}}};
  return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"content\":[]}}\n\n"
         "event: content_block_start\ndata: " +
         start.dump() + "\n\n" + "event: content_block_delta\ndata: " + delta.dump() + "\n\n" +
         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

TEST(ProviderTools, SplitArgumentsIdsAndResultsInOrder) {
  for (bool byte_per_write : {false, true}) {
    for (Provider p : {Provider::Anthropic, Provider::Openai}) {
      const std::string dir = p == Provider::Anthropic ? "anthropic" : "openai";
      SCOPED_TRACE(dir + (byte_per_write ? " one byte per write" : ""));
      testing::ProviderPeer peer;
      Copilot c;
      store_keys(c);
      auto tools = std::make_shared<FixtureToolbox>();
      c.app.toolbox = tools;
      c.use(p, peer.base() + (p == Provider::Openai ? "/v1" : ""));
      auto r = sse(dir, "tools.sse");
      r.byte_per_write = byte_per_write;
      peer.push(r);
      peer.push(sse(dir, "text.sse"));
      auto ch = std::make_shared<EventChannel>();
      auto [good, reply] = c.send("look", ch);
      ASSERT_TRUE(good) << reply;
      ASSERT_EQ(tools->arguments_seen.size(), 2u);
      EXPECT_EQ(tools->arguments_seen[0].dump(), json::Value({{"text", "café ☕"}, {"n", 42}}).dump());
      EXPECT_EQ(tools->arguments_seen[1]["text"], "second");
      const std::vector<std::string> ids = p == Provider::Anthropic
                                               ? std::vector<std::string>{"toolu_01T1x1fJ34qAmk2tNTrN7Up6",
                                                                          "toolu_02AbCdEfGhIjKlMnOpQrStUv"}
                                               : std::vector<std::string>{"call_abc123", "call_def456"};
      EXPECT_EQ(tools->call_ids, ids);
      auto reqs = peer.requests();
      ASSERT_EQ(reqs.size(), 2u);
      const auto body = json::Value::parse(reqs[1].body);
      if (p == Provider::Anthropic) {
        const auto& msgs = body["messages"];
        ASSERT_EQ(msgs.size(), 3u);
        EXPECT_EQ(msgs[1]["content"][1]["type"], "tool_use");
        EXPECT_EQ(msgs[1]["content"][1]["id"], ids[0]);
        EXPECT_EQ(msgs[1]["content"][1]["input"]["text"], "café ☕");
        EXPECT_EQ(
            msgs[2]["content"].dump(),
            "[{\"type\":\"tool_result\",\"tool_use_id\":\"" + ids[0] +
                "\",\"content\":[{\"type\":\"text\",\"text\":\"café ☕\"}]},{\"type\":\"tool_result\",\"tool_use_id\":\"" +
                ids[1] + "\",\"content\":[{\"type\":\"text\",\"text\":\"second\"}]}]");
      } else {
        const auto& msgs = body["messages"];
        ASSERT_EQ(msgs.size(), 5u);  // system, user, assistant with calls, two tool messages
        EXPECT_EQ(msgs[2]["tool_calls"][0]["id"], ids[0]);
        EXPECT_EQ(json::Value::parse(msgs[2]["tool_calls"][0]["function"]["arguments"].get<std::string>())["n"], 42);
        EXPECT_EQ(msgs[3].dump(), "{\"role\":\"tool\",\"tool_call_id\":\"" + ids[0] + "\",\"content\":\"café ☕\"}");
        EXPECT_EQ(msgs[4]["tool_call_id"], ids[1]);
      }
      // The items: the text before the calls, each call's item by the provider's id, then the answer.
      const auto file = chat_file(c, json::Value::parse(reply).get<std::string>());
      std::vector<std::string> kinds;
      for (const auto& i : file["items"])
        kinds.push_back(i["kind"].get<std::string>() + (i.contains("id") ? ":" + i["id"].get<std::string>() : ""));
      std::vector<std::string> want{"user"};
      if (p == Provider::Anthropic) want.push_back("assistant");
      want.push_back("tool:" + ids[0]);
      want.push_back("tool:" + ids[1]);
      want.push_back("assistant");
      EXPECT_EQ(kinds, want);
      EXPECT_EQ(ch->types().back(), "done");
    }
  }
}

TEST(ProviderTools, ACallWithoutIdGetsAUuid) {
  testing::ProviderPeer peer;
  Copilot c;
  auto tools = std::make_shared<FixtureToolbox>();
  c.app.toolbox = tools;
  c.use(Provider::Ollama, peer.base());
  testing::PeerResponse r;
  r.chunks = {
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"echo\",\"arguments\":\"{}\"}}]}}]}\n\n",
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n", "data: [DONE]\n\n"};
  peer.push(r);
  peer.push(sse("ollama", "text.sse"));
  ASSERT_TRUE(c.send("x", std::make_shared<EventChannel>()).first);
  ASSERT_EQ(tools->call_ids.size(), 1u);
  auto id = Uuid::parse(tools->call_ids[0]);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), tools->call_ids[0]);
  EXPECT_EQ(id->bytes[6] >> 4, 4);
  const auto body = json::Value::parse(peer.requests()[1].body);
  EXPECT_EQ(body["messages"][3]["tool_call_id"], tools->call_ids[0]);
}

TEST(ProviderTools, OnlyTheTwoNewestScreenshotsAreSent) {
  for (Provider p : {Provider::Anthropic, Provider::Ollama}) {
    testing::ProviderPeer peer;
    Copilot c;
    store_keys(c);
    c.app.toolbox = std::make_shared<FixtureToolbox>();
    c.use(p, peer.base());
    for (int i = 0; i < 3; ++i) {
      testing::PeerResponse r;
      if (p == Provider::Anthropic) {
        r.chunks = {anthropic_tool_sse("toolu_img" + std::to_string(i), "image", "{}")};
      } else {
        r.chunks = {
            "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_img" +
                std::to_string(i) +
                "\",\"function\":{\"name\":\"image\",\"arguments\":\"{}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n",
            "data: [DONE]\n\n"};
      }
      peer.push(r);
    }
    peer.push(sse(p == Provider::Anthropic ? "anthropic" : "ollama", "text.sse"));
    auto [good, reply] = c.send("screens", std::make_shared<EventChannel>());
    ASSERT_TRUE(good);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 4u);
    const std::string last = reqs[3].body;
    auto count = [](const std::string& s, const std::string& what) {
      std::size_t n = 0;
      for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(last, "[older screenshot omitted]"), 1u);
    if (p == Provider::Anthropic) {
      EXPECT_EQ(count(last, "\"type\":\"image\""), 2u);
    } else {
      EXPECT_EQ(count(last, "data:image/png;base64,"), 2u);
      EXPECT_EQ(count(last, "Screenshot from tool call call_img"), 2u);
    }
    const std::string file = testing::slurp_file(c.chats_dir() /
                                                 (json::Value::parse(reply).get<std::string>() + ".json"));
    EXPECT_EQ(count(file, "\"type\":\"image\""), 3u);
    EXPECT_EQ(count(file, "[older screenshot omitted]"), 0u);
  }
}

struct ErrorCase {
  std::string name;
  Provider provider;
  std::function<void(testing::ProviderPeer&)> script;
  std::string parts;  // the error event's parts
  std::size_t requests = 1;
};

TEST(ProviderErrors, EachFailureArrivesAsItsCode) {
  using testing::PeerResponse;
  auto status_json = [](int status, std::string dir, std::string file,
                        std::vector<std::pair<std::string, std::string>> h = {}) {
    return [=](testing::ProviderPeer& peer) {
      auto r = json_body(status, dir, file);
      r.headers = h;
      peer.push(r);
    };
  };
  const std::vector<ErrorCase> cases{
      {"anthropic 401", Provider::Anthropic, status_json(401, "anthropic", "401.json"),
       R"([{"code":"ai.http","params":{"provider":"Anthropic","status":"401"}},{"text":"invalid x-api-key"}])"},
      {"openai 401", Provider::Openai, status_json(401, "openai", "401.json"),
       R"([{"code":"ai.http","params":{"provider":"OpenAI","status":"401"}},{"text":"Incorrect API key provided: sk-test. You can find your API key at https://platform.openai.com/account/api-keys."}])"},
      {"401 plain body", Provider::Openai,
       [](testing::ProviderPeer& peer) {
         PeerResponse r;
         r.status = 401;
         r.content_type = "text/plain";
         r.chunks = {"Unauthorized"};
         peer.push(r);
       },
       R"([{"code":"ai.http","params":{"provider":"OpenAI","status":"401"}},{"text":"HTTP status 401: Unauthorized"}])"},
      {"anthropic 429", Provider::Anthropic, status_json(429, "anthropic", "429.json", {{"retry-after", "30"}}),
       R"([{"code":"ai.http","params":{"provider":"Anthropic","status":"429"}},{"text":"Number of request tokens has exceeded your per-minute rate limit"}])"},
      {"openai 429", Provider::Openai, status_json(429, "openai", "429.json", {{"retry-after", "20"}}),
       R"([{"code":"ai.http","params":{"provider":"OpenAI","status":"429"}},{"text":"Rate limit reached for gpt-5.5 in organization org-test on requests per min (RPM): Limit 3, Used 3, Requested 1."}])"},
      {"openai 500", Provider::Openai, status_json(500, "openai", "500.json"),
       R"([{"code":"ai.http","params":{"provider":"OpenAI","status":"500"}},{"text":"The server had an error while processing your request. Sorry about that!"}])"},
      {"anthropic 529", Provider::Anthropic, status_json(529, "anthropic", "529.json"),
       R"([{"code":"ai.http","params":{"provider":"Anthropic","status":"529"}},{"text":"Overloaded"}])"},
      {"ollama 404", Provider::Ollama, status_json(404, "ollama", "404.json"),
       R"([{"code":"ai.http","params":{"provider":"Ollama","status":"404"}},{"text":"model \"qwen2.5vl\" not found, try pulling it first"}])"},
      {"mid-stream error event", Provider::Anthropic,
       [](testing::ProviderPeer& peer) { peer.push(sse("anthropic", "error_event.sse")); },
       R"([{"code":"ai.badResponse","params":{}},{"text":"Overloaded"}])"},
      {"cut mid-stream", Provider::Anthropic,
       [](testing::ProviderPeer& peer) {
         auto r = sse("anthropic", "text.sse");
         r.cut_after = 700;
         peer.push(r);
       },
       R"([{"code":"ai.truncated","params":{}}])"},
      {"openai cut before [DONE]", Provider::Openai,
       [](testing::ProviderPeer& peer) {
         auto r = sse("openai", "text.sse");
         r.chunks.pop_back();
         peer.push(r);
       },
       R"([{"code":"ai.truncated","params":{}}])"},
      {"refused by filter", Provider::Anthropic,
       [](testing::ProviderPeer& peer) { peer.push(sse("anthropic", "refusal.sse")); },
       R"([{"code":"ai.refused","params":{"category":""}},{"text":"the model gave no answer: the provider filtered the response — the content, not the budget, is what it objected to"}])"},
      {"openai content filter", Provider::Openai,
       [](testing::ProviderPeer& peer) { peer.push(sse("openai", "content_filter.sse")); },
       R"([{"code":"ai.refused","params":{"category":""}},{"text":"the model gave no answer: the provider filtered the response — the content, not the budget, is what it objected to"}])"},
      {"length with text", Provider::Anthropic,
       [](testing::ProviderPeer& peer) { peer.push(sse("anthropic", "max_tokens.sse")); },
       R"([{"code":"ai.truncated","params":{}}])"},
  };
  for (const auto& ec : cases) {
    SCOPED_TRACE(ec.name);
    testing::ProviderPeer peer;
    Copilot c;
    store_keys(c);
    c.use(ec.provider, peer.base());
    ec.script(peer);
    auto ch = std::make_shared<EventChannel>();
    auto [good, reply] = c.send("hi", ch);
    ASSERT_TRUE(good) << reply;
    EXPECT_EQ(error_parts_of(*ch).dump(), ec.parts);
    auto types = ch->types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[types.size() - 2], "error");
    EXPECT_EQ(types.back(), "done");
    EXPECT_EQ(peer.requests().size(), ec.requests);
    // The user's message stays in the history; a cut answer with text keeps it too.
    const auto file = chat_file(c, json::Value::parse(reply).get<std::string>());
    EXPECT_EQ(file["messages"][0]["content"][0]["text"], "hi");
    if (ec.name == "length with text") {
      ASSERT_EQ(file["messages"].size(), 2u);
      EXPECT_EQ(file["messages"][1]["stop"], "length");
    }
  }
}

TEST(ProviderErrors, TransportFailuresAndKeys) {
  // A port nobody listens on.
  std::uint16_t closed = 0;
  {
    testing::ProviderPeer gone;
    closed = gone.port();
  }
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed);
  testing::ProviderPeer plain;
  struct Case {
    std::string name;
    Provider provider;
    std::string base;
    std::string parts;
  };
  const std::vector<Case> cases{
      {"refused ollama", Provider::Ollama, closed_url,
       R"({"code":"ai.unreachable","params":{"provider":"Ollama","url":")" + closed_url + R"("}})"},
      {"refused openai", Provider::Openai, closed_url + "/v1",
       R"({"code":"ai.unreachable","params":{"provider":"OpenAI","url":")" + closed_url + R"(/v1"}})"},
      {"https to a plain server", Provider::Anthropic, "https://127.0.0.1:" + std::to_string(plain.port()),
       R"({"code":"ai.unreachable","params":{"provider":"Anthropic","url":"https://127.0.0.1:)" +
           std::to_string(plain.port()) + R"("}})"},
      {"insecure", Provider::Anthropic, "http://192.0.2.1:80",
       R"({"code":"ai.insecureUrl","params":{"provider":"Anthropic","url":"http://192.0.2.1:80"}})"},
  };
  Copilot c;
  store_keys(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.use(k.provider, k.base);
    auto ch = std::make_shared<EventChannel>();
    ASSERT_TRUE(c.send("hi", ch).first);
    auto parts = error_parts_of(*ch);
    ASSERT_TRUE(parts.is_array());
    EXPECT_EQ(parts[0].dump(), k.parts);
  }
  EXPECT_TRUE(plain.requests().empty());

  // No key; a locked vault; Ollama unaffected by the vault.
  c.ok("copilot_set_key", {{"provider", "anthropic"}, {"key", "   "}});
  c.use(Provider::Anthropic, "http://127.0.0.1:9");
  auto ch = std::make_shared<EventChannel>();
  auto [good, reply] = c.send("hi", ch);
  ASSERT_TRUE(good);
  EXPECT_EQ(error_parts_of(*ch).dump(), R"([{"code":"ai.noKey","params":{"provider":"Anthropic"}}])");
  EXPECT_EQ(chat_file(c, json::Value::parse(reply).get<std::string>())["messages"].dump(),
            R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
  c.lock_vault();
  ch = std::make_shared<EventChannel>();
  ASSERT_TRUE(c.send("hi", ch).first);
  EXPECT_EQ(error_parts_of(*ch)[0]["code"], "vault.locked");
  testing::ProviderPeer ollama;
  ollama.push(sse("ollama", "text.sse"));
  c.use(Provider::Ollama, ollama.base());
  ch = std::make_shared<EventChannel>();
  ASSERT_TRUE(c.send("hi", ch).first);
  EXPECT_EQ(ch->types(), (std::vector<std::string>{"chat", "text", "text", "done"}));
}

TEST(ProviderErrors, IdleLimitAndTurnLimit) {
  {
    testing::ProviderPeer peer;
    Copilot c(llm::ClientOptions{.idle_timeout = std::chrono::milliseconds(300)});
    c.use(Provider::Ollama, peer.base());
    auto r = sse("ollama", "text.sse");
    r.pause = std::chrono::milliseconds(1500);
    peer.push(r);
    auto ch = std::make_shared<EventChannel>();
    ASSERT_TRUE(c.send("hi", ch).first);
    EXPECT_EQ(error_parts_of(*ch)[0]["code"], "ai.unreachable");
  }
  testing::ProviderPeer peer;
  Copilot c;
  c.app.toolbox = std::make_shared<FixtureToolbox>();
  c.use(Provider::Ollama, peer.base());
  for (int i = 0; i < 31; ++i) {
    testing::PeerResponse r;
    r.chunks = {
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c" + std::to_string(i) +
            "\",\"function\":{\"name\":\"echo\",\"arguments\":\"{}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n",
        "data: [DONE]\n\n"};
    peer.push(r);
  }
  auto ch = std::make_shared<EventChannel>();
  auto [good, reply] = c.send("loop", ch);
  ASSERT_TRUE(good);
  EXPECT_EQ(peer.requests().size(), 30u);
  EXPECT_EQ(error_parts_of(*ch).dump(),
            R"([{"code":"ai.badResponse","params":{}},{"text":"reached the limit of 30 model calls in one turn"}])");
}

TEST(ProviderTls, TrustedThroughTheTestCa) {
  testing::ProviderPeer peer(true);
  Copilot c(llm::ClientOptions{.ca_file = peer.ca_file()});
  store_keys(c);
  c.use(Provider::Anthropic, peer.base());
  peer.push(sse("anthropic", "text.sse"));
  auto ch = std::make_shared<EventChannel>();
  ASSERT_TRUE(c.send("hi", ch).first);
  EXPECT_EQ(ch->types(), (std::vector<std::string>{"chat", "text", "text", "done"}));
  // Without the CA the same server is refused.
  Copilot other;
  store_keys(other);
  other.use(Provider::Anthropic, peer.base());
  ch = std::make_shared<EventChannel>();
  ASSERT_TRUE(other.send("hi", ch).first);
  EXPECT_EQ(error_parts_of(*ch)[0]["code"], "ai.unreachable");
}

TEST(ConnectivityTest, OneShotWithPassedOrStoredKey) {
  testing::ProviderPeer peer;
  Copilot c;
  c.create_vault();
  c.use(Provider::Openai, "https://unused.test");
  const std::string before = testing::slurp_file(c.app.state->settings_path());
  auto input = [&](const std::string& provider, const std::string& base) {
    return json::Value{{"provider", provider},
                       {"models", {{"anthropic", "claude-x"}, {"openai", "gpt-x"}, {"ollama", "q"}}},
                       {"openaiBaseUrl", "  " + base + "  "},
                       {"ollamaBaseUrl", base},
                       {"approval", "auto"},
                       {"mcpEnabled", true},
                       {"mcpPort", 1}};
  };
  peer.push(json_body(200, "openai", "oneshot.json"));
  auto [good, reply] = c.call("copilot_test",
                              {{"settings", input("openai", peer.base() + "/v1")}, {"apiKey", " sk-passed "}});
  ASSERT_TRUE(good) << reply;
  EXPECT_EQ(reply, "\"Pong, not OK\"");
  auto req = peer.requests().back();
  EXPECT_EQ(req.headers["authorization"], "Bearer sk-passed");
  const auto body = json::Value::parse(req.body);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["model"], "gpt-x");
  EXPECT_EQ(
      body["messages"].dump(),
      R"([{"role":"system","content":"You are a connectivity test. Reply with the single word OK."},{"role":"user","content":"ping"}])");

  // A passed key works with the vault locked; a blank one needs the stored key.
  c.lock_vault();
  c.app.state->update([&](model::Settings& s) {
    s.anthropicBaseUrl = peer.base();
    return 0;
  });
  peer.push(json_body(200, "anthropic", "oneshot.json"));
  std::tie(good, reply) = c.call("copilot_test", {{"settings", input("anthropic", "x")}, {"apiKey", "sk-a"}});
  ASSERT_TRUE(good) << reply;
  EXPECT_EQ(reply, "\"OK.\"");
  EXPECT_EQ(peer.requests().back().headers["x-api-key"], "sk-a");
  std::tie(good, reply) = c.call("copilot_test", {{"settings", input("anthropic", "x")}, {"apiKey", "   "}});
  EXPECT_FALSE(good);
  EXPECT_NE(reply.find("vault.locked"), std::string::npos);
  std::tie(good, reply) = c.call("copilot_test", {{"settings", input("openai", peer.base())}});
  EXPECT_FALSE(good);
  EXPECT_NE(reply.find("vault.locked"), std::string::npos);
  EXPECT_EQ(testing::slurp_file(c.app.state->settings_path()), before);
  EXPECT_EQ(c.app.state->settings().approval, model::ApprovalMode::Ask);
}

}  // namespace
}  // namespace hal::copilot::test
