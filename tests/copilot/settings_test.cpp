// The settings file, the settings view, the provider keys and the MCP restart hook.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/runtime/file_io.hpp"
#include "tests/copilot/fixture.hpp"

namespace hal::copilot::test {
namespace {

// Builds the "settings" argument for copilot_save_settings. The padding is deliberate: after a
// save, ViewKeysAndSaving expects the OpenAI URL trimmed but the model name " a " kept as typed.
// There is no mcpToken or anthropicBaseUrl here, so a save has to carry those over from the
// current settings.
json::Value input(bool mcp, std::uint16_t port, std::string approval = "ask") {
  return json::Value{{"provider", "openai"},
                     {"models", {{"anthropic", " a "}, {"openai", "o"}, {"ollama", "l"}}},
                     {"openaiBaseUrl", " \n https://example.test/v1 \t"},
                     {"ollamaBaseUrl", "http://127.0.0.1:11434"},
                     {"approval", approval},
                     {"mcpEnabled", mcp},
                     {"mcpPort", port}};
}

TEST(CopilotSettings, MissingFileIsWrittenWithDefaults) {
  testing::TempDir dir;
  auto st = CopilotState::create(dir.path());
  const auto path = dir.path() / "copilot-settings.json";
  const auto text = testing::slurp_file(path);
  const auto file = json::Value::parse(text);
  // input() supplies only seven keys; the file also holds values such as mcpToken that a save does
  // not send.
  EXPECT_EQ(file.size(), 9u);
  EXPECT_EQ(file["approval"], "ask");
  EXPECT_EQ(file["mcpEnabled"], false);
  EXPECT_EQ(file["mcpPort"], 47821);
  EXPECT_EQ(file["mcpToken"].get<std::string>().size(), 48u);
  EXPECT_EQ(text, st->settings().file_text());
  struct stat s {};
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  // The mask drops the file type bits, and the exact match fails on any group or other permission.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_FALSE(st->settings_error().has_value());
  // A partial file is completed and rewritten canonically, unknown keys dropped.
  write_file_atomic(path, R"({"approval": "auto", "theme": "dark"})").value();
  // A second state on the same directory reads the file afresh, while st still holds the earlier
  // defaults.
  auto again = CopilotState::create(dir.path());
  EXPECT_EQ(again->settings().approval, model::ApprovalMode::Auto);
  EXPECT_EQ(testing::slurp_file(path), again->settings().file_text());
  EXPECT_EQ(testing::slurp_file(path).find("theme"), std::string::npos);
}

TEST(CopilotSettings, AnInvalidFileIsLeftInPlaceUntilASave) {
  // In order: an unknown approval mode, a port above the 16-bit limit of 65535, an incomplete
  // models object, a duplicate key, text after the document, and an empty file, which counts as
  // invalid and not as missing.
  const std::vector<std::string> bad{R"({"approval": "never"})",
                                     R"({"mcpPort": 70000})",
                                     R"({"models": {"anthropic": "x"}})",
                                     R"({"approval":"ask","approval":"auto"})",
                                     "{} trailing",
                                     ""};
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    Copilot c;
    // A copy of the path, so it stays valid when the state is replaced two lines below.
    const auto path = c.app.state->settings_path();
    write_file_atomic(path, content).value();
    // The state is created again because the fixture's own one was set up before the bad content
    // was written.
    c.app.state = CopilotState::create(path.parent_path());
    EXPECT_EQ(testing::slurp_file(path), content);
    // The default mode applies even where the file names another, as in the duplicate key case
    // that ends with "auto".
    EXPECT_EQ(c.app.state->settings().approval, model::ApprovalMode::Ask);
    auto view = json::Value::parse(c.ok("copilot_settings"));
    // end() is one past the last member, so it is stepped back to check that the error comes after
    // the ordinary keys.
    auto last = view.end();
    --last;
    EXPECT_EQ(last.key(), "settingsError");
    EXPECT_EQ(view["settingsError"][0]["code"], "file.parse");
    EXPECT_EQ(view["settingsError"][0]["params"]["path"], path.string());
    // The first save writes the file and the view is the plain one again.
    auto saved = json::Value::parse(c.ok("copilot_save_settings", {{"settings", input(false, 47821)}}));
    EXPECT_FALSE(saved.contains("settingsError"));
    EXPECT_EQ(json::Value::parse(testing::slurp_file(path))["provider"], "openai");
  }
}

TEST(CopilotSettings, ViewKeysAndSaving) {
  Copilot c;
  auto view = json::Value::parse(c.ok("copilot_settings"));
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // The vector comparison checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "models", "openaiBaseUrl", "ollamaBaseUrl", "approval",
                                            "keysSaved", "mcp"}));
  EXPECT_EQ(view["keysSaved"].dump(), R"({"anthropic":false,"openai":false})");
  EXPECT_EQ(view["mcp"]["token"], c.app.state->settings().mcpToken);

  // Keys: no vault, then stored trimmed, removed by blanks or null, Ollama ignored.
  auto [good, reply] = c.call("copilot_set_key", {{"provider", "openai"}, {"key", "k"}});
  EXPECT_FALSE(good);
  EXPECT_NE(reply.find("vault.missing"), std::string::npos);
  c.create_vault();
  view = json::Value::parse(c.ok("copilot_set_key", {{"provider", "openai"}, {"key", "  sk-1 \n"}}));
  EXPECT_EQ(view["keysSaved"].dump(), R"({"anthropic":false,"openai":true})");
  EXPECT_EQ(c.data().vault.lock()->secret(model::kOpenaiKeyId)->view(), "sk-1");
  c.ok("copilot_set_key", {{"provider", "ollama"}, {"key", "x"}});
  view = json::Value::parse(c.ok("copilot_set_key", {{"provider", "openai"}, {"key", " "}}));
  EXPECT_EQ(view["keysSaved"]["openai"], false);
  c.ok("copilot_set_key", {{"provider", "anthropic"}, {"key", "sk-a"}});
  // The key is left out altogether here, which removes the stored one just as a blank did for
  // OpenAI.
  view = json::Value::parse(c.ok("copilot_set_key", {{"provider", "anthropic"}}));
  EXPECT_EQ(view["keysSaved"]["anthropic"], false);
  // No key ever reaches the settings file.
  EXPECT_EQ(testing::slurp_file(c.app.state->settings_path()).find("sk-"), std::string::npos);

  // The MCP hook: only when the switch or the port changes.
  int restarts = 0;
  // The count rises only when the coroutine body runs, so it shows that the hook was really
  // executed and not merely called.
  c.app.mcp_restart = [&restarts](CopilotApp&) -> rt::Task<void> {
    ++restarts;
    co_return;
  };
  const auto token = c.app.state->settings().mcpToken;
  // Switch and port match the current values (off, 47821) and only the approval differs, so the
  // count stays 0.
  view = json::Value::parse(c.ok("copilot_save_settings", {{"settings", input(false, 47821, "auto")}}));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(view["openaiBaseUrl"], "https://example.test/v1");
  EXPECT_EQ(view["models"]["anthropic"], " a ");
  EXPECT_EQ(view["approval"], "auto");
  // The port goes from 47821 to 5000 with the switch still off: the first restart.
  c.ok("copilot_save_settings", {{"settings", input(false, 5000)}});
  EXPECT_EQ(restarts, 1);
  // Now the port stays at 5000 and only the switch flips: the second restart.
  c.ok("copilot_save_settings", {{"settings", input(true, 5000)}});
  EXPECT_EQ(restarts, 2);
  const auto s = c.app.state->settings();
  EXPECT_EQ(s.mcpToken, token);
  EXPECT_EQ(s.anthropicBaseUrl, "https://api.anthropic.com");
  EXPECT_EQ(testing::slurp_file(c.app.state->settings_path()), s.file_text());
}

// Eight threads each change the port and save ten times. A save that wrote an older snapshot after
// a newer one would leave the file behind the settings in memory.
TEST(CopilotSettings, OverlappingSavesEndWithTheNewest) {
  Copilot c;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&c, i] {
      for (int n = 0; n < 10; ++n) {
        c.app.state->update([&](model::Settings& s) {
          // Each update gets its own port from 1000 to 1079, for example 1034 for i = 3 and n = 4,
          // so a stale file cannot match by chance.
          s.mcpPort = static_cast<std::uint16_t>(1000 + i * 10 + n);
          return 0;
        });
        (void)c.app.state->save_settings();
      }
    });
  }
  // All writers must finish before the comparison, or the file and the settings could still change
  // between the two reads.
  for (auto& t : threads) t.join();
  // No fixed port is expected, since thread timing decides which update comes last; only agreement
  // between file and memory counts.
  EXPECT_EQ(testing::slurp_file(c.app.state->settings_path()), c.app.state->settings().file_text());
}

}  // namespace
}  // namespace hal::copilot::test
