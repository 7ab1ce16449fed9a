// The host monitor: the parsing rules on a table of blocks, the cutting of the output into blocks, and the
// task against a private sshd running the real script (reports, the working directory of an interactive
// shell on the same connection, a host without /proc, the end of the connection).

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/ssh_session/host_monitor.hpp"
#include "tests/support/ssh_connection.hpp"

namespace hal::ssh {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A block as a Linux host prints it; `extra` lines are added at the end.
std::string block(const std::string& extra = {}, const std::string& cpu = "cpu  100 0 100 700 100 0 0 0 0 0",
                  const std::string& net = "N 1000 2000") {
  return "H myhost\n" + cpu + "\nMemTotal:       1000 kB\nMemAvailable:    400 kB\n" + net +
         "\nU 123.9\nW 3\nD 10 100 /\n" + extra;
}

TEST(ParseHostStats, FirstReportHasNoRatesAndEverythingElse) {
  HostSample sample;
  const auto now = Clock::now();
  const auto stats = parse_host_stats(block("D 20 200 /home\n"), sample, now);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->hostname, "myhost");
  EXPECT_FALSE(stats->cpuPercent);
  EXPECT_FALSE(stats->rxBytesPerSec);
  EXPECT_FALSE(stats->txBytesPerSec);
  EXPECT_EQ(stats->memTotalKb, 1000u);
  EXPECT_EQ(stats->memUsedKb, 600u);
  EXPECT_EQ(stats->uptimeSecs, 123u);
  EXPECT_EQ(stats->sessions, 3u);
  EXPECT_FALSE(stats->cwd);
  ASSERT_EQ(stats->disks.size(), 2u);
  EXPECT_EQ(stats->disks[0].mount, "/");
  EXPECT_EQ(stats->disks[0].usedKb, 10u);
  EXPECT_EQ(stats->disks[0].totalKb, 100u);
  EXPECT_EQ(stats->disks[1].mount, "/home");
  // The sample holds this report: total of the counters, idle plus I/O wait, the byte counters, the time.
  EXPECT_EQ(sample.cpu_total, 1000u);
  EXPECT_EQ(sample.cpu_idle, 800u);
  EXPECT_EQ(sample.rx_bytes, 1000u);
  EXPECT_EQ(sample.tx_bytes, 2000u);
  EXPECT_EQ(sample.at, now);
}

TEST(ParseHostStats, RatesSinceThePreviousReport) {
  struct Case {
    const char* name;
    std::string cpu, net;
    std::optional<float> cpu_percent;
    double rx, tx;
  };
  const Case cases[] = {
      // 800 more in total, 700 more idle: 12.5 % busy; 2000 and 500 bytes more in 2 s.
      {"growth", "cpu  150 0 150 1300 200 0 0 0 0 0", "N 3000 2500", 12.5f, 1000, 250},
      // A counter that went down (an interface replaced) gives 0, never a negative rate.
      {"counters down", "cpu  150 0 150 1300 200", "N 500 100", 12.5f, 0, 0},
      {"no N line", "cpu  150 0 150 1300 200", "", 12.5f, 0, 0},
      // The CPU total did not grow, or the idle time went down: no CPU figure.
      {"total same", "cpu  100 0 100 700 100", "N 1000 2000", std::nullopt, 0, 0},
      {"idle down", "cpu  900 0 900 0 100", "N 1000 2000", std::nullopt, 0, 0},
      // Idle grew more than the total: clamped to 0.
      {"idle beyond", "cpu  0 0 0 1700 100", "N 1000 2000", 0.0f, 0, 0},
      // All of the growth busy.
      {"all busy", "cpu  1100 0 100 700 100", "N 1000 2000", 100.0f, 0, 0},
  };
  for (const auto& c : cases) {
    HostSample sample;
    const auto t0 = Clock::now();
    ASSERT_TRUE(parse_host_stats(block(), sample, t0)) << c.name;
    const auto stats = parse_host_stats(block({}, c.cpu, c.net), sample, t0 + std::chrono::seconds(2));
    ASSERT_TRUE(stats) << c.name;
    EXPECT_EQ(stats->cpuPercent, c.cpu_percent) << c.name;
    ASSERT_TRUE(stats->rxBytesPerSec) << c.name;
    ASSERT_TRUE(stats->txBytesPerSec) << c.name;
    EXPECT_DOUBLE_EQ(*stats->rxBytesPerSec, c.rx) << c.name;
    EXPECT_DOUBLE_EQ(*stats->txBytesPerSec, c.tx) << c.name;
  }
  // No time since the previous report: no rates.
  HostSample sample;
  const auto t0 = Clock::now();
  ASSERT_TRUE(parse_host_stats(block(), sample, t0));
  const auto same_time = parse_host_stats(block({}, "cpu  150 0 150 1300 200"), sample, t0);
  ASSERT_TRUE(same_time);
  EXPECT_TRUE(same_time->cpuPercent);
  EXPECT_FALSE(same_time->rxBytesPerSec);
  EXPECT_FALSE(same_time->txBytesPerSec);
}

