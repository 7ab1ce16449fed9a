#pragma once
// Internal: reading the arguments of the framework commands (argument shapes: docs/desktop-framework.md).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hal::desktop::detail {

// Reads one argument of a command; every error is the invalid-argument text.
class ArgReader {
 public:
  ArgReader(std::string command, const nlohmann::ordered_json& object)
      : command_(std::move(command)), object_(object) {}

  [[nodiscard]] std::expected<std::string, std::string> text(const char* key) const;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(const char* key) const;
  [[nodiscard]] std::expected<std::uint32_t, std::string> u32(const char* key) const;
  [[nodiscard]] std::expected<bool, std::string> flag(const char* key, bool absent) const;
  // An object (absent or null: the empty object).
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> object(const char* key) const;
  [[nodiscard]] std::string invalid(const char* key, const std::string& message) const;

 private:
  [[nodiscard]] const nlohmann::ordered_json* find(const char* key) const;
  std::string command_;
  const nlohmann::ordered_json& object_;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

struct FileDialog {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
};

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };

struct MessageDialog {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
};

// "plugin:dialog|open" and "plugin:dialog|save": {options: {title, defaultPath, filters, multiple, directory}}.
[[nodiscard]] std::expected<FileDialog, std::string> read_file_dialog(const std::string& command,
                                                                      const nlohmann::ordered_json& args);
// "plugin:dialog|message": {message, title, kind, buttons}.
[[nodiscard]] std::expected<MessageDialog, std::string> read_message_dialog(const std::string& command,
                                                                            const nlohmann::ordered_json& args);
// A glob that matches the extension in any letter case: "ini" -> "*.[iI][nN][iI]"; "*" -> "*".
[[nodiscard]] std::string extension_pattern(const std::string& extension);
// Event names: letters, digits, '-', '/', ':' and '_', at least one.
[[nodiscard]] bool is_event_name(const std::string& name);

}  // namespace hal::desktop::detail
