/*
 * Feeds an RDP session through its command queue. The plain senders ignore the result of the send,
 * so a command that the queue no longer takes is silently lost. The screenshot alone waits for an
 * answer, on a reply queue made for that one call.
 */
#include "core/rdp/command.hpp"

#include <algorithm>

#include "core/runtime/once.hpp"

namespace hal::rdp {

void rdp_send_input(const RdpSession& session, std::vector<model::RdpInput> inputs) {
  (void)session.commands.send(InputCommand{std::move(inputs)});
}
void rdp_send_resize(const RdpSession& session, std::uint16_t width, std::uint16_t height) {
  (void)session.commands.send(ResizeCommand{width, height});
}
void rdp_send_clipboard(const RdpSession& session, std::string text) {
  (void)session.commands.send(ClipboardCommand{std::move(text)});
}
void rdp_send_close(const RdpSession& session) { (void)session.commands.send(CloseCommand{}); }

void RdpSession::resize(std::uint32_t width, std::uint32_t height) const {
  // Clamped before narrowing: a plain cast would turn 65536 into 0.
  constexpr std::uint32_t kMax = 0xFFFF;
  rdp_send_resize(*this, static_cast<std::uint16_t>(std::min(width, kMax)),
                  static_cast<std::uint16_t>(std::min(height, kMax)));
}

void RdpSession::close() { rdp_send_close(*this); }

rt::Task<ScreenshotReply> rdp_screenshot(RdpSession session) {
  auto [tx, rx] = rt::unbounded<ScreenshotReply>();
  // The queue's own wait cannot be cancelled: wait for its first news (the answer, or the slot's end) on a
  // value that can.
  rt::Once<bool> news;
  rx.set_notify([news] { (void)news.set(true); });
  const bool queued = session.commands.send(ScreenshotCommand{std::move(tx)});
  // Gives up this copy's sending end before the wait, so that a pending screenshot does not keep
  // the session open.
  session.commands = {};
  if (!queued) co_return std::unexpected(Error(UserError("rdp.connectionLost")));
  if (!co_await news.wait()) co_return std::unexpected(Error::message("the screenshot wait was cancelled"));
  auto reply = rx.try_recv();
  // News without a reply means that the slot closed unanswered.
  if (!reply) co_return std::unexpected(Error(UserError("rdp.connectionLost")));
  co_return std::move(*reply);
}

}  // namespace hal::rdp
