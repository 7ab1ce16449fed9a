#pragma once
// The copilot's settings: the stored settings ("copilot-settings.json"), what the settings form sends, what the
// front-end is shown, and the state of the local MCP server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/mapping.hpp"
#include "core/model/part_json.hpp"

namespace hal::model {

enum class Provider { Anthropic, Openai, Ollama };
// When agent tool calls wait for the user: before every one, before all but read-only commands, never.
enum class ApprovalMode { Ask, Dangerous, Auto };

// The model to ask each provider for.
struct Models {
  std::string anthropic;
  std::string openai;
  std::string ollama;
  friend bool operator==(const Models&, const Models&) = default;
};

// A new MCP bearer token: 24 random bytes as 48 lower-case hexadecimal digits.
std::string new_mcp_token();

// The stored settings, read from "copilot-settings.json" with json::from_slice. Every key of the file is
// optional: what it lacks comes from one `defaults()`; an array form may end early for the same reason.
struct Settings {
  Provider provider = Provider::Anthropic;
  Models models;
  std::string anthropicBaseUrl;
  std::string openaiBaseUrl;
  std::string ollamaBaseUrl;
  ApprovalMode approval = ApprovalMode::Ask;
  bool mcpEnabled = false;
  std::uint16_t mcpPort = 0;
  std::string mcpToken;

  // The default settings, with a fresh token at every call.
  static Settings defaults();
  // The exact content of "copilot-settings.json": two-space indentation, no line break at the end.
  [[nodiscard]] std::string file_text() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings as the front-end's form sends them; every key is required.
struct SettingsInput {
  Provider provider = Provider::Anthropic;
  Models models;
  std::string openaiBaseUrl;
  std::string ollamaBaseUrl;
  ApprovalMode approval = ApprovalMode::Ask;
  bool mcpEnabled = false;
  std::uint16_t mcpPort = 0;
};

// Whether the vault holds an API key, per provider that needs one.
struct KeysSaved {
  bool anthropic = false;
  bool openai = false;
};

// The local MCP server's state as the front-end sees it; also the payload of "mcp-status".
struct McpStatus {
  bool enabled = false;
  std::uint16_t port = 0;
  std::string token;
  bool running = false;
  std::optional<std::vector<Part>> error;  // the parts of the last failure
};

// The settings as the front-end is shown them: no API key, no Anthropic address; the MCP switch, port and
// token only inside `mcp`.
struct SettingsView {
  Provider provider = Provider::Anthropic;
  Models models;
  std::string openaiBaseUrl;
  std::string ollamaBaseUrl;
  ApprovalMode approval = ApprovalMode::Ask;
  KeysSaved keysSaved;
  McpStatus mcp;
};

}  // namespace hal::model

template <>
struct hal::json::EnumNames<hal::model::Provider> {
  static constexpr std::array<std::string_view, 3> names{"anthropic", "openai", "ollama"};
};
template <>
struct hal::json::EnumNames<hal::model::ApprovalMode> {
  static constexpr std::array<std::string_view, 3> names{"ask", "dangerous", "auto"};
};

template <>
struct hal::json::Record<hal::model::Models> {
  using T = hal::model::Models;
  static constexpr std::string_view name = "Models";
  static constexpr auto fields = std::tuple{
      field("anthropic", &T::anthropic),
      field("openai", &T::openai),
      field("ollama", &T::ollama),
  };
};

template <>
struct hal::json::Record<hal::model::Settings> {
  using T = hal::model::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("provider", &T::provider),
      field("models", &T::models),
      field("anthropicBaseUrl", &T::anthropicBaseUrl),
      field("openaiBaseUrl", &T::openaiBaseUrl),
      field("ollamaBaseUrl", &T::ollamaBaseUrl),
      field("approval", &T::approval),
      field("mcpEnabled", &T::mcpEnabled),
      field("mcpPort", &T::mcpPort),
      field("mcpToken", &T::mcpToken),
  };
  static T make_default() { return T::defaults(); }
};

template <>
struct hal::json::Record<hal::model::SettingsInput> {
  using T = hal::model::SettingsInput;
  static constexpr std::string_view name = "SettingsInput";
  static constexpr auto fields = std::tuple{
      field("provider", &T::provider),
      field("models", &T::models),
      field("openaiBaseUrl", &T::openaiBaseUrl),
      field("ollamaBaseUrl", &T::ollamaBaseUrl),
      field("approval", &T::approval),
      field("mcpEnabled", &T::mcpEnabled),
      field("mcpPort", &T::mcpPort),
  };
};

template <>
struct hal::json::Record<hal::model::KeysSaved> {
  using T = hal::model::KeysSaved;
  static constexpr std::string_view name = "KeysSaved";
  static constexpr auto fields = std::tuple{
      field("anthropic", &T::anthropic),
      field("openai", &T::openai),
  };
};

template <>
struct hal::json::Record<hal::model::McpStatus> {
  using T = hal::model::McpStatus;
  static constexpr std::string_view name = "McpStatus";
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled), field("port", &T::port),   field("token", &T::token),
      field("running", &T::running), field("error", &T::error),
  };
};

template <>
struct hal::json::Record<hal::model::SettingsView> {
  using T = hal::model::SettingsView;
  static constexpr std::string_view name = "SettingsView";
  static constexpr auto fields = std::tuple{
      field("provider", &T::provider),
      field("models", &T::models),
      field("openaiBaseUrl", &T::openaiBaseUrl),
      field("ollamaBaseUrl", &T::ollamaBaseUrl),
      field("approval", &T::approval),
      field("keysSaved", &T::keysSaved),
      field("mcp", &T::mcp),
  };
};
