#pragma once
// The copilot's chats: tool calls as the user sees them, the displayed items of a chat, a saved chat file and
// its chat-list view, the approval and activity payloads, and the events of a running turn.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/mapping.hpp"
#include "core/model/part_json.hpp"

namespace hal::model {

// Pending and running: not ended; done, denied and error: final.
enum class ToolStatus { Pending, Running, Done, Denied, Error };
// Who asked for the call: the copilot's own turn, or an outside client through the MCP server.
enum class ToolSource { Copilot, Mcp };

struct ToolItem {
  std::string id;  // unique within its chat
  std::string tool;
  std::string summary;
  ToolStatus status = ToolStatus::Pending;
  std::optional<std::string> output;
  ToolSource source = ToolSource::Copilot;
  friend bool operator==(const ToolItem&, const ToolItem&) = default;
};

struct ChatUser {
  std::string text;
  friend bool operator==(const ChatUser&, const ChatUser&) = default;
};
struct ChatAssistant {
  std::string text;
  friend bool operator==(const ChatAssistant&, const ChatAssistant&) = default;
};
// A tool call as a chat item: the six keys of its ToolItem beside the tag.
struct ChatTool : ToolItem {
  friend bool operator==(const ChatTool&, const ChatTool&) = default;
};

// One displayed entry of a chat, tagged by `kind`.
struct ChatItem : std::variant<ChatUser, ChatAssistant, ChatTool> {
  using User = ChatUser;
  using Assistant = ChatAssistant;
  using Tool = ChatTool;
  using variant::variant;
  using variant::operator=;
};

// A saved chat: the content of its file in "copilot-chats".
struct Stored {
  Uuid id;
  std::string title;
  std::uint64_t created = 0;  // seconds since 1970
  std::uint64_t updated = 0;
  std::optional<std::string> connection;  // the focused connection's name when the chat was made
  // The model-side history as read (any JSON value), none when the file had none; written as an empty list
  // when none.
  std::optional<json::Value> messages;
  std::vector<ChatItem> items;

  // Replaces the first tool item with the same id in place, or appends the item.
  void put_tool_item(const ToolItem& item);

  friend bool operator==(const Stored&, const Stored&) = default;
};

// A chat file as the chat list reads it: its items only counted, `created` and `messages` passed over.
struct Head {
  Uuid id;
  std::string title;
  std::uint64_t updated = 0;
  std::optional<std::string> connection;
  std::uint64_t items = 0;
};

// One entry of the chat list.
struct ChatSummary {
  Uuid id;
  std::string title;
  std::uint64_t updated = 0;
  std::optional<std::string> connection;
  std::uint64_t items = 0;

  static ChatSummary of(const Head& head);
};

// A chat as the front-end opens it.
struct ChatView {
  Uuid id;
  std::string title;
  std::vector<ChatItem> items;
};

// The payload of "agent-approval": the call that waits for the user's answer.
struct ApprovalRequest {
  Uuid requestId;
  ToolItem item;
};

// The payload of "agent-activity": a call made through the MCP server.
struct AgentActivity {
  ToolItem item;
};

struct CopilotChat {
  Uuid id;
  std::string title;
};
struct CopilotText {
  std::string text;
};
struct CopilotTool {
  ToolItem item;
};
struct CopilotApproval {
  Uuid requestId;
  std::string toolId;
};
struct CopilotDone {};
struct CopilotError {
  std::vector<Part> parts;
};

// One event of a running copilot turn, tagged by `type` (written only).
struct CopilotEvent : std::variant<CopilotChat, CopilotText, CopilotTool, CopilotApproval, CopilotDone, CopilotError> {
  using Chat = CopilotChat;
  using Text = CopilotText;
  using Tool = CopilotTool;
  using Approval = CopilotApproval;
  using Done = CopilotDone;
  using Error = CopilotError;
  using variant::variant;
  using variant::operator=;
};

// The `items` of a chat file read as their number: each element is skipped unread.
struct ElementCount {
  static json::Status read(json::TextReader& r, std::uint64_t& out);
  static json::Status read(const json::Value& v, std::uint64_t& out);
  static void write(json::Writer& w, std::uint64_t n) { w.u64(n); }
};

// `messages` of a chat: null or absent reads as none; none is written as an empty list.
struct HistoryCodec {
  using Held = std::optional<json::Value>;
  static json::Status read(json::TextReader& r, Held& out) { return json::Codec<Held>::read(r, out); }
  static json::Status read(const json::Value& v, Held& out) { return json::Codec<Held>::read(v, out); }
  static void write(json::Writer& w, const Held& h);
};

}  // namespace hal::model

