#pragma once
// Our SFTP version 3 client over one session channel of an SSH connection (the "sftp" subsystem).
//
// The client never calls libssh: it runs on the runtime's workers, hands request packets to the channel's
// writer (the packets queued while the last ones are under way go together next) and reads
// the channel's data queue. One reader per client cuts the replies and completes each request by its id, so
// requests of several commands run at once. The reader never waits on a caller: the data of a file whose
// reader is slow waits in that file's own read window, which bounds it. A protocol error, a reply to an
// unknown id or the end of the channel fails every pending and later request at once ("bad SFTP packet",
// "the SFTP channel has closed"); a refused request fails with the server's status message (or the
// status's name when the message is empty).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/error.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sftp/wire.hpp"
#include "core/ssh/connection.hpp"

namespace hal::sftp {

class ClientSlot;

// The request windows of one open file. Each read request asks for one chunk and up to kReadWindow bytes of
// them are outstanding; each write request carries at most one chunk and up to kWriteWindow bytes of them are
// outstanding (at least one request either way). A chunk is kReadChunk / kWriteChunk bytes, or, when the
// server offers "limits@openssh.com", as large as its limits allow up to kMaxReadChunk / kMaxChunk. Reads
// stop at 64 KiB: against OpenSSH's server, whose SFTP process hands every reply to sshd through a pipe of
// 64 KiB, a download of 64 KiB reads ran about an eighth faster than one of 255 KiB reads (and 32 or 128 KiB
// no faster than 255), with the same 4 MiB in flight; writes gain from the largest chunk.
// The channel lets the server send up to kChannelWindow bytes ahead, so that a whole read window (and other
// files' requests) can be on the way over a slow link.
inline constexpr std::size_t kReadChunk = 32768;
inline constexpr std::size_t kWriteChunk = 32768;
inline constexpr std::size_t kMaxChunk = 256 * 1024;
inline constexpr std::size_t kMaxReadChunk = 64 * 1024;
inline constexpr std::size_t kReadWindow = std::size_t{4} << 20;
inline constexpr std::size_t kWriteWindow = std::size_t{2} << 20;
inline constexpr std::uint32_t kChannelWindow = std::uint32_t{8} << 20;

// The client's own failure texts.
inline constexpr std::string_view kClosedText = "the SFTP channel has closed";
inline constexpr std::string_view kBadPacketText = "bad SFTP packet";

namespace detail {
class ClientCore;
using Result = std::expected<Reply, Error>;
}  // namespace detail

class Client;

// An open remote file: sequential reads or sequential writes from offset 0.
class File {
 public:
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Sends CLOSE without waiting for its answer (unless finish() closed the file already).
  ~File();

  // The next bytes of the file, at most the buffer's size; fewer than asked is normal, 0 only at the end.
  rt::Task<std::expected<std::size_t, Error>> read(std::span<char> buffer);
  // The next bytes of the file as one reply brought them (not copied), empty only at the end.
  rt::Task<std::expected<std::string, Error>> read_block();
  // Hands back a block's storage once the caller is done with it, for the next replies (optional).
  void give_back(std::string block);
  // Queues the whole buffer (copied) for writing; waits only while the write window is full. A refused
  // earlier write is reported here or by finish().
  rt::Task<std::expected<void, Error>> write(std::string_view buffer);
  // Room for one write request's data (`Client::write_chunk` bytes) inside the request itself, for a caller
  // that reads a file straight into it; write(frame, size) queues its first `size` bytes as the next write.
  [[nodiscard]] WriteFrame write_frame() const;
  rt::Task<std::expected<void, Error>> write(WriteFrame frame, std::size_t size);
  // Waits for every outstanding write's status, then closes the handle and checks the close's status.
  rt::Task<std::expected<void, Error>> finish();

 private:
  friend class Client;
  struct State;
  explicit File(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Sends INIT over the channel (a session channel whose "sftp" subsystem was granted) and reads VERSION; a
  // version other than 3, a bad packet or the channel's end before VERSION is an error. Then asks for the
  // server's limits when it offers "limits@openssh.com".
  static rt::Task<std::expected<std::shared_ptr<Client>, Error>> start(ssh::Channel channel);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // REALPATH: the canonical absolute path.
  rt::Task<std::expected<std::string, Error>> realpath(std::string_view path);
  // OPENDIR, READDIR until end of file, CLOSE: every entry in the order received. The handle is closed
  // also after a failed batch, whose failure is the one returned.
  rt::Task<std::expected<std::vector<NameEntry>, Error>> read_dir(std::string_view path);
  // STAT (links followed).
  rt::Task<std::expected<Attrs, Error>> stat(std::string_view path);
  // OPEN with the flags (wire::OpenFlag) and an attribute record without fields, or one that carries only
  // the permissions when they are given.
  rt::Task<std::expected<File, Error>> open(std::string_view path, std::uint32_t flags,
                                            std::optional<std::uint32_t> permissions = std::nullopt);
  // MKDIR with an attribute record without fields; a failure whose name exists (LSTAT) is "sftp.exists".
  // RENAME; RMDIR; REMOVE.
  rt::Task<std::expected<void, Error>> mkdir(std::string_view path);
  rt::Task<std::expected<void, Error>> rename(std::string_view from, std::string_view to);
  rt::Task<std::expected<void, Error>> rmdir(std::string_view path);
  rt::Task<std::expected<void, Error>> remove(std::string_view path);
  // "posix-rename@openssh.com": a rename that replaces an existing target in one step. Only when
  // offers_posix_rename().
  rt::Task<std::expected<void, Error>> posix_rename(std::string_view from, std::string_view to);
  [[nodiscard]] bool offers_posix_rename() const noexcept;

  [[nodiscard]] const Version& version() const noexcept { return version_; }
  [[nodiscard]] std::size_t read_chunk() const noexcept { return read_chunk_; }
  [[nodiscard]] std::size_t write_chunk() const noexcept { return write_chunk_; }
  // Requests in flight per open file: the window over the chunk, at least one.
  [[nodiscard]] std::size_t reads_in_flight() const noexcept {
    return std::max<std::size_t>(1, kReadWindow / read_chunk_);
  }
  [[nodiscard]] std::size_t writes_in_flight() const noexcept {
    return std::max<std::size_t>(1, kWriteWindow / write_chunk_);
  }
  // True once the channel has ended or a protocol error stopped the client.
  [[nodiscard]] bool failed() const;

 private:
  struct Private {};

 public:
  Client(Private, std::shared_ptr<detail::ClientCore> core, Version version);

 private:
  friend class File;
  std::shared_ptr<detail::ClientCore> core_;
  Version version_;
  std::size_t read_chunk_ = kReadChunk;
  std::size_t write_chunk_ = kWriteChunk;
};

// The session's SFTP client, kept in its slot: opened on first use (a session channel on the session's connection, the
// "sftp" subsystem, the version exchange), then shared. A channel that the server refuses (tinysshd allows one
// session channel per connection) is "ssh.sftpNoChannel"; a channel or a request that cannot be handed over
// (the connection has gone) is passed on as it is; a refused subsystem or a failed start is "ssh.sftpRefused";
// each with the failure as its source. A failure leaves the session's cell empty.
rt::Task<std::expected<std::shared_ptr<Client>, Error>> session_sftp(std::shared_ptr<ClientSlot> slot,
                                                                     std::shared_ptr<ssh::Connection> connection);

}  // namespace hal::sftp