TEST(ParseHostStats, BlocksWithoutTheNeededFiguresGiveNoReportAndKeepTheSample) {
  const std::string no_cpu = "H bsd\nMemTotal: 1000 kB\nU 5\n";
  const std::string no_mem = "H x\ncpu 1 2 3 4 5\nMemAvailable: 10 kB\n";
  const std::string cases[] = {
      no_cpu,
      no_mem,
      "H x\ncpu 1 2 3 4\nMemTotal: 1000 kB\n",              // fewer than 5 counters
      "H x\ncpu 1 2 x 3 y 4\nMemTotal: 1000 kB\n",          // 4 that read among 6 words
      "H x\ncpu0 1 2 3 4 5\nMemTotal: 1000 kB\n",           // a per-CPU line is not the total
      "H x\ncpu 1 2 3 4 5\nMemTotal: lots kB\n",            // MemTotal that does not read
      "H x\ncpu 1 2 3 4 5\nMemTotal: 18446744073709551616\n",  // beyond 64 bits
      "H x\ncpu 1 2 3 4 5\nMemTotal: 1000 kB\nMemTotal: -1\n",  // the last line counts
      "H x\ncpu 1 2 3 4 5\nMemTotal:1000\n",                // one word, not the key
      "",
  };
  for (const auto& text : cases) {
    HostSample sample{1, 2, 3, 4, Clock::time_point{}};
    EXPECT_FALSE(parse_host_stats(text, sample, Clock::now())) << text;
    EXPECT_EQ(sample.cpu_total, 1u) << text;
    EXPECT_EQ(sample.cpu_idle, 2u) << text;
    EXPECT_EQ(sample.rx_bytes, 3u) << text;
    EXPECT_EQ(sample.at, Clock::time_point{}) << text;
  }
}

TEST(ParseHostStats, CpuCountersAreTheFirstEightThatRead) {
  struct Case {
    const char* line;
    std::uint64_t total, idle;
  };
  const Case cases[] = {
      {"cpu 1 2 3 4 5", 15, 9},
      {"cpu 1 1 1 1 1 1 1 1 100 100", 8, 2},  // guest times after the eighth are not counted
      {"cpu 1 x 2 3 4 5", 15, 9},             // a word that does not read is skipped
      {"cpu\t+1  2 3 4 5", 15, 9},            // "+" and any white space
      {"cpu 18446744073709551615 1 1 1 1", kMax, 2},  // the sum stays at the largest value
  };
  for (const auto& c : cases) {
    HostSample sample;
    ASSERT_TRUE(parse_host_stats(std::string(c.line) + "\nMemTotal: 1 kB\n", sample, Clock::now())) << c.line;
    EXPECT_EQ(sample.cpu_total, c.total) << c.line;
    EXPECT_EQ(sample.cpu_idle, c.idle) << c.line;
  }
}

TEST(ParseHostStats, MemoryUsed) {
  struct Case {
    const char* lines;
    std::uint64_t used, total;
  };
  const Case cases[] = {
      {"MemTotal: 1000 kB\nMemAvailable: 250 kB\n", 750, 1000},
      {"MemTotal: 1000 kB\n", 0, 1000},                        // no MemAvailable
      {"MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", 0, 1000},  // more available than there is
      {"MemTotal: 1000 kB\nMemAvailable: x kB\n", 0, 1000},
      {"MemAvailable: 250 kB\nMemTotal: +1000 kB\n", 750, 1000},
  };
  for (const auto& c : cases) {
    HostSample sample;
    const auto stats = parse_host_stats(std::string("cpu 1 2 3 4 5\n") + c.lines, sample, Clock::now());
    ASSERT_TRUE(stats) << c.lines;
    EXPECT_EQ(stats->memUsedKb, c.used) << c.lines;
    EXPECT_EQ(stats->memTotalKb, c.total) << c.lines;
  }
}

