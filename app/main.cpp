/*
 * Passes the command line and frontend asset table to run, returning its result.
 */
#include "app/start.hpp"
#include "platform/desktop/assets.hpp"

namespace hal::app {
const desktop::AssetTable& frontend_assets();
}

int main(int argc, char** argv) { return hal::app::run(argc, argv, hal::app::frontend_assets()); }
