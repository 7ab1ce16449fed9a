#pragma once
// Registration of each command area's commands in the dispatcher: one function per area, all of them in the
// command table, app/command_table.cpp.

#include "app/dispatcher.hpp"
#include "core/net/resolver.hpp"
#include "core/rdp/session.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/registry.hpp"

#include <filesystem>

namespace hal::copilot {
struct CopilotApp;
}  // namespace hal::copilot

namespace hal::app {

void register_update_commands(Dispatcher& d, rt::Runtime& runtime);
struct HttpsOptions;
// The same, with the update check's HTTPS settings (app/updater.hpp `update_https_options`).
void register_update_commands(Dispatcher& d, rt::Runtime& runtime, HttpsOptions https);

struct DataState;
// The tree, vault, snippet and save_text_file commands over the data state (app/data_state.hpp).
void register_store_commands(Dispatcher& d, DataState& state);
// The SSH key store and vault backup commands over the data state.
void register_key_commands(Dispatcher& d, DataState& state);
// The import commands (import_sources, import_preview, import_apply) over the data state.
void register_import_commands(Dispatcher& d, DataState& state);
// The SSH session commands (ssh_open, ssh_write, ssh_resize, session_close) over the data state and the
// session registry.
void register_ssh_commands(Dispatcher& d, rt::Runtime& runtime, DataState& state,
                           std::shared_ptr<session::Registry> sessions);
// The SFTP commands (sftp_list, sftp_mkdir, sftp_rename, sftp_delete, sftp_download, sftp_upload) over the
// session registry.
void register_sftp_commands(Dispatcher& d, rt::Runtime& runtime, std::shared_ptr<session::Registry> sessions);

// The local shell commands (local_shells, local_open, local_write, local_resize, local_close) over the
// session registry.
void register_local_commands(Dispatcher& d, rt::Runtime& runtime, std::shared_ptr<session::Registry> sessions);
// The serial commands (serial_ports, serial_open, serial_write, serial_break, serial_close) over the data
// state (for the connections) and the session registry.
void register_serial_commands(Dispatcher& d, rt::Runtime& runtime, DataState& data,
                              std::shared_ptr<session::Registry> sessions);
// The log commands (log_folder, log_open_folder, log_start, log_append, log_stop) over the session-log state.
struct SessionLogState;
void register_session_log_commands(Dispatcher& d, rt::Runtime& runtime, std::shared_ptr<SessionLogState> state);

// The RDP session commands (rdp_open, rdp_input, rdp_resize, rdp_clipboard): the resolver (injectable for
// tests), FreeRDP's private folder and the connect (none: the RDP module next to the executable, rdp_client.hpp;
// programs that link the client give rdp::rdp_connect).
struct RdpSetup {
  net::Resolver resolver = net::system_resolver();
  std::filesystem::path config_dir;
  rdp::RdpConnectFn connect = nullptr;
};
void register_rdp_commands(Dispatcher& d, rt::Runtime& runtime, DataState& state,
                           std::shared_ptr<session::Registry> sessions, RdpSetup setup);

// The copilot commands (settings and keys, chats, turns, approvals) over the copilot's application handle.
void register_copilot_commands(Dispatcher& d, copilot::CopilotApp& app);
// The MCP server's command (mcp_regenerate_token) over the copilot's application handle.
void register_mcp_commands(Dispatcher& d, copilot::CopilotApp& app);

}  // namespace hal::app