// One line added to a minimal valid block; the report it gives.
std::optional<model::HostStats> with_line(const std::string& line) {
  HostSample sample;
  return parse_host_stats("cpu 1 2 3 4 5\nMemTotal: 1 kB\n" + line + "\n", sample, Clock::now());
}

TEST(ParseHostStats, HostnameAndWorkingDirectory) {
  struct Case {
    std::string lines;
    std::string hostname;
    std::optional<std::string> cwd;
  };
  const Case cases[] = {
      {"H a b", "a", std::nullopt},
      {"H", "", std::nullopt},                       // no word after H
      {"H first\nH", "", std::nullopt},              // a later H line replaces an earlier one
      {"H first\nH second", "second", std::nullopt},
      {"H host\r", "host", std::nullopt},            // CR before the line feed
      {"C /home/u/my dir ", "", "/home/u/my dir "},  // exactly the rest of the line
      {"C ", "", ""},                                // present and empty
      {"C /a\nC /b", "", "/b"},
      {"C /a\r", "", "/a"},
      {"C", "", std::nullopt},                       // no blank: not a C line
      {"Cx /a", "", std::nullopt},
      {" C /a", "", std::nullopt},                   // a word "C": not a known line
  };
  for (const auto& c : cases) {
    const auto stats = with_line(c.lines);
    ASSERT_TRUE(stats) << c.lines;
    EXPECT_EQ(stats->hostname, c.hostname) << c.lines;
    EXPECT_EQ(stats->cwd, c.cwd) << c.lines;
  }
}

TEST(ParseHostStats, UptimeSessionsAndCounters) {
  struct Case {
    const char* line;
    std::uint64_t uptime;
    std::uint32_t sessions;
  };
  const Case cases[] = {
      {"U 123.9", 123, 0},
      {"U +7.5", 7, 0},
      {"U 1.5e3", 1500, 0},
      {"U 0.4", 0, 0},
      {"U -5", 0, 0},
      {"U nan", 0, 0},
      {"U -nan", 0, 0},
      {"U inf", kMax, 0},
      {"U -inf", 0, 0},
      {"U 1e30", kMax, 0},
      {"U 18446744073709551615", kMax, 0},  // 2^64 as a double
      {"U 18446744073709549568", 18446744073709549568u, 0},  // the largest double below 2^64
      {"U 1e400", kMax, 0},                 // beyond a double
      {"U 1"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
       kMax, 0},
      {"U 1e-400", 0, 0},                   // below a double
      {"U abc", 0, 0},
      {"U 12abc", 0, 0},
      {"U 0x10", 0, 0},
      {"U", 0, 0},
      {"W 4", 0, 4},
      {"W +4", 0, 4},
      {"W 4294967295", 0, 4294967295u},
      {"W 4294967296", 0, 0},  // beyond 32 bits
      {"W -1", 0, 0},
      {"W ++4", 0, 0},
      {"W +", 0, 0},
      {"W", 0, 0},
      {"W       3", 0, 3},     // BSD's wc pads its count
  };
  for (const auto& c : cases) {
    const auto stats = with_line(c.line);
    ASSERT_TRUE(stats) << c.line;
    EXPECT_EQ(stats->uptimeSecs, c.uptime) << c.line;
    EXPECT_EQ(stats->sessions, c.sessions) << c.line;
  }

  struct Net {
    const char* line;
    std::uint64_t rx, tx;
  };
  const Net nets[] = {
      {"N 5 6", 5, 6},
      {"N 5", 5, 0},
      {"N x 6", 0, 6},
      {"N +5 18446744073709551616", 5, 0},
      {"N 18446744073709551615 1", kMax, 1},
  };
  for (const auto& n : nets) {
    HostSample sample;
    ASSERT_TRUE(parse_host_stats(std::string("cpu 1 2 3 4 5\nMemTotal: 1 kB\n") + n.line + "\n", sample, Clock::now()));
    EXPECT_EQ(sample.rx_bytes, n.rx) << n.line;
    EXPECT_EQ(sample.tx_bytes, n.tx) << n.line;
  }
}

