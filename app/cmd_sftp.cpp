// The bodies of the SFTP commands (the table is app/command_table.cpp), each a task in one frame: the session by its
// id, the session's SFTP client (opened on first use), the operation, the reply. Once a command has the client it holds
// only the client, not the session's other handles.

#include <utility>

#include "app/command_bodies.hpp"
#include "core/model/mapping.hpp"
#include "core/sftp/client.hpp"
#include "core/sftp/operations.hpp"
#include "core/ssh_session/session.hpp"

namespace hal::app {
// The session's client, or the frame's failure ("ssh.sessionClosed", or what opening the client gave).
rt::Task<std::expected<std::shared_ptr<sftp::Client>, Error>> client_of(const SftpCommandState& st, Uuid id) {
  auto session = ssh::ssh_session_by_id(*st.sessions, id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The session's copy of the handles goes here.
  co_return co_await sftp::session_sftp(session->sftp, session->connection);
}

// Sends each report as JSON on the call's channel; one the channel does not take is dropped.
sftp::ReportSink channel_sink(session::ChannelPtr channel) {
  return [channel = std::move(channel)](const model::TransferProgress& progress) {
    if (!channel) return;
    (void)channel->send_json(json::serialize(progress));
  };
}

rt::Task<Reply> sftp_list(std::shared_ptr<SftpCommandState> st, Uuid id, std::string path) {
  auto client = co_await client_of(*st, id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return reply_of(co_await sftp::list_remote_dir(std::move(*client), std::move(path)));
}

rt::Task<Reply> sftp_mkdir(std::shared_ptr<SftpCommandState> st, Uuid id, std::string dir, std::string name) {
  auto client = co_await client_of(*st, id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return reply_of(co_await sftp::make_remote_dir(std::move(*client), std::move(dir), std::move(name)));
}

rt::Task<Reply> sftp_rename(std::shared_ptr<SftpCommandState> st, Uuid id, std::string from, std::string to) {
  auto client = co_await client_of(*st, id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return reply_of(co_await sftp::rename_remote(std::move(*client), std::move(from), std::move(to)));
}

rt::Task<Reply> sftp_delete(std::shared_ptr<SftpCommandState> st, Uuid id, std::string path, bool is_dir) {
  auto client = co_await client_of(*st, id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return reply_of(co_await sftp::delete_remote(std::move(*client), std::move(path), is_dir));
}

rt::Task<Reply> sftp_download(std::shared_ptr<SftpCommandState> st, Uuid id, std::vector<std::string> remote_paths,
                              std::filesystem::path local_dir, session::ChannelPtr on_progress) {
  auto client = co_await client_of(*st, id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  sftp::TransferContext context{&st->runtime, channel_sink(std::move(on_progress)), {}};
  co_return reply_of(co_await sftp::download_files(std::move(*client), std::move(remote_paths), std::move(local_dir),
                                                   std::move(context)));
}

rt::Task<Reply> sftp_upload(std::shared_ptr<SftpCommandState> st, Uuid id, std::vector<std::string> local_paths,
                            std::string remote_dir, session::ChannelPtr on_progress) {
  auto client = co_await client_of(*st, id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  sftp::TransferContext context{&st->runtime, channel_sink(std::move(on_progress)), {}};
  co_return reply_of(co_await sftp::upload_files(std::move(*client), std::move(local_paths), std::move(remote_dir),
                                                 std::move(context)));
}

}  // namespace hal::app
