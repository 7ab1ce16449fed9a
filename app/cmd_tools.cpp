// The log commands: log_folder and log_open_folder (inline), log_start, log_append and log_stop (tasks whose
// locked section, which may write files, runs on the blocking pool).

#include <ctime>
#include <future>
#include <utility>

#include "app/commands.hpp"
#include "app/tools_state.hpp"
#include "core/log/log.hpp"
#include "core/model/text.hpp"
#include "platform/desktop/folder_opener.hpp"

namespace hal::app {

// Keeps session logs in one shared object guarded by its mutex and exposes them to the page as
// commands. ToolsState::create sets the default folder and hands the logs to a flush thread, so it
// must succeed before the commands are registered with the state. Start, append and stop find a
// log by the caller's key and hold the mutex while they work. At exit, flush_logs_before_exit
// writes what is pending through the same mutex.
std::expected<std::shared_ptr<ToolsState>, Error> ToolsState::create(const std::filesystem::path& data_dir) {
  auto state = std::make_shared<ToolsState>();
  state->default_log_folder = data_dir / "logs";
  state->logs = std::make_shared<session_log::SharedLogs>();
  // The thread receives the logs, so they must exist by now. If it cannot start, the caller gets
  // the error and no state.
  if (auto started = session_log::start_flush_thread(state->logs); !started) return std::unexpected(std::move(started.error()));
  return state;
}

// A dir that is absent or empty after trimming gives the default folder; " /tmp/a " gives
// "/tmp/a". A relative dir stays relative here.
std::filesystem::path resolve_log_folder(const ToolsState& state, const std::optional<std::string>& dir) {
  if (dir) {
    const std::string_view trimmed = text::trim(*dir);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return state.default_log_folder;
}

void flush_logs_before_exit(const ToolsState& state, rt::Runtime& runtime, std::chrono::milliseconds limit) {
  // The job shares ownership of the promise and the logs, because it may still be running after
  // the wait below has timed out and this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::post(runtime.blocking_executor(), [logs = state.logs, done] {
    {
      // This scope ends before the promise is set, so the mutex is already free when the waiter
      // wakes.
      std::lock_guard lock(logs->mu);
      for (auto& [key, error] : logs->logs.flush_all()) {
        log::warn("halcyra::tools", "log da sessão " + key + ": " + error.display());
      }
    }
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) log::warn("halcyra::tools", "the session logs were not all written in time");
}

namespace {

Reply log_open_folder(const ToolsState& state, const std::optional<std::string>& dir) {
  const std::filesystem::path folder = std::filesystem::absolute(resolve_log_folder(state, dir));
  std::error_code ec;
  // With an error code, a failed check returns false instead of throwing, and the folder is then
  // created.
  const bool exists = std::filesystem::exists(folder, ec);
  if (!exists) {
    if (auto made = session_log::make_private_dirs(folder); !made) {
      return std::unexpected(io_error_with_path(made.error(), "file.write", folder));
    }
  }
  // An existing regular file passes the check above and is refused here.
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(user_error_from_cause(Error::message("not a folder"), "log.openFolder"));
  }
  if (auto opened = desktop::open_folder(folder); !opened) {
    return std::unexpected(user_error_from_cause(Error::message(opened.error()), "log.openFolder"));
  }
  return reply_null();
}

}  // namespace

// The handlers share ownership of the state but hold the runtime by reference, so the runtime must
// outlive them.
void register_tools_commands(Dispatcher& d, rt::Runtime& runtime, std::shared_ptr<ToolsState> state) {
  d.add<Opt<std::string>>("log_folder", Exec::Inline, {"dir"}, [state](std::optional<std::string> dir) {
    return reply_text(resolve_log_folder(*state, dir).string());
  });
  d.add<Opt<std::string>>("log_open_folder", Exec::Inline, {"dir"},
                          [state](std::optional<std::string> dir) { return log_open_folder(*state, dir); });
  d.add<std::string, std::string, Opt<std::string>>(
      "log_start", Exec::Task, {"key", "name", "dir"},
      [&runtime, state](std::string key, std::string name, std::optional<std::string> dir) -> rt::Task<Reply> {
        // The work refers to this frame's values: g++ 12 moves a coroutine's by-value lambda argument bytewise.
        auto work = [&]() -> Reply {
          // One clock reading serves both the date and the timestamp, so a start at midnight
          // cannot mix two days.
          const std::time_t now = std::time(nullptr);
          std::lock_guard lock(state->logs->mu);
          auto path = state->logs->logs.start(key, name, resolve_log_folder(*state, dir), session_log::local_date(now),
                                              session_log::local_timestamp(now));
          if (!path) return std::unexpected(std::move(path.error()));
          return reply_text(path->string());
        };
        // The frame stays suspended here until the work ends, which keeps the referenced key, name
        // and dir alive.
        co_return co_await runtime.run_blocking(std::move(work));
      });
  d.add<std::string, std::string>(
      "log_append", Exec::Task, {"key", "text"}, [&runtime, state](std::string key, std::string text) -> rt::Task<Reply> {
        auto work = [&]() -> Reply {
          std::lock_guard lock(state->logs->mu);
          // The date is read under the lock, so an append that waited past midnight passes the new
          // day.
          return reply_of(state->logs->logs.append(key, text, session_log::local_date(std::time(nullptr))));
        };
        co_return co_await runtime.run_blocking(std::move(work));
      });
  d.add<std::string>("log_stop", Exec::Task, {"key"}, [&runtime, state](std::string key) -> rt::Task<Reply> {
    auto work = [&]() -> Reply {
      std::lock_guard lock(state->logs->mu);
      return reply_of(state->logs->logs.stop(key));
    };
    co_return co_await runtime.run_blocking(std::move(work));
  });
}

}  // namespace hal::app
