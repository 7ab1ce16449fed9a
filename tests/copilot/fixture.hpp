#pragma once
// A copilot over a temporary data folder: the application with every command (the real vault, created so keys
// can be stored, and the copilot state), an HTTP client of its own, the provider stand-in, and a channel that
// keeps every event.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "core/copilot/state.hpp"
#include "core/copilot/toolbox.hpp"
#include "core/copilot/turn.hpp"
#include "core/model/json_string.hpp"
#include "platform/llm/http_client.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/provider_peer.hpp"
#include "tests/support/recording_channel.hpp"
#include "tests/support/temp_dir.hpp"

namespace hal::copilot::test {

namespace fs = std::filesystem;

inline fs::path providers_data() { return fs::path(HALCYRA_TEST_DATA) / "providers"; }

// Keeps every JSON event; waits for the one that ends a turn.
class EventChannel : public testing::RecordingChannel {
 public:
  std::vector<json::Value> events() { return messages(); }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["type"].get<std::string>());
    return out;
  }
  // Waits for an event of the type; false after the deadline.
  bool wait_for(const std::string& type, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    return wait_for_message([&](const json::Value& e) { return e["type"] == type; }, deadline);
  }
};

inline std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

class Copilot {
 public:
  explicit Copilot(llm::ClientOptions options = {})
      : application_(build(dir_.path(), std::move(options))), app(application_->copilot) {
    // The copilot's own tests: a turn sends tools only when a test gives it a tool box, and saving the
    // settings starts no MCP server.
    app.toolbox.reset();
    app.mcp_restart = nullptr;
  }
  ~Copilot() { application_->runtime().join(); }

  void create_vault() { ASSERT_TRUE(data().vault.create("vault-password-1", false).has_value()); }
  void lock_vault() { ASSERT_TRUE(data().vault.lock()->lock().has_value()); }

  // Points the chosen provider at the stand-in.
  void use(model::Provider provider, const std::string& base) {
    app.state->update([&](model::Settings& s) {
      s.provider = provider;
      if (provider == model::Provider::Anthropic) s.anthropicBaseUrl = base;
      if (provider == model::Provider::Openai) s.openaiBaseUrl = base;
      if (provider == model::Provider::Ollama) s.ollamaBaseUrl = base;
      return 0;
    });
  }

  std::pair<bool, std::string> call(const std::string& name, const json::Value& payload,
                                    session::ChannelPtr channel = nullptr) {
    auto r = std::make_shared<app::Capture>();
    app::Request req{name, payload, r, [channel](std::uint64_t) -> session::ChannelPtr { return channel; }};
    application_->dispatcher().dispatch(std::move(req));
    return r->get();
  }
  std::string ok(const std::string& name, const json::Value& payload = json::Value::object()) {
    auto [good, reply] = call(name, payload);
    EXPECT_TRUE(good) << name << ": " << reply;
    return reply;
  }

  // One copilot_send; the reply (the chat id as JSON text, or the rejection).
  std::pair<bool, std::string> send(const std::string& text, std::shared_ptr<EventChannel> channel,
                                    std::optional<Uuid> chat = std::nullopt) {
    json::Value p = {{"text", text}, {"lang", "en"}, {"onEvent", "__CHANNEL__:1"}};
    if (chat) p["chatId"] = chat->to_string();
    return call("copilot_send", p, std::move(channel));
  }

  fs::path chats_dir() const { return app.state->chats_dir(); }
  app::DataState& data() { return application_->data(); }
  rt::Runtime& runtime() { return application_->runtime(); }

 private:
  static std::unique_ptr<app::Application> build(const fs::path& dir, llm::ClientOptions options) {
    auto built = app::Application::create({.data_dir = dir,
                                           .kdf = vault::KdfParams{64, 1, 1},
                                           .workers = 2,
                                           .blocking = 2,
                                           .http = llm::make_http_client(std::move(options))});
    EXPECT_TRUE(built.has_value()) << built.error().display();
    return std::move(*built);
  }

