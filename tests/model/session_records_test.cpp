// The reports of sessions: host samples, tunnel states, SFTP listings, shells, ports and transfer progress.
#include "core/model/session_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace hal::model;

TEST(SessionRecords, HostStats) {
  // cwd is not set here and must still be written, as null, so a reader finds the same keys in
  // each report.
  HostStats s;
  s.hostname = "web";
  // The value must be written from the float itself. Widened to double first, 33.3f would print as
  // about 33.2999992.
  s.cpuPercent = 33.3f;
  s.memUsedKb = 1;
  // A double would round this odd number to 9007199254740992, so the expected text proves that the
  // integer does not pass through floating point on its way out.
  s.memTotalKb = 9007199254740993u;  // above 2^53
  // JSON has no NaN or infinity, so a rate or percentage that is not finite is written as null.
  s.rxBytesPerSec = std::nan("");
  s.txBytesPerSec = 1234.5;
  s.uptimeSecs = 18446744073709551615u;
  s.sessions = 2;
  s.disks = {DiskUsage{"/", 10, 20}};
  EXPECT_EQ(hal::json::serialize(s),
            R"({"hostname":"web","cpuPercent":33.3,"memUsedKb":1,"memTotalKb":9007199254740993,"rxBytesPerSec":null,)"
            R"("txBytesPerSec":1234.5,"uptimeSecs":18446744073709551615,"sessions":2,"cwd":null,)"
            R"("disks":[{"mount":"/","usedKb":10,"totalKb":20}]})");
  // rxBytesPerSec keeps its default here and is expected as null, while the untouched integers
  // come out as 0 and the untouched disk list as [].
  HostStats empty;
  empty.cpuPercent = std::numeric_limits<float>::infinity();
  empty.txBytesPerSec = -std::numeric_limits<double>::infinity();
  empty.cwd = "/home/u";
  EXPECT_EQ(
      hal::json::serialize(empty),
      R"({"hostname":"","cpuPercent":null,"memUsedKb":0,"memTotalKb":0,"rxBytesPerSec":null,"txBytesPerSec":null,)"
      R"("uptimeSecs":0,"sessions":0,"cwd":"/home/u","disks":[]})");
}

TEST(SessionRecords, TunnelStatus) {
  // The error is a list of parts. It is written as [] when there is none, and it may mix coded
  // parts, which carry named parameters, with plain text parts. Their order is kept in the output.
  std::vector<TunnelStatus> list{
      TunnelStatus{Tunnel{TunnelKind::Dynamic, 1080, "", 0}, TunnelState::Active, {}, 3},
      TunnelStatus{Tunnel{TunnelKind::Local, 80, "web", 8080},
                   TunnelState::Failed,
                   {hal::Part::Coded{"tunnel.bind", {{"port", "80"}}}, hal::Part::Text{"in use"}},
                   0},
  };
  EXPECT_EQ(
      hal::json::serialize(list),
      R"([{"tunnel":{"kind":"dynamic","listenPort":1080,"destHost":"","destPort":0},"state":"active","error":[],)"
      R"("connections":3},{"tunnel":{"kind":"local","listenPort":80,"destHost":"web","destPort":8080},)"
      R"("state":"failed","error":[{"code":"tunnel.bind","params":{"port":"80"}},{"text":"in use"}],"connections":0}])");
}

TEST(SessionRecords, ListingsAndProgress) {
  // The octal mode 040755 is written in decimal: 16384 for the directory bit plus 493 for 0755
  // gives 16877. The size 5000000000 does not fit in 32 bits, and a missing time or mode becomes
  // null, not 0.
  SftpListing listing{"/home/u",
                      {SftpEntry{"a b", "/home/u/a b", true, true, 0, std::nullopt, 040755u},
                       SftpEntry{"f", "/home/u/f", false, false, 5000000000u, 1700000000u, std::nullopt}}};
  EXPECT_EQ(hal::json::serialize(listing),
            R"({"path":"/home/u","entries":[{"name":"a b","path":"/home/u/a b","isDir":true,"isLink":true,"size":0,)"
            R"("modified":null,"mode":16877},{"name":"f","path":"/home/u/f","isDir":false,"isLink":false,)"
            R"("size":5000000000,"modified":1700000000,"mode":null}]})");
  EXPECT_EQ(hal::json::serialize(std::vector<LocalShell>{{"pwsh", "PowerShell", ShellKind::Pwsh},
                                                         {"wsl:Debian", "Debian", ShellKind::Wsl},
                                                         {"sh", "sh", ShellKind::Unix}}),
            R"([{"id":"pwsh","name":"PowerShell","kind":"pwsh"},{"id":"wsl:Debian","name":"Debian","kind":"wsl"},)"
            R"({"id":"sh","name":"sh","kind":"unix"}])");
  EXPECT_EQ(hal::json::serialize(std::vector<SerialPortEntry>{{"COM3", std::nullopt}, {"COM4", "USB Serial"}}),
            R"([{"name":"COM3","description":null},{"name":"COM4","description":"USB Serial"}])");
  // The total is the largest unsigned 64-bit value, which a signed or floating-point conversion on
  // the way to JSON would change.
  EXPECT_EQ(hal::json::serialize(TransferProgress{"x.tar", 1, 3, 4096, 18446744073709551615u}),
            R"({"file":"x.tar","index":1,"count":3,"done":4096,"total":18446744073709551615})");
}

}  // namespace
