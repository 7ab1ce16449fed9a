#include "core/session/close.hpp"

#include "core/ssh/session.hpp"

namespace hal::session {

void session_close(Registry& registry, const Uuid& id) {
  auto removed = registry.take(id);
  if (!removed) return;
  if (const auto* ssh = std::get_if<SshSession>(&*removed)) ssh::ssh_send_close(*ssh);
  // An RDP entry queues Close, then its sending end is dropped with `removed`.
  if (const auto* rdp = std::get_if<RdpSession>(&*removed)) rdp::rdp_send_close(*rdp);
}

}  // namespace hal::session
