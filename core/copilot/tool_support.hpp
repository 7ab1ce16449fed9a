#pragma once
// What the agent tools, the copilot turn and the system prompt share: choosing and checking the session a
// tool call acts on, screenshot coordinates, the texts given to the model and shown in the chat, and the
// tool-result helpers.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/json_reader.hpp"
#include "core/model/uuid.hpp"
#include "core/rdp/command.hpp"
#include "core/session/registry.hpp"
#include "core/ssh_session/handles.hpp"

namespace hal::copilot {

struct CopilotApp;

struct TextContent {
  std::string text;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};
struct ImageContent {
  std::string media_type;  // "image/png"
  std::string data;        // standard Base64 with padding
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};
// One item of a tool's result.
using ToolContent = std::variant<TextContent, ImageContent>;

// The session a call acts on: its "session_id" when that is a string (which must name an open session), else
// the focused session when open, else the only open session; "agent.noSession" otherwise.
[[nodiscard]] std::expected<Uuid, Error> find_session_for_tool(const CopilotApp& app, const json::Value& args,
                                                               const std::optional<Uuid>& focused);
// The SSH session's handles: "agent.noSession", "agent.wrongProtocol" {expected: "SSH"}.
[[nodiscard]] std::expected<ssh_session::SshSession, Error> find_ssh_session_for_tool(const CopilotApp& app,
                                                                                      const Uuid& id);
// The RDP session's command-queue sender: "agent.noSession", "agent.wrongProtocol" {expected: "RDP"}.
[[nodiscard]] std::expected<rdp::RdpSession, Error> find_rdp_session_for_tool(const CopilotApp& app, const Uuid& id);
[[nodiscard]] std::optional<session::SessionInfo> session_info_by_id(const CopilotApp& app, const Uuid& id);

struct DesktopPoint {
  std::uint32_t x = 0, y = 0;
  friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};
// A point ("x", "y") on the session's newest screenshot in desktop pixels: 0 to 8191 each way, and within the
// part of the desktop that screenshot showed once there is one.
[[nodiscard]] DesktopPoint rdp_tool_point(const CopilotApp& app, const Uuid& id, const json::Value& args);

// The error's parts as one line: "code", "code (k=v, k=v)" or the text, joined by ": ".
[[nodiscard]] std::string error_text_for_model(const Error& error);
// The texts of a result ("[screenshot]" for an image) joined by "\n", cut to 4000 characters plus "…".
[[nodiscard]] std::string tool_output_summary(std::span<const ToolContent> content);
// Up to 16000 characters unchanged; longer: the first 4000, a marker with the count left out, the last 12000.
[[nodiscard]] std::string truncate_middle(std::string_view text);
// The one-line summary of a call shown when the user is asked.
[[nodiscard]] std::string describe_tool_call(const CopilotApp& app, std::string_view tool, const json::Value& args,
                                             const std::optional<Uuid>& focused);
// One text item: the value as indented JSON.
[[nodiscard]] std::vector<ToolContent> json_tool_result(const json::Value& value);
[[nodiscard]] ToolContent png_image_content(std::span<const std::uint8_t> png);
// The list_sessions result.
[[nodiscard]] json::Value sessions_json(const CopilotApp& app,
                                        std::span<const std::pair<Uuid, session::SessionInfo>> entries,
                                        const std::optional<Uuid>& focused);

}  // namespace hal::copilot