TEST(ParseHostStats, DiskLines) {
  struct Case {
    const char* line;
    std::optional<model::DiskUsage> disk;
  };
  const Case cases[] = {
      {"D 10 100 /", model::DiskUsage{"/", 10, 100}},
      {"D 10 100 /mnt/my  disk", model::DiskUsage{"/mnt/my  disk", 10, 100}},  // blanks kept whole
      {"D 10 100  /lead ", model::DiskUsage{"/lead", 10, 100}},              // trimmed at both ends
      {"D +10 +100 /plus", model::DiskUsage{"/plus", 10, 100}},
      {"D 0 0 /zero", std::nullopt},  // a total of 0 is left out
      {"D 10 100 ", std::nullopt},    // no mount
      {"D 10 100", std::nullopt},
      {"D 10  100 /x", std::nullopt},  // split at single blanks: the total is empty
      {"D  10 100 /x", std::nullopt},
      {"D\t10 100 /x", std::nullopt},
      {"D x 100 /x", std::nullopt},
      {"D 10 -100 /x", std::nullopt},
      {"D 18446744073709551616 100 /big", std::nullopt},
      {"D 18446744073709551615 100 /full", model::DiskUsage{"/full", kMax, 100}},
  };
  for (const auto& c : cases) {
    const auto stats = with_line(c.line);
    ASSERT_TRUE(stats) << c.line;
    if (!c.disk) {
      EXPECT_TRUE(stats->disks.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(stats->disks.size(), 1u) << c.line;
    EXPECT_EQ(stats->disks[0].mount, c.disk->mount) << c.line;
    EXPECT_EQ(stats->disks[0].usedKb, c.disk->usedKb) << c.line;
    EXPECT_EQ(stats->disks[0].totalKb, c.disk->totalKb) << c.line;
  }
}

// The output side of the monitor, without a host.
struct Output : ::testing::Test {
  std::pair<rt::Sender<session::SessionEvent>, rt::Receiver<session::SessionEvent>> queue =
      rt::unbounded<session::SessionEvent>();
  std::shared_ptr<ssh_session::CwdSlot> slot = std::make_shared<ssh_session::CwdSlot>();
  HostMonitorOutput output{queue.first, slot};

  std::vector<model::HostStats> reports() {
    std::vector<model::HostStats> out;
    while (auto e = queue.second.try_recv()) out.push_back(std::get<session::Stats>(e->value).stats);
    return out;
  }
  std::optional<std::string> slot_text() {
    std::lock_guard lock(slot->mu);
    return slot->cwd;
  }
};

TEST_F(Output, BlockEndsAndTheWorkingDirectorySlot) {
  const auto now = Clock::now();
  // "--" followed by blanks or a CR ends a block; with blanks in front it does not.
  ASSERT_TRUE(output.feed(block("C /srv/one\n") + "--   \n", now));
  ASSERT_TRUE(
      output.feed(block({}, "cpu  150 0 150 1300 200") + " --\nC /srv/two\n--\r\n", now + std::chrono::seconds(2)));
  // A block without a C line leaves the slot as it was.
  ASSERT_TRUE(output.feed(block() + "--\t\n", now + std::chrono::seconds(4)));
  ASSERT_TRUE(output.feed(block("C /srv/three\n") + "-- -\n", now + std::chrono::seconds(6)));  // not an end

  const auto got = reports();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].cwd, "/srv/one");
  EXPECT_FALSE(got[0].cpuPercent);
  EXPECT_EQ(got[1].cwd, "/srv/two");
  EXPECT_TRUE(got[1].cpuPercent);  // the sample carries over from block to block
  EXPECT_FALSE(got[2].cwd);
  EXPECT_EQ(slot_text(), "/srv/two");
}

