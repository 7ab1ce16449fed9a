#pragma once
// Closing a window as a window manager would, for the boxes of a start that cannot go on.

#include <string>

namespace hal::testing {

// Sends WM_DELETE_WINDOW to the window on the display (":N"); it needs no focus. False when the display does
// not open or the event is not sent.
bool ask_to_close(const std::string& display, unsigned long window);

}  // namespace hal::testing
