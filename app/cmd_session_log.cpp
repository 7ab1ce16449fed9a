// The session-log state and the body of log_open_folder (the table is app/command_table.cpp).

#include <ctime>
#include <future>
#include <utility>

#include "app/command_bodies.hpp"
#include "app/session_log_state.hpp"
#include "core/log/log.hpp"
#include "core/model/text.hpp"
#include "platform/desktop/folder_opener.hpp"

namespace hal::app {

std::expected<std::shared_ptr<SessionLogState>, Error> SessionLogState::create(const std::filesystem::path& data_dir) {
  auto state = std::make_shared<SessionLogState>();
  // Only the path is recorded here; log_open_folder creates the folder if it is still absent when
  // asked to open it.
  state->default_log_folder = data_dir / "logs";
  state->logs = std::make_shared<session_log::SharedLogs>();
  if (auto started = session_log::start_flush_thread(state->logs); !started)
    return std::unexpected(std::move(started.error()));
  return state;
}

std::filesystem::path resolve_log_folder(const SessionLogState& state, const std::optional<std::string>& dir) {
  if (dir) {
    // Blank input counts as no choice: "  /tmp/logs " gives "/tmp/logs", while "   " falls through
    // to the default folder. The trimmed view points into dir, so it is copied into a string for
    // the path.
    const std::string_view trimmed = text::trim(*dir);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return state.default_log_folder;
}

void flush_logs_before_exit(const SessionLogState& state, rt::Runtime& runtime, std::chrono::milliseconds limit) {
  // The promise is shared because the posted job can outlive this call: after a timeout the job
  // still holds the promise and the logs, and sets a value nobody waits for.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::post(runtime.blocking_executor(), [logs = state.logs, done] {
    {
      // The inner scope releases the mutex before the promise is set, so the woken caller does not
      // find the logs still locked by this job.
      std::lock_guard lock(logs->mu);
      for (auto& [key, error] : logs->logs.flush_all()) {
        log::warn("halcyra::session_log", "log da sessão " + key + ": " + error.display());
      }
    }
    done->set_value();
  });
  // The limit also covers the time the job spends queued behind other blocking work. Running out
  // of time cancels nothing; it only ends the wait.
  if (finished.wait_for(limit) != std::future_status::ready)
    log::warn("halcyra::session_log", "the session logs were not all written in time");
}

Reply log_open_folder(const SessionLogState& state, const std::optional<std::string>& dir) {
  const std::filesystem::path folder = std::filesystem::absolute(resolve_log_folder(state, dir));
  std::error_code ec;
  // A failed check also gives false, so the code goes on to create the folder, and an error from
  // that step is the one reported.
  const bool exists = std::filesystem::exists(folder, ec);
  if (!exists) {
    if (auto made = session_log::make_private_dirs(folder); !made) {
      return std::unexpected(io_error_with_path(made.error(), "file.write", folder));
    }
  }
  // Catches a path that exists but is a file: for "/tmp/a.txt" the creation above is skipped and
  // the command fails here.
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(user_error_from_cause(Error::message("not a folder"), "log.openFolder"));
  }
  if (auto opened = desktop::open_folder(folder); !opened) {
    return std::unexpected(user_error_from_cause(Error::message(opened.error()), "log.openFolder"));
  }
  return reply_null();
}

}  // namespace hal::app
