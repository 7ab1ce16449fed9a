#pragma once
// What the SFTP commands do with a session's client: list a remote folder, make, rename and remove remote
// entries, and copy whole files both ways with progress reports.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/session_records.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sftp/client.hpp"

namespace hal::sftp {

// The remote path of a name inside a folder: dir followed by name when dir ends with "/", else dir, "/",
// name (an empty dir gives "/name"). Nothing else is normalised.
[[nodiscard]] std::string join_remote_path(std::string_view dir, std::string_view name);

// The order of a listing: folders (and links to folders) first, then by the names' full lower-case forms
// (ICU's root-locale mapping, final sigma included) compared as UTF-8 bytes. Equal keys keep their order
// under a stable sort.
[[nodiscard]] bool compare_sftp_entries(const model::SftpEntry& a, const model::SftpEntry& b);
// The lower-case form the order compares.
[[nodiscard]] std::string sftp_sort_key(std::string_view name);

// REALPATH of the path ("" is the login folder; failure "sftp.open" {path as given}), the whole folder
// ("sftp.list" {resolved path}), "." and ".." dropped, a STAT for each symbolic link (a failed one keeps
// the link's own attributes), sorted.
rt::Task<std::expected<model::SftpListing, Error>> list_remote_dir(std::shared_ptr<Client> client, std::string path);

// MKDIR of join_remote_path(dir, name) ("sftp.mkdir" {joined path}); RENAME ("sftp.rename" {from});
// RMDIR or REMOVE ("sftp.rmdir" / "sftp.remove" {path}).
rt::Task<std::expected<void, Error>> make_remote_dir(std::shared_ptr<Client> client, std::string dir, std::string name);
rt::Task<std::expected<void, Error>> rename_remote(std::shared_ptr<Client> client, std::string from, std::string to);
rt::Task<std::expected<void, Error>> delete_remote(std::shared_ptr<Client> client, std::string path, bool is_dir);

// A download writes about kTransferChunk of replies at a time and an upload reads about kUploadRead at a time,
// straight into its write requests: each is a trip to the blocking pool and a wake-up of two threads, which on
// loopback cost more than the copy (a quarter of it was measured about a sixth slower).
inline constexpr std::size_t kTransferChunk = std::size_t{1} << 20;
inline constexpr std::size_t kUploadRead = std::size_t{1} << 20;

using ReportSink = std::function<void(const model::TransferProgress&)>;
using TransferClock = std::function<std::chrono::steady_clock::time_point()>;

// What a transfer needs besides its files: the runtime (local file work runs on its blocking pool), where
// its reports go and the clock the report rule reads (the steady clock when empty).
struct TransferContext {
  rt::Runtime* runtime = nullptr;
  ReportSink report;
  TransferClock clock;
};

// The local name of a downloaded remote path (what follows its last "/"), or none when it cannot be one
// file name in a folder: empty, ".", ".." or holding NUL.
[[nodiscard]] std::optional<std::string> download_name(std::string_view remote_path);
// The final component of a local path once trailing "/" and "." components are dropped; none when there
// is none or it is "..".
[[nodiscard]] std::optional<std::string> upload_name(std::string_view local_path);

// Copies the remote files into the local folder, one after another. Each file is written to a new hidden
// temporary file in the folder and renamed over its target once complete, so a failure never damages an
// existing local file; the temporary file is removed on every failure.
rt::Task<std::expected<void, Error>> download_files(std::shared_ptr<Client> client,
                                                    std::vector<std::string> remote_paths,
                                                    std::filesystem::path local_dir, TransferContext context);
// Copies the local files into the remote folder, one after another. Each is written to a hidden temporary
// file in that folder and renamed over its target once complete; the temporary is removed on a failure (by
// a later upload when the connection has gone).
rt::Task<std::expected<void, Error>> upload_files(std::shared_ptr<Client> client, std::vector<std::string> local_paths,
                                                  std::string remote_dir, TransferContext context);

}  // namespace hal::sftp
