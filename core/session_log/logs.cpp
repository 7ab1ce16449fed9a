/*
 * Turns raw terminal text into dated log files, buffering it in memory and writing it out in
 * appends. Text enters through `append`, passes the cleaner into the log's pending buffer, and
 * leaves through `flush`, which makes the folder, opens the file, writes and closes it again.
 * Whatever a failed flush could not write stays buffered up to a cap, so a later call retries it.
 * `SessionLogs` takes no lock itself: the flush thread holds the shared mutex around `flush_all`,
 * and other callers sharing the logs must do the same.
 */
#include "core/session_log/logs.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "core/log/log.hpp"
#include "core/model/text.hpp"
#include "core/runtime/thread.hpp"

namespace hal::session_log {
namespace {

// Combining marks that are not Alphabetic fail here: an "e" followed by U+0301 becomes "e_", while
// the single character "é" stays.
bool keeps(char32_t c) {
  if (c == U' ' || c == U'-' || c == U'.' || c == U'_') return true;
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(uc);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool reserved_device(std::string_view base) {
  static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
  auto upper = [](std::string_view s) {
    std::string u(s);
    for (char& ch : u) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return u;
  };
  const std::string u = upper(base);
  for (auto p : plain) {
    if (u == p) return true;
  }
  // The size test comes first, so `u[3]` exists; "com1" matches, "COM0" and "COM10" do not.
  return u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '1' && u[3] <= '9';
}

}  // namespace

std::expected<void, std::error_code> make_private_dirs(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  // Parents are made first, because mkdir creates one level only. The root is its own parent, and
  // a relative path ends in an empty one; both stop the recursion.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto up = make_private_dirs(folder.parent_path()); !up) return up;
  }
  // EEXIST may mean that another process made the folder meanwhile, or that a plain file has the
  // name; the check below tells them apart.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (!std::filesystem::is_directory(folder, ec))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

namespace {

// Drops the oldest bytes so that at most `keep` remain, starting at a character boundary.
void keep_newest(std::string& text, std::size_t keep) {
  if (text.size() <= keep) return;
  // Moving forward past continuation bytes can keep slightly less than `keep`: for "aé" (3 bytes)
  // and `keep` 1, start goes from 2 to 3 and nothing remains.
  std::size_t start = text.size() - keep;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  text.erase(0, start);
}

}  // namespace

std::string format_date(const Date& date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

Date local_date(std::time_t when) {
  tm t{};
  ::localtime_r(&when, &t);
  // `tm` counts years from 1900 and months from 0, so 124 and 2 give March 2024.
  return Date{std::chrono::year(t.tm_year + 1900), std::chrono::month(static_cast<unsigned>(t.tm_mon + 1)),
              std::chrono::day(static_cast<unsigned>(t.tm_mday))};
}

std::string local_timestamp(std::time_t when) {
  tm t{};
  ::localtime_r(&when, &t);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return std::string(buf, n);
}

std::string sanitize_file_name_chars(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto step = text::decode_utf8(name, i);
    if (step.valid && keeps(step.scalar)) out.append(name.substr(i, step.length));
    else out.push_back('_');
    i += step.length;
  }
  return out;
}

// Separators are replaced before the name is joined, so it stays a single component inside
// `folder`: "../x" becomes ".._x", then "_x". Trimming precedes the device check, so " con." is
// caught as "con" and becomes "_con".
std::filesystem::path log_file_path(const std::filesystem::path& folder, std::string_view name, const Date& date) {
  std::string base = sanitize_file_name_chars(name);
  const auto first = base.find_first_not_of(". ");
  if (first == std::string::npos) base.clear();
  else base = base.substr(first, base.find_last_not_of(". ") - first + 1);
  if (base.empty()) base = "session";
  if (reserved_device(base)) base = "_" + base;
  return folder / (base + "-" + format_date(date) + ".log");
}

std::expected<void, Error> SessionLog::flush() {
  if (pending_.empty()) return {};
  const std::filesystem::path dir = path_.parent_path();
  if (auto made = make_private_dirs(dir); !made) {
    keep_newest(pending_, kKeepAfterFailure);
    return std::unexpected(io_error_with_path(made.error(), "file.write", dir));
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::error_code ec(errno, std::system_category());
    keep_newest(pending_, kKeepAfterFailure);
    return std::unexpected(io_error_with_path(ec, "file.write", path_));
  }
  std::size_t done = 0;
  std::error_code failed;
  // A write may take only part of the data, so `done` advances by what was accepted and the rest
  // is offered again.
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write of 0 bytes sets no errno; it counts as EIO, which also keeps the loop from
      // spinning.
      failed = std::error_code(n < 0 ? errno : EIO, std::system_category());
      break;
    }
  }
  // A close error is reported only if no write failed before it, so the first cause is kept.
  if (::close(fd) != 0 && !failed && errno != EINTR) failed = std::error_code(errno, std::system_category());
  // What reached the file is never written again.
  pending_.erase(0, done);
  if (failed) {
    keep_newest(pending_, kKeepAfterFailure);
    return std::unexpected(io_error_with_path(failed, "file.write", path_));
  }
  return {};
}

