#pragma once
// The connector settings of an open, set on FreeRDP's settings directly.

#include <freerdp/settings.h>

#include "core/rdp/session.hpp"

namespace hal::rdp {

// Everything not set here keeps FreeRDP's default. Returns false when FreeRDP refused a value.
bool rdp_connector_config(rdpSettings* settings, const RdpConnectParams& params);

}  // namespace hal::rdp