TEST_F(Output, BlockSplitAtEveryByteGivesTheSameReport) {
  const std::string text = "H h\xc3\xa9te\xe4\xb8\xad\nC /home/\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\n" + block() + "--\n";
  const auto now = Clock::now();
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    HostMonitorOutput split{queue.first, slot};
    ASSERT_TRUE(split.feed(std::string_view(text).substr(0, cut), now)) << cut;
    ASSERT_TRUE(split.feed(std::string_view(text).substr(cut), now)) << cut;
  }
  // And one byte per message.
  for (const char c : text) ASSERT_TRUE(output.feed(std::string_view(&c, 1), now));
  const auto got = reports();
  ASSERT_EQ(got.size(), text.size());
  for (const auto& report : got) {
    // The H line of block() comes later and wins; the multi-byte characters of the C line stay whole.
    EXPECT_EQ(report.hostname, "myhost");
    EXPECT_EQ(report.cwd, "/home/\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(report.memTotalKb, 1000u);
  }
  // Invalid bytes become U+FFFD.
  ASSERT_TRUE(output.feed("C /bad\xff\n" + block() + "--\n", now));
  EXPECT_EQ(reports().at(0).cwd, "/bad\xef\xbf\xbd");
}

TEST_F(Output, StopsSilentlyWhenABlockGivesNoReport) {
  ASSERT_TRUE(output.feed("H bsdhost\nU 5\nW 1\n", Clock::now()));
  EXPECT_FALSE(output.feed("--\n", Clock::now()));
  // Nothing more once stopped.
  EXPECT_FALSE(output.feed(block() + "--\n", Clock::now()));
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(slot_text());
}

TEST_F(Output, StopsWhenTheEventQueueIsClosed) {
  queue.second = rt::Receiver<session::SessionEvent>();  // the pump has gone
  EXPECT_FALSE(output.feed(block("C /x\n") + "--\n", Clock::now()));
}

TEST_F(Output, BoundsOnPendingOutputAndOnTheBlock) {
  // Output without a line feed: up to the bound it waits for more, beyond it stops.
  HostMonitorOutput pending{queue.first, slot};
  EXPECT_TRUE(pending.feed(std::string(kHostMonitorMaxPending, 'x'), Clock::now()));
  EXPECT_FALSE(pending.feed("x", Clock::now()));

  // Lines without a block end.
  HostMonitorOutput lines{queue.first, slot};
  const std::string line(1023, 'y');
  std::size_t fed = 0;
  bool going = true;
  while (going && fed <= kHostMonitorMaxBlock) {
    going = lines.feed(line + "\n", Clock::now());
    fed += line.size() + 1;
  }
  EXPECT_FALSE(going);
  EXPECT_GT(fed, kHostMonitorMaxBlock);

  // Just under the bound a block still counts.
  EXPECT_TRUE(
      output.feed(block() + std::string(kHostMonitorMaxBlock - block().size() - 1, 'z') + "\n--\n", Clock::now()));
  EXPECT_EQ(reports().size(), 1u);
}

TEST(HostMonitorScript, ShapeOfTheScript) {
  EXPECT_TRUE(host_monitor_script.starts_with("export LC_ALL=C\n"));
  EXPECT_EQ(host_monitor_script.find('\r'), std::string_view::npos);
  EXPECT_TRUE(host_monitor_script.ends_with("done\n"));
}

