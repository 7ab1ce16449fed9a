#pragma once
// Closing an SSH or RDP session by its id outside the command table (tests, tools): the one close path
// (Registry::close) for both kinds, as the session_close command takes it.

#include "core/model/uuid.hpp"
#include "core/session/registry.hpp"

namespace hal::session {

// An unknown id, or the id of a local shell or a serial port, does nothing.
void session_close(Registry& registry, const Uuid& id);

}  // namespace hal::session
