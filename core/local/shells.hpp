#pragma once
// The shells a local terminal tab can run: the user's login shell from SHELL, then the shells the system lists
// in its shells file, each real program once, and /bin/sh, so the list is never empty. Every call looks again.
//
// An entry's id is "unix:" followed by its path as listed ("unix:/bin/bash"); its name is the path's last
// component; it starts with no arguments (argv[0] the name: an interactive shell, not a login shell).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/model/session_records.hpp"

namespace hal::local {

// The listing with SHELL's value (none when unset) and the shells file given.
[[nodiscard]] std::vector<model::LocalShell> list_local_shells(const std::optional<std::string>& shell_env,
                                                               const std::filesystem::path& shells_file);
// The listing of this process: SHELL and "/etc/shells".
[[nodiscard]] std::vector<model::LocalShell> list_local_shells();

// The folder a shell starts in: HOME when it names a folder.
[[nodiscard]] std::optional<std::filesystem::path> local_start_dir();

}  // namespace hal::local
