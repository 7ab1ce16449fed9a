#pragma once
// The RDP client's connect, from the module next to the executable (libhalcyra-rdp.so), loaded at the first
// call. FreeRDP and its libraries are not linked into the executable: see core/CMakeLists.txt.

#include <expected>

#include "core/model/error.hpp"
#include "core/rdp/session.hpp"

namespace hal::app {

// The connect; an error naming the file and the loader's reason when the module cannot be loaded (the same
// error on every later call). Any thread.
[[nodiscard]] std::expected<rdp::RdpConnectFn, Error> rdp_client();

}  // namespace hal::app