  testing::TempDir dir_{"halcyra-copilot"};
  std::unique_ptr<app::Application> application_;

 public:
  CopilotApp& app;
};

// A tool box with an "echo" tool (answers its "text"), an "image" tool (a one-pixel PNG) and a "slow" tool
// that runs until the turn stops. Each call asks through the approval map when `ask` is set, reports its item
// like the agent tools do, and counts its runs.
class FixtureToolbox : public Toolbox {
 public:
  std::vector<ToolDef> definitions() const override {
    json::Value schema = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    return {{"echo", "Answers its text.", schema},
            {"image", "Takes a screenshot.", json::Value{{"type", "object"}}},
            {"slow", "Runs until stopped.", json::Value{{"type", "object"}}},
            {"stop", "Stops its own turn, then answers.", json::Value{{"type", "object"}}}};
  }

  rt::Task<ToolOutput> call(std::shared_ptr<SharedHost> host, std::string call_id, std::string tool,
                            json::Value arguments) override {
    model::ToolItem item{call_id,
                         tool,
                         describe_tool_call(host->app(), tool, arguments, host->focused()),
                         model::ToolStatus::Pending,
                         std::nullopt,
                         model::ToolSource::Copilot};
    host->flush_text();
    host->emit_tool_item(item);
    {
      std::lock_guard lock(mu);
      call_ids.push_back(call_id);
      arguments_seen.push_back(arguments);
    }
    if (ask) {
      const Uuid request = Uuid::random();
      auto [answer, once] = ApprovalAnswer::make();
      host->app().state->approvals.insert(request, PendingApproval{host->chat_id(), std::move(answer)});
      host->send(model::CopilotApproval{request, call_id});
      auto approved = co_await once.wait();
      (void)host->app().state->approvals.remove(request);
      if (!approved) co_return ToolOutput{};  // cancelled: the turn's end closes the item
      if (!*approved) {
        item.status = model::ToolStatus::Denied;
        host->emit_tool_item(item);
        co_return ToolOutput{{TextContent{"The user denied this action. Do not retry it unless they ask."}}, true};
      }
    }
    item.status = model::ToolStatus::Running;
    host->emit_tool_item(item);
    ToolOutput out;
    if (tool == "echo") {
      out.content.push_back(TextContent{arguments.value("text", "")});
    } else if (tool == "image") {
      static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
      out.content.push_back(TextContent{"screen"});
      out.content.push_back(png_image_content(png));
    } else if (tool == "stop") {
      // The user's Stop lands while the call ends on its own: the call's answer is ready with the stop.
      host->app().state->stop_chat(host->chat_id());
      out.content.push_back(TextContent{"stopped"});
    } else if (tool == "slow") {
      rt::Once<bool> never;
      (void)co_await never.wait();  // ends only when cancelled
      co_return ToolOutput{};
    } else {
      item.status = model::ToolStatus::Error;
      item.output = "agent.unknownTool (tool=" + tool + ")";
      host->emit_tool_item(item);
      co_return ToolOutput{{TextContent{*item.output}}, true};
    }
    item.status = model::ToolStatus::Done;
    item.output = tool_output_summary(out.content);
    host->emit_tool_item(item);
    ++runs;
    co_return out;
  }

  bool ask = false;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<std::string> call_ids;
  std::vector<json::Value> arguments_seen;
};

// Responses of the stand-in from the transcripts.
inline testing::PeerResponse sse(const std::string& provider, const std::string& file) {
  testing::PeerResponse r;
  r.chunks = testing::transcript_chunks(providers_data() / provider / file);
  return r;
}
inline testing::PeerResponse json_body(int status, const std::string& provider, const std::string& file) {
  testing::PeerResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.chunks = {testing::slurp_file(providers_data() / provider / file)};
  return r;
}

}  // namespace hal::copilot::test
