/*
 * Closes SSH and RDP sessions only, ignoring whether one was found.
 */
#include "core/session/close.hpp"

namespace hal::session {

void session_close(Registry& registry, const Uuid& id) {
  (void)registry.close(id, {SessionKind::ssh, SessionKind::rdp});
}

}  // namespace hal::session
