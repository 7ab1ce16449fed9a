// The entry of the RDP module (libhalcyra-rdp.so): the application loads the module when its first RDP
// session opens and takes the connect from here.
#include "core/rdp/session.hpp"

extern "C" [[gnu::visibility("default")]] hal::rdp::RdpConnectFn halcyra_rdp_connect_entry() {
  return &hal::rdp::rdp_connect;
}
