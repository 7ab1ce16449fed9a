#pragma once
// Files that hold secrets at a path the user chose (an exported private key, a vault backup): readable by
// their owner only, never left half written.

#include "core/model/error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace hal {

// Creates the file with mode 0600 (an existing file is truncated and set to 0600) and writes the bytes in
// place, then syncs it. When writing fails after the file was opened, the file is removed. Errors:
// "file.write" {path} with the system's failure as source.
[[nodiscard]] std::expected<void, Error> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace hal
