#pragma once
// What the program creates is its user's alone: start-up sets a umask of 077 before any thread starts (the web
// view's caches under the data folder are made by WebKit's processes, which inherit it). Programs started for
// the user, such as local shells, get back the umask the program was started with.

#include <sys/types.h>

#include <optional>

namespace hal::rt {

// Sets the umask to 077 and remembers the one the process had. Call once, before any other thread runs.
void make_created_files_private();

// The umask the process was started with, once make_created_files_private has run; none before.
[[nodiscard]] std::optional<mode_t> inherited_umask();

}  // namespace hal::rt