std::expected<std::filesystem::path, Error> SessionLogs::start(const std::string& key, std::string_view name,
                                                               const std::filesystem::path& folder, const Date& date,
                                                               std::string_view timestamp) {
  if (folder.empty()) return std::unexpected(Error(UserError("log.noFolder")));
  // The old log is flushed before its entry goes, since both may name the same file and its text
  // must precede the new banner. A failure here does not stop the new log.
  if (auto it = logs_.find(key); it != logs_.end()) {
    (void)it->second.flush();
    logs_.erase(it);
  }
  std::string banner = "--- Halcyra: " + std::string(name) + ", " + std::string(timestamp) + " ---\n";
  SessionLog log(folder, std::string(name), std::move(banner), log_file_path(folder, name, date));
  // The log is stored only once its banner is on disk, so a folder that cannot be written fails
  // the start and leaves no entry under the key.
  if (auto flushed = log.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  std::filesystem::path path = log.path();
  logs_.insert_or_assign(key, std::move(log));
  return path;
}

std::expected<void, Error> SessionLogs::append(const std::string& key, std::string_view text, const Date& date) {
  auto it = logs_.find(key);
  if (it == logs_.end()) return {};
  SessionLog& log = it->second;
  std::filesystem::path dated = log_file_path(log.folder_, log.name_, date);
  // The date is part of the path, so a new day shows as a different path. Text still pending
  // belongs to the old day and must reach the old file before `path_` changes.
  if (dated != log.path_) {
    if (auto flushed = log.flush(); !flushed) {
      // The text stays with the old file until the change succeeds.
      clean_terminal_text(log.cleaner_, text, log.pending_);
      keep_newest(log.pending_, kKeepAfterFailure);
      return flushed;
    }
    log.path_ = std::move(dated);
  }
  // A backspace or carriage return can alter only what is still in `pending_`; text already
  // flushed stays in the file as written.
  clean_terminal_text(log.cleaner_, text, log.pending_);
  if (log.pending_.size() >= kFlushAt) return log.flush();
  return {};
}

std::expected<void, Error> SessionLogs::stop(const std::string& key) {
  auto it = logs_.find(key);
  if (it == logs_.end()) return {};
  auto flushed = it->second.flush();
  // The entry goes even when the flush failed, so the returned error is the only sign of text that
  // was lost.
  logs_.erase(it);
  return flushed;
}

std::vector<std::pair<std::string, Error>> SessionLogs::flush_all() {
  std::vector<std::pair<std::string, Error>> failures;
  for (auto& [key, log] : logs_) {
    // One log's failure does not keep the others from being flushed, and its entry stays for the
    // next turn.
    if (auto flushed = log.flush(); !flushed) failures.emplace_back(key, std::move(flushed.error()));
  }
  return failures;
}

// The pointer is valid until `start` or `stop` removes this key's entry; changes to other keys do
// not move it.
const SessionLog* SessionLogs::find(const std::string& key) const {
  auto it = logs_.find(key);
  return it == logs_.end() ? nullptr : &it->second;
}

std::expected<void, Error> start_flush_thread(std::shared_ptr<SharedLogs> logs, std::chrono::milliseconds period) {
  // The thread holds the logs only while it flushes them, and ends once nobody else holds them.
  return rt::spawn_thread("session-log-flush", [weak = std::weak_ptr<SharedLogs>(logs), period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      const std::shared_ptr<SharedLogs> logs = weak.lock();
      if (!logs) return;
      // Declared after the shared pointer, the guard is destroyed first: the mutex is released
      // before this thread can drop the last reference to it.
      std::lock_guard lock(logs->mu);
      for (auto& [key, error] : logs->logs.flush_all()) {
        log::warn("halcyra::session_log", "log da sessão " + key + ": " + error.display());
      }
    }
  });
}

}  // namespace hal::session_log