template <>
struct hal::json::EnumNames<hal::model::ToolStatus> {
  static constexpr std::array<std::string_view, 5> names{"pending", "running", "done", "denied", "error"};
};
template <>
struct hal::json::EnumNames<hal::model::ToolSource> {
  static constexpr std::array<std::string_view, 2> names{"copilot", "mcp"};
};

template <>
struct hal::json::Record<hal::model::ToolItem> {
  using T = hal::model::ToolItem;
  static constexpr std::string_view name = "ToolItem";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("tool", &T::tool),     field("summary", &T::summary),
      field("status", &T::status), field("output", &T::output), field("source", &T::source),
  };
};

template <>
struct hal::json::Record<hal::model::ChatUser> {
  static constexpr std::string_view name = "ChatItem::User";
  static constexpr auto fields = std::tuple{field("text", &hal::model::ChatUser::text)};
};
template <>
struct hal::json::Record<hal::model::ChatAssistant> {
  static constexpr std::string_view name = "ChatItem::Assistant";
  static constexpr auto fields = std::tuple{field("text", &hal::model::ChatAssistant::text)};
};
template <>
struct hal::json::Record<hal::model::ChatTool> {
  static constexpr std::string_view name = "ChatItem::Tool";
  static constexpr auto fields = Record<hal::model::ToolItem>::fields;
};
template <>
struct hal::json::Tagged<hal::model::ChatItem::variant> {
  static constexpr std::string_view name = "ChatItem";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> names{"user", "assistant", "tool"};
};

template <>
struct hal::json::Record<hal::model::Stored> {
  using T = hal::model::Stored;
  static constexpr std::string_view name = "Stored";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title),
      field("created", &T::created),
      field("updated", &T::updated),
      field("connection", &T::connection),
      field_with<hal::model::HistoryCodec>("messages", &T::messages),
      field("items", &T::items),
  };
};

template <>
struct hal::json::Record<hal::model::Head> {
  using T = hal::model::Head;
  static constexpr std::string_view name = "Head";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title),
      field("updated", &T::updated),
      field("connection", &T::connection),
      field_with<hal::model::ElementCount>("items", &T::items),
  };
};

template <>
struct hal::json::Record<hal::model::ChatSummary> {
  using T = hal::model::ChatSummary;
  static constexpr std::string_view name = "ChatSummary";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),           field("title", &T::title),
      field("updated", &T::updated), field("connection", &T::connection),
      field("items", &T::items),
  };
};

template <>
struct hal::json::Record<hal::model::ChatView> {
  using T = hal::model::ChatView;
  static constexpr std::string_view name = "ChatView";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title),
      field("items", &T::items),
  };
};

template <>
struct hal::json::Record<hal::model::ApprovalRequest> {
  using T = hal::model::ApprovalRequest;
  static constexpr std::string_view name = "ApprovalRequest";
  static constexpr auto fields = std::tuple{field("requestId", &T::requestId), field("item", &T::item)};
};

template <>
struct hal::json::Record<hal::model::AgentActivity> {
  static constexpr std::string_view name = "AgentActivity";
  static constexpr auto fields = std::tuple{field("item", &hal::model::AgentActivity::item)};
};

template <>
struct hal::json::Record<hal::model::CopilotChat> {
  using T = hal::model::CopilotChat;
  static constexpr std::string_view name = "CopilotEvent::Chat";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("title", &T::title)};
};
template <>
struct hal::json::Record<hal::model::CopilotText> {
  static constexpr std::string_view name = "CopilotEvent::Text";
  static constexpr auto fields = std::tuple{field("text", &hal::model::CopilotText::text)};
};
template <>
struct hal::json::Record<hal::model::CopilotTool> {
  static constexpr std::string_view name = "CopilotEvent::Tool";
  static constexpr auto fields = std::tuple{field("item", &hal::model::CopilotTool::item)};
};
template <>
struct hal::json::Record<hal::model::CopilotApproval> {
  using T = hal::model::CopilotApproval;
  static constexpr std::string_view name = "CopilotEvent::Approval";
  static constexpr auto fields = std::tuple{field("requestId", &T::requestId), field("toolId", &T::toolId)};
};
template <>
struct hal::json::Record<hal::model::CopilotDone> {
  static constexpr std::string_view name = "CopilotEvent::Done";
  static constexpr auto fields = std::tuple{};
};
template <>
struct hal::json::Record<hal::model::CopilotError> {
  static constexpr std::string_view name = "CopilotEvent::Error";
  static constexpr auto fields = std::tuple{field("parts", &hal::model::CopilotError::parts)};
};
template <>
struct hal::json::Tagged<hal::model::CopilotEvent::variant> {
  static constexpr std::string_view name = "CopilotEvent";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 6> names{"chat", "text", "tool", "approval", "done", "error"};
};
