#include "core/ssh_session/host_monitor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/model/text.hpp"

namespace hal::ssh {

// The host side of the monitor. It loops forever; the channel's end (the connection's end included) stops it.
// The functions: `net` sums the byte counters of the interfaces backed by a device (all but lo when there is
// none), `disks` lists the real file systems, and `cwd` finds the working directory of the foreground process
// of the first interactive shell (on a pty) started by the same server process as this shell (OpenSSH's
// session process "sshd", or dropbear's per-connection process "dropbear").
const std::string_view host_monitor_script = R"sh(export LC_ALL=C
net() {
  rx=0; tx=0; n=0
  for d in /sys/class/net/*; do
    [ -e "$d/device" ] || continue
    r=$(cat "$d/statistics/rx_bytes" 2>/dev/null); case $r in ''|*[!0-9]*) r=0;; esac
    t=$(cat "$d/statistics/tx_bytes" 2>/dev/null); case $t in ''|*[!0-9]*) t=0;; esac
    rx=$((rx + r)); tx=$((tx + t)); n=$((n + 1))
  done
  if [ "$n" -eq 0 ]; then
    for d in /sys/class/net/*; do
      [ -e "$d" ] || continue
      [ "${d##*/}" = lo ] && continue
      r=$(cat "$d/statistics/rx_bytes" 2>/dev/null); case $r in ''|*[!0-9]*) r=0;; esac
      t=$(cat "$d/statistics/tx_bytes" 2>/dev/null); case $t in ''|*[!0-9]*) t=0;; esac
      rx=$((rx + r)); tx=$((tx + t))
    done
  fi
  echo "N $rx $tx"
}
disks() {
  skip='^/(snap|run|dev|sys|proc|mnt/wsl|usr/lib/wsl|init$)'
  if df -k --output=used,size,target >/dev/null 2>&1; then
    df -k --output=used,size,target -x tmpfs -x devtmpfs -x squashfs -x overlay -x efivarfs 2>/dev/null |
      awk -v skip="$skip" 'NR > 1 { u = $1; s = $2; $1 = ""; $2 = ""; sub(/^ +/, ""); if ($0 !~ skip) print "D", u, s, $0 }'
  else
    df -P -k 2>/dev/null | awk -v skip="$skip" 'NR > 1 && $6 !~ skip { print "D", $3, $2, $6 }'
  fi
}
cwd() {
  s=$PPID
  while :; do
    [ "$s" -gt 1 ] 2>/dev/null || return 0
    c=$(cat "/proc/$s/comm" 2>/dev/null) || return 0
    case $c in sshd*|dropbear*) break;; esac
    st=$(cat "/proc/$s/stat" 2>/dev/null) || return 0
    set -- ${st##*) }
    s=$2
  done
  for p in $(ps -o pid= --ppid "$s" 2>/dev/null); do
    [ "$p" = "$$" ] && continue
    case $(readlink "/proc/$p/fd/0" 2>/dev/null) in /dev/pts/*) ;; *) continue;; esac
    st=$(cat "/proc/$p/stat" 2>/dev/null) || return 0
    set -- ${st##*) }
    d=$(readlink "/proc/$6/cwd" 2>/dev/null) || d=$(readlink "/proc/$p/cwd" 2>/dev/null) || return 0
    echo "C $d"
    return 0
  done
}
while :; do
  echo "H $(cat /proc/sys/kernel/hostname 2>/dev/null)"
  cwd
  head -n1 /proc/stat 2>/dev/null
  grep -E '^(MemTotal|MemAvailable):' /proc/meminfo 2>/dev/null
  net
  echo "U $(cut -d' ' -f1 /proc/uptime 2>/dev/null)"
  echo "W $(who 2>/dev/null | wc -l)"
  disks
  echo "--"
  sleep 2
done
)sh";

namespace {

// An optional "+", then one or more digits and nothing else, within the type's range.
template <class T>
std::optional<T> read_unsigned(std::string_view word) {
  static_assert(std::is_unsigned_v<T>);
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// For a number out of the range of a double (digits, an optional fraction and exponent, no sign): whether
// it is beyond the largest double rather than below the smallest one. Such numbers are so far from 1 that the
// decimal exponent tells them apart.
bool above_range(std::string_view word) {
  const auto e = word.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = word.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (ec == std::errc::result_out_of_range) exponent = 1'000'000'000;
    exponent = std::min(exponent, 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = word.substr(0, e);
  const auto dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  while (whole.starts_with('0')) whole.remove_prefix(1);
  if (!whole.empty()) return exponent + static_cast<long long>(whole.size()) > 0;
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  const auto zeros = std::min(fraction.find_first_not_of('0'), fraction.size());
  return exponent - static_cast<long long>(zeros) > 0;
}

// A decimal floating-point number (an optional sign; "inf" and "nan" included) as whole seconds: toward zero,
// negative values and not-a-number giving 0, values beyond the 64-bit range the largest value; a word that
// does not read gives 0.
std::uint64_t read_seconds(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return 0;
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (end != word.data() + word.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    return !word.starts_with('-') && above_range(word) ? std::numeric_limits<std::uint64_t>::max() : 0;
  }
  if (ec != std::errc{} || std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();  // 2^64
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The D line: "D", used, total and the rest, split at single blanks.
std::optional<model::DiskUsage> read_disk(std::string_view line) {
  std::string_view pieces[3];
  for (auto& piece : pieces) {
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    piece = line.substr(0, blank);
    line.remove_prefix(blank + 1);
  }
  const auto used = read_unsigned<std::uint64_t>(pieces[1]);
  const auto total = read_unsigned<std::uint64_t>(pieces[2]);
  const auto mount = text::trim(line);
  if (pieces[0] != "D" || !used || !total || *total == 0 || mount.empty()) return std::nullopt;
  return model::DiskUsage{std::string(mount), *used, *total};
}

}  // namespace

std::optional<model::HostStats> parse_host_stats(std::string_view block, HostSample& sample,
                                                 std::chrono::steady_clock::time_point now) {
  std::optional<std::string> hostname;
  std::optional<std::string> cwd;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cpu;  // total, idle
  std::optional<std::uint64_t> mem_total;
  std::optional<std::uint64_t> mem_available;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::uint64_t uptime = 0;
  std::uint32_t sessions = 0;
  std::vector<model::DiskUsage> disks;

  while (!block.empty()) {
    const auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("C ")) {
      cwd.emplace(line.substr(2));
      continue;
    }
    const auto w = text::split_white_space(line);
    if (w.empty()) continue;
    const auto word = [&w](std::size_t i) { return i < w.size() ? w[i] : std::string_view(); };
    if (w[0] == "H") {
      hostname = w.size() > 1 ? std::optional<std::string>(std::string(w[1])) : std::nullopt;
    } else if (w[0] == "cpu") {
      std::vector<std::uint64_t> counters;
      for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
        if (const auto v = read_unsigned<std::uint64_t>(w[i])) counters.push_back(*v);
      }
      if (counters.size() >= 5) {
        std::uint64_t total = 0;
        for (const auto v : counters) total = saturating_add(total, v);
        cpu.emplace(total, saturating_add(counters[3], counters[4]));
      }
    } else if (w[0] == "MemTotal:") {
      mem_total = read_unsigned<std::uint64_t>(word(1));
    } else if (w[0] == "MemAvailable:") {
      mem_available = read_unsigned<std::uint64_t>(word(1));
    } else if (w[0] == "N") {
      rx = read_unsigned<std::uint64_t>(word(1)).value_or(0);
      tx = read_unsigned<std::uint64_t>(word(2)).value_or(0);
    } else if (w[0] == "U") {
      uptime = read_seconds(word(1));
    } else if (w[0] == "W") {
      sessions = read_unsigned<std::uint32_t>(word(1)).value_or(0);
    } else if (w[0] == "D") {
      if (auto disk = read_disk(line)) disks.push_back(std::move(*disk));
    }
  }
  if (!cpu || !mem_total) return std::nullopt;

  model::HostStats stats;
  stats.hostname = hostname.value_or(std::string());
  const auto [cpu_total, cpu_idle] = *cpu;
  if (sample.has_previous() && cpu_total > sample.cpu_total && cpu_idle >= sample.cpu_idle) {
    const double busy = 1.0 - static_cast<double>(cpu_idle - sample.cpu_idle) /
                                  static_cast<double>(cpu_total - sample.cpu_total);
    stats.cpuPercent = static_cast<float>(std::clamp(busy * 100.0, 0.0, 100.0));
  }
  if (sample.has_previous()) {
    const double seconds = std::chrono::duration<double>(now - *sample.at).count();
    if (seconds > 0) {
      stats.rxBytesPerSec = static_cast<double>(rx >= sample.rx_bytes ? rx - sample.rx_bytes : 0) / seconds;
      stats.txBytesPerSec = static_cast<double>(tx >= sample.tx_bytes ? tx - sample.tx_bytes : 0) / seconds;
    }
  }
  stats.memTotalKb = *mem_total;
  stats.memUsedKb = mem_available && *mem_available <= *mem_total ? *mem_total - *mem_available : 0;
  stats.uptimeSecs = uptime;
  stats.sessions = sessions;
  stats.cwd = std::move(cwd);
  stats.disks = std::move(disks);

  sample = HostSample{cpu_total, cpu_idle, rx, tx, now};
  return stats;
}

namespace {
// Whether the line (its line feed included) ends a block: "--" and nothing but trailing white space.
bool ends_block(std::string_view line) { return text::trim_end(line) == "--"; }
}  // namespace

bool HostMonitorOutput::feed(std::string_view bytes, std::chrono::steady_clock::time_point now) {
  if (stopped_) return false;
  stopped_ = true;  // until this call has gone well
  pending_ += bytes;
  std::size_t start = 0;
  for (std::size_t lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n', start)) {
    const std::string line = text::repair_utf8(std::string_view(pending_).substr(start, lf + 1 - start));
    start = lf + 1;
    if (!ends_block(line)) {
      block_ += line;
      if (block_.size() > kHostMonitorMaxBlock) return false;
      continue;
    }
    auto stats = parse_host_stats(block_, sample_, now);
    block_.clear();
    if (!stats) return false;
    if (stats->cwd && cwd_) {
      std::lock_guard lock(cwd_->mu);
      cwd_->cwd = *stats->cwd;
    }
    if (!events_.send(session::SessionEvent{session::Stats{std::move(*stats)}})) return false;
  }
  pending_.erase(0, start);
  if (pending_.size() > kHostMonitorMaxPending) return false;
  stopped_ = false;
  return true;
}

rt::Task<void> ssh_host_monitor_task(std::shared_ptr<Connection> connection, rt::Sender<session::SessionEvent> events,
                                     std::shared_ptr<ssh_session::CwdSlot> cwd) {
  if (!connection) co_return;
  auto opened = co_await connection->open_session();
  // A server that refuses a second session channel (one per connection): the bar says so instead of
  // staying empty.
  if (!opened && connection->alive()) {
    events.send(session::SessionEvent{session::Notice{UserError("ssh.monitorUnavailable").to_part()}});
  }
  // The channel keeps what it needs of the connection; the session's own handles decide how long it lives.
  connection.reset();
  if (!opened) co_return;
  Channel channel = std::move(*opened);
  if (!co_await channel.request_exec("sh")) co_return;
  std::string script(host_monitor_script);
  std::erase(script, '\r');
  if (!co_await channel.write(std::move(script))) co_return;
  if (!co_await channel.send_eof()) co_return;

  HostMonitorOutput output(std::move(events), std::move(cwd));
  while (auto event = co_await channel.events().recv()) {
    if (const auto* data = std::get_if<ChannelData>(&*event)) {
      if (data->is_stderr) continue;
      if (!output.feed(data->bytes, std::chrono::steady_clock::now())) co_return;
    } else {
      // End of file, an exit status or the close: the script has ended.
      co_return;
    }
  }
  // No more messages: the connection has gone.
}

}  // namespace hal::ssh
