#pragma once
// The JSON file helpers: reading a whole file into a store's data, and writing a whole
// file through a temporary file beside it.
//
// How write_file_atomic keeps a target whole on Linux:
// - one process-wide lock per target (its absolute path with the folder's symbolic links resolved) is
//   held across creating, writing and renaming the temporary file, so concurrent writers of one target
//   never share the temporary file and the target always holds one writer's whole content;
// - the temporary file is synced before the rename, and the folder after it;
// - the temporary file is created new with mode 0600, O_EXCL, O_NOFOLLOW and O_CLOEXEC: a stale file or
//   symbolic link at its name is removed first, never followed;
// - the parent folders that the call creates are created with mode 0700.

#include "core/model/error.hpp"
#include "core/model/json_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace hal {

// A loaded store: the path it was read from (kept for writing back) and its data.
template <class T>
struct Loaded {
  std::filesystem::path path;
  T data;
};

// The temporary file of a target: the file name's extension (after the last dot that is not the
// name's first character) replaced by "tmp", or ".tmp" appended when there is none.
[[nodiscard]] std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates the parent folders, writes the bytes to the temporary file and renames it over the target.
// Errors: a failure to create a parent folder as the plain I/O failure; "file.write" {path: temporary
// file} when creating, writing, syncing or closing it fails; "file.write" {path: target} when the
// rename or the folder's sync fails (the temporary file is left behind after a failed rename).
[[nodiscard]] std::expected<void, Error> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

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
