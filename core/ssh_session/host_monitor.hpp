#pragma once
// The host monitor of an SSH session: on a session channel of its own, on the session's connection, it runs
// "sh" and writes `host_monitor_script` to it; the script prints one block of lines every 2 seconds, ended
// by a line "--". Each block becomes a `HostStats` (a stats event for the tab) and updates the session's
// working-directory slot. The monitor never reports a failure: on any of them it stops, and the tab gets
// no further figures (a host without the Linux /proc gives no report at all).
//
// The lines of a block, each made of words separated by single blanks:
//   H <hostname>                      C <directory of the interactive shell's foreground process>
//   cpu <counters of /proc/stat>      MemTotal: <KiB> kB / MemAvailable: <KiB> kB
//   N <rx bytes> <tx bytes>           U <seconds since boot>     W <logged-in sessions>
//   D <used KiB> <size KiB> <mount point, may hold blanks>, one per file system

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/session_records.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/event.hpp"
#include "core/ssh/connection.hpp"
#include "core/ssh_session/handles.hpp"

namespace hal::ssh {

// The script the monitor runs on the host with "sh" (LF line ends).
extern const std::string_view host_monitor_script;

// What the monitor remembers of the previous report, for the rates of the next one.
struct HostSample {
  std::uint64_t cpu_total = 0;  // the sum of the counted CPU time fields
  std::uint64_t cpu_idle = 0;   // idle plus I/O wait
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> at;  // when the previous report was parsed

  [[nodiscard]] bool has_previous() const noexcept { return at.has_value(); }
};

// One block (its lines, each ended by a line feed) as a report, or none when it lacks the CPU counters or
// MemTotal; the sample is updated only when a report is given.
std::optional<model::HostStats> parse_host_stats(std::string_view block, HostSample& sample,
                                                 std::chrono::steady_clock::time_point now);

// The most output the monitor holds without a line end, and the largest block; beyond either it stops.
inline constexpr std::size_t kHostMonitorMaxPending = std::size_t{1} << 20;
inline constexpr std::size_t kHostMonitorMaxBlock = std::size_t{1} << 20;

// What the monitor does with the script's standard output: it collects the bytes, takes each complete line
// (decoded as UTF-8 as a whole, so a character split across two messages stays whole), ends a block at a
// line that is "--" followed only by white space, and turns each block into a report: a present cwd
// replaces the slot's text, and the report goes out as a stats event.
class HostMonitorOutput {
 public:
  HostMonitorOutput(rt::Sender<session::SessionEvent> events, std::shared_ptr<ssh_session::CwdSlot> cwd)
      : events_(std::move(events)), cwd_(std::move(cwd)) {}

  // False when the monitor must stop: a block gave no report, the event queue is closed, or a bound was
  // exceeded. Nothing is done after that.
  bool feed(std::string_view bytes, std::chrono::steady_clock::time_point now);

 private:
  rt::Sender<session::SessionEvent> events_;
  std::shared_ptr<ssh_session::CwdSlot> cwd_;
  HostSample sample_;
  std::string pending_;  // bytes after the last line feed
  std::string block_;    // the lines since the last block end, each with its line feed
  bool stopped_ = false;
};

// Runs until one of its stops: the channel cannot be opened or started, the channel ends (the connection's
// end included), a block gives no report, a bound is exceeded, or the event queue is closed. It keeps the
// connection handle only until its channel is open, so it never keeps a connection alive on its own.
rt::Task<void> ssh_host_monitor_task(std::shared_ptr<Connection> connection, rt::Sender<session::SessionEvent> events,
                                     std::shared_ptr<ssh_session::CwdSlot> cwd);

}  // namespace hal::ssh
