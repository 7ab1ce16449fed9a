#pragma once
// Detached threads with a name. The name shows in /proc/<pid>/task/<tid>/comm and in debuggers; Linux keeps
// its first 15 bytes. Naming never fails the start; a thread that cannot be created is the system's error.

#include <expected>
#include <functional>
#include <string>

#include "core/model/error.hpp"

namespace hal::rt {

// Starts `body` on a new detached thread named `name`. On failure `body` is released on the calling thread.
[[nodiscard]] std::expected<void, Error> spawn_thread(std::string name, std::move_only_function<void()> body);

}  // namespace hal::rt