// The script's `disks` on this machine's sh, with a stand-in `df` first on the PATH: the form with
// --output where it works, the POSIX form where it does not.
TEST(HostMonitorScript, DiskLinesOfBothDfForms) {
  test::TempDir dir;
  test::write_file(dir.path() / "df",
                   "#!/bin/sh\n"
                   "case \"$*\" in\n"
                   "*--output*) [ \"$FAKE_OUTPUT\" = 1 ] || exit 1\n"
                   "  printf 'Used 1K-blocks Mounted on\\n 100  2000 /\\n    5 10 /mnt/my   disk\\n 1 2 "
                   "/run/user/1000\\n 3 4 /snap/core\\n 6 7 /init\\n 8 9 /initrd\\n' ;;\n"
                   "*) printf 'Filesystem 1024-blocks Used Available Capacity Mounted on\\n/dev/sda1 2000 100 "
                   "1900 5%% /\\ntmpfs 10 1 9 10%% /run\\n/dev/sdb 50 20 30 40%% /data\\n' ;;\n"
                   "esac\n");
  ASSERT_EQ(test::sh("chmod 0755 " + (dir.path() / "df").string()), 0);
  // The function definitions: everything before the main loop.
  const auto loop = host_monitor_script.find("\nwhile :; do\n");
  ASSERT_NE(loop, std::string_view::npos);
  test::write_file(dir.path() / "functions.sh", std::string(host_monitor_script.substr(0, loop + 1)) + "disks\n");

  const auto disks = [&dir](const std::string& output_form) {
    const auto out = dir.path() / "out.txt";
    EXPECT_EQ(test::sh("FAKE_OUTPUT=" + output_form + " PATH=" + dir.path().string() + ":$PATH sh " +
                       (dir.path() / "functions.sh").string() + " > " + out.string()),
              0);
    HostSample sample;
    auto stats = parse_host_stats("cpu 1 2 3 4 5\nMemTotal: 1 kB\n" + test::read_file(out), sample, Clock::now());
    EXPECT_TRUE(stats);
    std::vector<std::string> got;
    if (stats) {
      for (const auto& d : stats->disks) {
        got.push_back(d.mount + "=" + std::to_string(d.usedKb) + "/" + std::to_string(d.totalKb));
      }
    }
    return got;
  };
  // /run, /snap and exactly /init are left out; a run of blanks in a mount point comes out as one blank.
  EXPECT_EQ(disks("1"), (std::vector<std::string>{"/=100/2000", "/mnt/my disk=5/10", "/initrd=8/9"}));
  EXPECT_EQ(disks("0"), (std::vector<std::string>{"/=100/2000", "/data=20/50"}));
}

// The task against a real host: the private sshd and the test user's shell.
struct Monitor : ::testing::Test {
  rt::Runtime runtime{2, 2};
  test::Sshd sshd;
  std::pair<rt::Sender<session::SessionEvent>, rt::Receiver<session::SessionEvent>> notices =
      rt::unbounded<session::SessionEvent>();
  std::pair<rt::Sender<session::SessionEvent>, rt::Receiver<session::SessionEvent>> events =
      rt::unbounded<session::SessionEvent>();
  std::shared_ptr<ssh_session::CwdSlot> slot = std::make_shared<ssh_session::CwdSlot>();
  std::shared_ptr<Connection> connection = test::connect_test_user(runtime, sshd, notices.first);

  std::future<void> start() {
    auto sender = std::move(events.first);  // the task holds the only sender
    return boost::asio::co_spawn(runtime.executor(), ssh_host_monitor_task(connection, std::move(sender), slot),
                                 boost::asio::use_future);
  }
  // The next report, or none when none came within the time.
  std::optional<model::HostStats> next(std::chrono::seconds within = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (auto e = events.second.try_recv()) return std::get<session::Stats>(e->value).stats;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  std::optional<std::string> slot_text() {
    std::lock_guard lock(slot->mu);
    return slot->cwd;
  }
  static std::string hostname() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
  }
};

TEST_F(Monitor, TwoReportsFromALinuxHost) {
  ASSERT_TRUE(connection);
  auto done = start();
  const auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hostname, hostname());
  EXPECT_GT(first->memTotalKb, 0u);
  EXPECT_LE(first->memUsedKb, first->memTotalKb);
  EXPECT_GT(first->uptimeSecs, 0u);
  EXPECT_FALSE(first->cpuPercent);
  EXPECT_FALSE(first->rxBytesPerSec);
  for (const auto& disk : first->disks) {
    EXPECT_TRUE(disk.mount.starts_with("/")) << disk.mount;
    EXPECT_GT(disk.totalKb, 0u) << disk.mount;
    EXPECT_FALSE(disk.mount.starts_with("/proc") || disk.mount.starts_with("/sys") || disk.mount.starts_with("/dev") ||
                 disk.mount.starts_with("/run"))
        << disk.mount;
  }

  const auto second = next();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->cpuPercent);
  EXPECT_GE(*second->cpuPercent, 0.0f);
  EXPECT_LE(*second->cpuPercent, 100.0f);
  ASSERT_TRUE(second->rxBytesPerSec);
  EXPECT_GE(*second->rxBytesPerSec, 0.0);
  EXPECT_GE(second->uptimeSecs, first->uptimeSecs + 1);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still running
}

