#pragma once
// Registration of each command area's commands in the dispatcher. One function per area; each lives in the
// area's own cmd_<area>.cpp.

#include "app/dispatcher.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/registry.hpp"
#include "core/net/resolver.hpp"

#include <filesystem>

namespace hal::app {

void register_update_commands(Dispatcher& d, rt::Runtime& runtime);

struct DataState;
// The tree, vault, snippet and save_text_file commands over the data state (app/data_state.hpp).
void register_store_commands(Dispatcher& d, DataState& state);
// The SSH key store and vault backup commands over the data state.
void register_key_commands(Dispatcher& d, DataState& state);
// The SSH session commands (ssh_open, ssh_write, ssh_resize, session_close) over the data state and the
// session registry.
void register_ssh_commands(Dispatcher& d, rt::Runtime& runtime, DataState& state,
                           std::shared_ptr<session::Registry> sessions);

// The RDP session commands (rdp_open, rdp_input, rdp_resize, rdp_clipboard): the resolver (injectable for
// tests) and FreeRDP's private folder.
struct RdpSetup {
  net::Resolver resolver = net::system_resolver();
  std::filesystem::path config_dir;
};
void register_rdp_commands(Dispatcher& d, rt::Runtime& runtime, DataState& state,
                           std::shared_ptr<session::Registry> sessions, RdpSetup setup);

}  // namespace hal::app
