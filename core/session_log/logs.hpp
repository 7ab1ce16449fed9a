#pragma once
// Session logs: the cleaned text of terminal sessions in dated files, one open log per key the page chose.
// Text is buffered and appended to "<name>-<YYYY-MM-DD>.log" in the log's folder at 32768 bytes, at a change
// of date and every 2 seconds by the thread "session-log-flush"; the file is opened for each flush and closed
// again. Folders made here get mode 0700, new files 0600.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/error.hpp"
#include "core/session_log/cleaner.hpp"

namespace hal::session_log {

inline constexpr std::size_t kFlushAt = 32768;
inline constexpr std::size_t kKeepAfterFailure = 4194304;

using Date = std::chrono::year_month_day;

// "%Y-%m-%d".
[[nodiscard]] std::string format_date(const Date& date);
// Today's local date, and the local time as "%Y-%m-%d %H:%M:%S" (localtime_r + strftime).
[[nodiscard]] Date local_date(std::time_t when);
[[nodiscard]] std::string local_timestamp(std::time_t when);

// Letters and digits (Unicode Alphabetic, Nd, Nl, No), blank, '-', '.' and '_' stay; any other character
// becomes '_'.
[[nodiscard]] std::string sanitize_file_name_chars(std::string_view name);
// folder / "<base>-<date>.log": the sanitized name with dots and blanks trimmed, "session" when empty, "_"
// before a reserved device name.
[[nodiscard]] std::filesystem::path log_file_path(const std::filesystem::path& folder, std::string_view name,
                                                  const Date& date);

// Creates the folder and its missing ancestors with mode 0700; an existing folder is left as it is.
[[nodiscard]] std::expected<void, std::error_code> make_private_dirs(const std::filesystem::path& folder);

class SessionLog {
 public:
  SessionLog(std::filesystem::path folder, std::string name, std::string pending, std::filesystem::path path)
      : folder_(std::move(folder)), name_(std::move(name)), pending_(std::move(pending)), path_(std::move(path)) {}

  // Appends the pending text to the file (creating its folder and the file when needed). On failure the
  // text not yet written stays pending (its newest kKeepAfterFailure bytes).
  std::expected<void, Error> flush();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const std::string& pending() const { return pending_; }

 private:
  friend class SessionLogs;
  std::filesystem::path folder_;
  std::string name_;
  std::string pending_;
  std::filesystem::path path_;
  CleanerState cleaner_;
};

class SessionLogs {
 public:
  // Opens a log under `key` (a log already there is flushed and replaced) and writes its banner at once.
  std::expected<std::filesystem::path, Error> start(const std::string& key, std::string_view name,
                                                    const std::filesystem::path& folder, const Date& date,
                                                    std::string_view timestamp);
  // Cleans `text` into the log; no log under the key: nothing.
  std::expected<void, Error> append(const std::string& key, std::string_view text, const Date& date);
  // Flushes and closes the log; no log: nothing.
  std::expected<void, Error> stop(const std::string& key);
  // Flushes every log; the failures with their keys.
  std::vector<std::pair<std::string, Error>> flush_all();

  [[nodiscard]] const SessionLog* find(const std::string& key) const;

 private:
  std::map<std::string, SessionLog> logs_;
};

// The logs and the mutex that guards them (held for a command's whole run, file writes included).
struct SharedLogs {
  std::mutex mu;
  SessionLogs logs;
};

// Starts the detached thread "session-log-flush": every `period` it flushes every log and logs each failure
// as a warning "log da sessão {key}: {text}". It ends at its next turn once nobody else holds the logs.
[[nodiscard]] std::expected<void, Error> start_flush_thread(std::shared_ptr<SharedLogs> logs,
                                                            std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace hal::session_log