TEST_F(Monitor, WorkingDirectoryOfTheInteractiveShellOnTheSameConnection) {
  ASSERT_TRUE(connection);
  auto shell = test::run(runtime, connection->open_session());
  ASSERT_TRUE(shell);
  ASSERT_TRUE(test::run(runtime, shell->request_pty("xterm", 80, 24)));
  ASSERT_TRUE(test::run(runtime, shell->request_shell()));
  auto done = start();
  ASSERT_TRUE(test::run(runtime, shell->write("cd /tmp\n")));
  std::optional<model::HostStats> report;
  for (int i = 0; i < 5 && !(report && report->cwd == "/tmp"); ++i) report = next();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->cwd, "/tmp");
  EXPECT_EQ(slot_text(), "/tmp");

  // The foreground program's directory rather than its shell's.
  ASSERT_TRUE(test::run(runtime, shell->write("cd /var && sh -c 'cd /usr && sleep 30'\n")));
  for (int i = 0; i < 5 && !(report && report->cwd == "/usr"); ++i) report = next();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->cwd, "/usr");
  EXPECT_EQ(slot_text(), "/usr");
}

TEST_F(Monitor, NoInteractiveShellGivesNoDirectory) {
  ASSERT_TRUE(connection);
  auto done = start();
  const auto first = next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->cwd);
  EXPECT_FALSE(slot_text());
}

TEST_F(Monitor, StopsSilentlyWithTheConnection) {
  ASSERT_TRUE(connection);
  auto done = start();
  ASSERT_TRUE(next());
  ASSERT_TRUE(test::run(runtime, connection->disconnect()));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(next(std::chrono::seconds(3)));
}

TEST_F(Monitor, NeverKeepsTheConnectionAlive) {
  ASSERT_TRUE(connection);
  auto done = start();
  ASSERT_TRUE(next());
  connection.reset();  // the session's last handle
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(Monitor, StopsWhenTheEventQueueIsClosed) {
  ASSERT_TRUE(connection);
  auto done = start();
  events.second = rt::Receiver<session::SessionEvent>();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(connection->alive());  // the session itself goes on
}

// Hosts that print what the test says: the test user logs in with a key whose forced command stands for the
// host's "sh" (it takes the script from standard input and prints `output` instead).
struct FakeHost : Monitor {
  test::TempDir keys;
  void login(const std::string& output) {
    const auto key = keys.path() / "fake";
    ASSERT_EQ(test::sh("ssh-keygen -q -t ed25519 -N '' -C fake -f " + key.string()), 0);
    sshd.authorize("command=\"cat >/dev/null; " + output + "\" " + test::read_file(key.string() + ".pub"));
    connection = test::connect_test_user(runtime, sshd, notices.first, KeyFileCredential{key, std::nullopt});
    ASSERT_TRUE(connection);
  }
};

TEST_F(FakeHost, HostWithoutProcGivesNoEventAndStops) {
  login("printf 'H bsdhost\\nU 5\\nW 1\\n--\\n'; sleep 20");
  auto done = start();
  // It stops on the block without figures, long before the forced command ends.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(events.second.try_recv());
  EXPECT_FALSE(slot_text());
  EXPECT_TRUE(connection->alive());  // the session itself is unaffected
}

TEST_F(FakeHost, BlockSplitAcrossDataMessages) {
  // The pauses make separate data messages: inside a word, inside a UTF-8 character, inside the "--".
  login(
      "printf 'H h\\303'; sleep 0.3; printf '\\251te\\ncpu 1 2 3 4 5\\nMemT'; sleep 0.3; "
      "printf 'otal: 10 kB\\nC /home/\\342\\202'; sleep 0.3; printf '\\254\\n-'; sleep 0.3; "
      "printf -- '-\\r\\n'; sleep 20");
  auto done = start();
  const auto report = next();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->hostname, "h\xc3\xa9te");
  EXPECT_EQ(report->memTotalKb, 10u);
  EXPECT_EQ(report->cwd, "/home/\xe2\x82\xac");
  EXPECT_EQ(slot_text(), "/home/\xe2\x82\xac");
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

}  // namespace
}  // namespace hal::ssh
