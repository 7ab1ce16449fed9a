#pragma once
// The window's thread and the work that must never run on it.
//
// The window's thread runs the page's events and the bodies of the commands that answer at once. It never
// derives a key, never waits on a disk or a peer, and never takes a lock that a slow path may hold: any of
// these freezes the window for as long as it lasts. The dispatcher marks the thread while such a body runs
// (`WindowThreadScope`); the places that do slow work call `note_slow_work`, which, on a marked thread, logs
// the breach and keeps it for the tests that walk the command table.

#include <string>
#include <string_view>
#include <vector>

namespace hal::rt {

// Marks the calling thread as the window's for the scope's lifetime (scopes nest).
class WindowThreadScope {
 public:
  explicit WindowThreadScope(std::string_view what);
  ~WindowThreadScope();
  WindowThreadScope(const WindowThreadScope&) = delete;
  WindowThreadScope& operator=(const WindowThreadScope&) = delete;
};

// True inside a WindowThreadScope on this thread.
[[nodiscard]] bool on_window_thread() noexcept;

// Called where slow work starts ("derive a key", "write a file", ...): on the window's thread the breach is
// logged and kept as "<scope>: <what>".
void note_slow_work(std::string_view what);

// The breaches kept so far (the first 256), and a way to clear them.
[[nodiscard]] std::vector<std::string> window_thread_breaches();
void clear_window_thread_breaches();

}  // namespace hal::rt
