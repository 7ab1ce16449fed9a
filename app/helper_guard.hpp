#pragma once
// The web view's helper processes (WebKit's web, network and GPU processes) are children of the program. They
// end when their connection to it closes, but one that is busy or stopped at that moment stays behind, and
// after a SIGKILL nothing else ends them. So start-up forks a small guard before any thread starts: it waits
// until the program has ended, however it ended, then gives the helpers two seconds to end on their own and
// ends those still there with SIGKILL. The helpers are found by a mark that the program puts in its
// environment, which they inherit: one value per start, so the helpers of another start or program are never
// touched, and only processes whose name starts with "WebKit" and whose parent is not marked itself are, so
// programs started for the user (a browser, a file manager, a shell's jobs) and their helpers never are.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace hal::app {

inline constexpr std::string_view kHelperMarkName = "HALCYRA_HELPER_OF";

// Puts the mark in the environment and forks the guard. Call first thing in main, while no other thread runs.
void start_helper_guard();

// The processes other than this one whose environment holds `mark` ("NAME=value"), whose command name starts
// with "WebKit", and whose parent's environment does not hold it (the helpers of a program started for the
// user, which inherited the mark, are that program's).
[[nodiscard]] std::vector<pid_t> marked_helpers(std::string_view mark);

}  // namespace hal::app
