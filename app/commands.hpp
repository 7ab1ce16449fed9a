#pragma once
// Registration of each command area's commands in the dispatcher. One function per area; each lives in the
// area's own cmd_<area>.cpp.

#include "app/dispatcher.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/registry.hpp"

namespace hal::copilot {
struct CopilotApp;
}  // namespace hal::copilot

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

// The copilot commands (settings and keys, chats, turns, approvals) over the copilot's application handle.
void register_copilot_commands(Dispatcher& d, copilot::CopilotApp& app);

}  // namespace hal::app
