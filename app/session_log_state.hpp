#pragma once
// The managed state of the log commands: the default log folder ("logs" in the data folder) and the open
// session logs, shared with the thread "session-log-flush".

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/model/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session_log/logs.hpp"

namespace hal::app {

struct SessionLogState {
  std::filesystem::path default_log_folder;
  std::shared_ptr<session_log::SharedLogs> logs;

  // Makes the state and starts the flush thread (its failure fails the start).
  static std::expected<std::shared_ptr<SessionLogState>, Error> create(const std::filesystem::path& data_dir);
};

// `dir` without white space around it when something remains; else the default folder.
[[nodiscard]] std::filesystem::path resolve_log_folder(const SessionLogState& state,
                                                       const std::optional<std::string>& dir);

// Flushes every open log once on the blocking pool, waiting at most `limit`; a failure is logged.
void flush_logs_before_exit(const SessionLogState& state, rt::Runtime& runtime,
                            std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace hal::app
