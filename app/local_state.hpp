#pragma once
// The managed states of local shells and serial ports: the maps of open sessions, which own them.

#include <memory>

#include "core/local/session.hpp"
#include "core/serial/session.hpp"
#include "core/session/session_map.hpp"

namespace hal::app {

using LocalState = session::SessionMap<local::LocalSession>;
using SerialState = session::SessionMap<serial::SerialSession>;

}  // namespace hal::app
