#pragma once
// The session_close command's body: the one close path (Registry::close) for SSH and RDP sessions.

#include "core/model/uuid.hpp"
#include "core/session/registry.hpp"

namespace hal::session {

// An unknown id, or the id of a local shell or a serial port, does nothing.
void session_close(Registry& registry, const Uuid& id);

}  // namespace hal::session
