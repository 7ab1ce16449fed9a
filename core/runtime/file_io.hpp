#pragma once
// The JSON file helpers: reading a whole file into a store's data, and writing a whole
// file through a temporary file beside it.
//
// How write_file_atomic keeps a target whole on Linux:
// - the bytes go to a temporary file of a name of its own beside the target (the temporary path below with
//   six random characters before ".tmp"), created new with mode 0600 and O_EXCL, so no two writers, in this
//   process or another, ever share one and nothing at that name is followed;
// - the temporary file is synced before the rename, and the folder after it;
// - on every failure the temporary file is removed; the target is touched only by the rename;
// - one process-wide lock per target (its absolute path with the folder's symbolic links resolved) is held
//   across the write and the rename, so this process's writes of one target land in the order they began;
// - the parent folders that the call creates are created with mode 0700.

#include "core/model/error.hpp"
#include "core/model/json_error.hpp"

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace hal {

// A loaded store: the path it was read from (kept for writing back) and its data.
template <class T>
struct Loaded {
  std::filesystem::path path;
  T data;
};

// The temporary path of a target: the file name's extension (after the last dot that is not the
// name's first character) replaced by "tmp", or ".tmp" appended when there is none. Each write makes
// its own name from it (six random characters before ".tmp").
[[nodiscard]] std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates the parent folders, writes the bytes to a temporary file and renames it over the target.
// Errors: a failure to create a parent folder as the plain I/O failure; "file.write" {path: temporary
// file} when creating, writing, syncing or closing it fails; "file.write" {path: target} when the
// rename or the folder's sync fails. No temporary file is left behind.
[[nodiscard]] std::expected<void, Error> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Where replace_file failed: the error number, whether at the rename (or the folder's sync after it), and the
// temporary file's name.
struct ReplaceFailure {
  int error = 0;
  bool at_rename = false;
  std::filesystem::path temp;
};

// The step under write_file_atomic and write_private_file: a new temporary file beside the target (whose
// folder must exist), written, synced and renamed over the target, then the folder synced; the temporary
// file is removed on failure.
[[nodiscard]] std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                               std::string_view bytes);

// Removes what writes of the folder left behind when the process ended in the middle of one: the files of
// the temporary name form above, and the plain temporary path of each of `targets` (left by a failed write
// of an earlier version). Only while no writer of the folder runs: start-up, with the folder's lock held.
void remove_stale_temporaries(const std::filesystem::path& folder, std::initializer_list<std::string_view> targets);

// The whole content of a file, or the system's failure (a folder in the file's place is EISDIR).
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The whole content of a file, or nothing when the file or a folder on its path does not exist
// (ENOENT, ENOTDIR); other failures are "file.read" {path}.
[[nodiscard]] std::expected<std::optional<std::string>, Error> read_whole_file(const std::filesystem::path& path);

// Reads the file and parses its bytes with `parse` (std::string_view -> std::expected<T, json::ReadError>):
// a missing file gives T{}; read failures are "file.read" {path}, parse failures "file.parse" {path}
// with the reader's error text as the source. read_json_file<T> (core/runtime/json_file.hpp) calls this
// with the record reader.
template <class Parse, class Result = std::invoke_result_t<Parse&, std::string_view>,
          class T = typename Result::value_type>
  requires std::same_as<Result, std::expected<T, json::ReadError>>
[[nodiscard]] std::expected<Loaded<T>, Error> read_json_file_with(std::filesystem::path path, Parse&& parse) {
  auto bytes = read_whole_file(path);
  if (!bytes.has_value()) return std::unexpected(std::move(bytes.error()));
  if (!bytes->has_value()) return Loaded<T>{std::move(path), T{}};
  Result parsed = parse(std::string_view(**bytes));
  if (!parsed.has_value()) return std::unexpected(json_error_with_path(parsed.error(), "file.parse", path));
  return Loaded<T>{std::move(path), std::move(*parsed)};
}

}  // namespace hal
