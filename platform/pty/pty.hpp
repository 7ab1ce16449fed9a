#pragma once
// Pseudo-terminals: a program started on the slave side of a new pty, in a session of its own with the pty as
// its controlling terminal, and the master side handed to the caller.
//
// Everything the child needs (argv, the environment, the folder) is built before fork; the child calls only
// async-signal-safe functions. A failed exec comes back through a close-on-exec pipe, so the caller learns it
// before any session starts.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/runtime/unique_fd.hpp"

namespace hal::pty {

struct Size {
  std::uint16_t cols = 80, rows = 24;
};

struct Command {
  std::string program;               // absolute path, run as it is (no PATH search)
  std::vector<std::string> argv;     // argv[0] first
  std::vector<std::string> env;      // "NAME=value" entries, the whole environment
  std::optional<std::filesystem::path> dir;
  std::optional<mode_t> umask;       // the child's umask; none keeps this process's
};

struct Child {
  UniqueFd master;  // non-blocking, close-on-exec
  pid_t pid = -1;   // the child, leader of its own process group
  UniqueFd pidfd;   // readable once the child has ended
};

struct SpawnError {
  enum class Stage { pty, spawn } stage = Stage::pty;
  std::error_code error;
};

// Opens a pty of `size` (pixel sizes 0) and starts `command` on it.
[[nodiscard]] std::expected<Child, SpawnError> spawn(const Command& command, Size size);

// Sets the terminal size seen by the program on the slave side; false on failure.
bool resize(int master, Size size);

// The environment of this process as "NAME=value" entries, with `name` set to `value`.
[[nodiscard]] std::vector<std::string> environment_with(std::string_view name, std::string_view value);

}  // namespace hal::pty
