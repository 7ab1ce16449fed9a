#pragma once
// The bodies of the commands that are more than a call into their area's module: the opens of sessions, the
// SFTP frame, the log folder. The command table (app/command_table.cpp) names them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "app/session_log_state.hpp"
#include "core/rdp/session.hpp"
#include "core/ssh_session/session.hpp"

namespace hal::app {

// ---- SSH -----------------------------------------------------------------------------------------------------
struct SshCommandState {
  rt::Runtime& runtime;
  DataState& data;
  std::shared_ptr<session::Registry> sessions;
  ssh::ClientConfig config;  // shared by every hop of every open
};
rt::Task<Reply> ssh_open(std::shared_ptr<SshCommandState> st, Uuid connection_id, std::optional<SecretString> secret,
                         bool remember, std::uint32_t cols, std::uint32_t rows, session::ChannelPtr on_event);

// ---- Local shells and serial ports (on the blocking pool) -----------------------------------------------------
Reply local_open_blocking(rt::Runtime& runtime, const std::shared_ptr<session::Registry>& sessions,
                          const std::optional<std::string>& shell_id, std::uint32_t cols, std::uint32_t rows,
                          session::ChannelPtr on_event);
// The serial connection's port with its options.
Reply serial_open_blocking(rt::Runtime& runtime, DataState& data, const std::shared_ptr<session::Registry>& sessions,
                           const Uuid& connection_id, session::ChannelPtr on_event);

// ---- Session logs ----------------------------------------------------------------------------------------------
Reply log_open_folder(const SessionLogState& state, const std::optional<std::string>& dir);

// ---- SFTP: each a task in one frame (the session's client, the operation, the reply) -------------------------
struct SftpCommandState {
  rt::Runtime& runtime;
  std::shared_ptr<session::Registry> sessions;
};
rt::Task<Reply> sftp_list(std::shared_ptr<SftpCommandState> st, Uuid id, std::string path);
rt::Task<Reply> sftp_mkdir(std::shared_ptr<SftpCommandState> st, Uuid id, std::string dir, std::string name);
rt::Task<Reply> sftp_rename(std::shared_ptr<SftpCommandState> st, Uuid id, std::string from, std::string to);
rt::Task<Reply> sftp_delete(std::shared_ptr<SftpCommandState> st, Uuid id, std::string path, bool is_dir);
rt::Task<Reply> sftp_download(std::shared_ptr<SftpCommandState> st, Uuid id, std::vector<std::string> remote_paths,
                              std::filesystem::path local_dir, session::ChannelPtr on_progress);
rt::Task<Reply> sftp_upload(std::shared_ptr<SftpCommandState> st, Uuid id, std::vector<std::string> local_paths,
                            std::string remote_dir, session::ChannelPtr on_progress);

// ---- RDP -------------------------------------------------------------------------------------------------------
struct RdpCommandState {
  rt::Runtime& runtime;
  DataState& data;
  std::shared_ptr<session::Registry> sessions;
  RdpSetup setup;
};
rt::Task<Reply> rdp_open(std::shared_ptr<RdpCommandState> st, Uuid connection_id, std::optional<SecretString> secret,
                         bool remember, std::optional<std::uint16_t> width, std::optional<std::uint16_t> height,
                         session::ChannelPtr on_event, std::optional<bool> accept_new);

}  // namespace hal::app
