#pragma once
// Start-up: the log subscriber, the runtime, the command table, the window, and the setup step that loads
// the stores and opens the vault before the first command is delivered.

namespace hal::desktop {
struct AssetTable;
}

namespace hal::app {

// Runs the application; returns only on a failure before the window's loop starts (the exit status).
int run(int argc, char** argv, const desktop::AssetTable& assets);

}  // namespace hal::app
