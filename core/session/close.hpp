#pragma once
// Closing a session of either kind: its entry leaves the session map, and its task is asked to close.

#include "core/model/uuid.hpp"
#include "core/session/registry.hpp"

namespace hal::session {

// An unknown id does nothing.
void session_close(Registry& registry, const Uuid& id);

}  // namespace hal::session
