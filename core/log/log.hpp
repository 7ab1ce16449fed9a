#pragma once
// The logging facade and its one global subscriber: formatted text lines on standard output, filtered by the
// environment variable HALCYRA_LOG (comma-separated directives: a level, or target=level; without a valid
// directive only errors pass), coloured unless NO_COLOR is set to a non-empty value.
//
// A line: the UTC time stamp with microseconds, the level, the target and a colon, then the message:
//   2026-12-15T19:16:41.123456Z  WARN halcyra::setup: no system keystore

#include <expected>
#include <string>
#include <string_view>

namespace hal::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Installs the subscriber from the environment; a second install fails with
// "Unable to install global subscriber".
std::expected<void, std::string> install_subscriber();
// The same with explicit settings (tests); `out` receives each line, "\n"-terminated.
std::expected<void, std::string> install_subscriber(std::string_view filter, bool colour,
                                                    void (*out)(std::string_view line));
// Removes the subscriber (tests).
void uninstall_subscriber();

[[nodiscard]] bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }

}  // namespace hal::log
