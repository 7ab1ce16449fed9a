#pragma once
// Files that the user asked for at a path of their choosing (an exported private key, a vault backup, saved
// terminal text): readable by their owner only, and written whole or not at all.

#include "core/model/error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace hal {

// Writes the bytes through a new temporary file (mode 0600) beside the file and renames it over the file, as
// write_file_atomic does, so an earlier file stays as it was when anything fails and no temporary file is
// left; no missing folder is created. A symbolic link at the path is followed: the file it names is
// replaced. A path that names a device or a pipe is written in place. Errors: "file.write" {path} with
// the system's failure as source.
[[nodiscard]] std::expected<void, Error> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace hal
