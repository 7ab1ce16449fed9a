#pragma once
// What reaches an open RDP session from the rest of the program: the commands of its queue, the session
// map's entry (the queue's sending end) and the senders, which never wait.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/rdp_input.hpp"
#include "core/rdp/screenshot.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/session.hpp"

namespace hal::rdp {

using ScreenshotReply = std::expected<RdpScreenshot, Error>;

struct InputCommand {
  std::vector<model::RdpInput> inputs;
};
struct ScreenshotCommand {
  rt::Sender<ScreenshotReply> reply;  // one reply; closed without one when the session ends first
};
struct ResizeCommand {
  std::uint16_t width = 0, height = 0;
};
struct ClipboardCommand {
  std::string text;
};
struct CloseCommand {};
using RdpCommand = std::variant<InputCommand, ScreenshotCommand, ResizeCommand, ClipboardCommand, CloseCommand>;

// The session map's entry of an RDP session. When the last copy goes, the session ends as after Close.
struct RdpSession final : session::Session {
  static constexpr session::SessionKind kKind = session::SessionKind::rdp;
  RdpSession() = default;
  explicit RdpSession(rt::Sender<RdpCommand> c) : commands(std::move(c)) {}

  [[nodiscard]] session::SessionKind kind() const override { return kKind; }
  void write(std::string) const override {}
  // Width and height in pixels, each at most 65535.
  void resize(std::uint32_t width, std::uint32_t height) const override;
  void close() override;

  rt::Sender<RdpCommand> commands;
};

void rdp_send_input(const RdpSession& session, std::vector<model::RdpInput> inputs);
void rdp_send_resize(const RdpSession& session, std::uint16_t width, std::uint16_t height);
void rdp_send_clipboard(const RdpSession& session, std::string text);
void rdp_send_close(const RdpSession& session);

// Queues a screenshot and waits for its reply; a session that has ended or ends before answering gives
// "rdp.connectionLost". The wait can be cancelled (as the losing side of `a || b`, for instance): the reply
// slot is then dropped and a late answer discarded.
[[nodiscard]] rt::Task<ScreenshotReply> rdp_screenshot(RdpSession session);

}  // namespace hal::rdp
