// MB/s of SessionLogs::append (the cleaner and the writer with its 32 KiB flushes) over plain text lines and
// over output with SGR around every word, against raw sequential writes of as many bytes to the same folder.
// The three run in turn, three rounds, each file removed after its run (so that one run's dirty pages do not
// slow the next one down); the best round of each counts.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/session_log/logs.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr std::size_t kTotal = std::size_t{128} << 20;
constexpr std::size_t kChunk = 16384;

double mbps(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

std::string chunk_of(bool coloured) {
  std::string out;
  int word = 0;
  while (out.size() < kChunk) {
    if (coloured) out += "\x1b[3" + std::to_string(word % 7 + 1) + "m";
    out += "word" + std::to_string(word);
    if (coloured) out += "\x1b[0m";
    out += ++word % 12 == 0 ? "\r\n" : " ";
  }
  return out;
}

double logged(const fs::path& dir, bool coloured) {
  const std::string chunk = chunk_of(coloured);
  hal::session_log::SessionLogs logs;
  const hal::session_log::Date day{std::chrono::year(2026), std::chrono::month(1), std::chrono::day(2)};
  (void)logs.start("k", coloured ? "coloured" : "plain", dir, day, "bench");
  const auto t0 = Clock::now();
  std::size_t done = 0;
  while (done < kTotal) {
    (void)logs.append("k", chunk, day);
    done += chunk.size();
  }
  (void)logs.stop("k");
  const double rate = mbps(done, Clock::now() - t0);
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
  return rate;
}

double raw(const fs::path& dir) {
  const std::string chunk(32768, 'x');
  const int fd = ::open((dir / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto t0 = Clock::now();
  std::size_t done = 0;
  while (done < kTotal) {
    if (::write(fd, chunk.data(), chunk.size()) < 0) break;
    done += chunk.size();
  }
  ::close(fd);
  const double rate = mbps(done, Clock::now() - t0);
  fs::remove(dir / "raw.bin");
  return rate;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("halcyra-bench-logs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  double r = 0, plain = 0, coloured = 0;
  for (int round = 0; round < 3; ++round) {
    r = std::max(r, raw(dir));
    plain = std::max(plain, logged(dir, false));
    coloured = std::max(coloured, logged(dir, true));
  }
  std::printf("raw writes      %8.1f MB/s\n", r);
  std::printf("log, plain text %8.1f MB/s  (%.2fx raw; goal 0.5x)\n", plain, plain / r);
  std::printf("log, coloured   %8.1f MB/s  (%.2fx raw)\n", coloured, coloured / r);
  fs::remove_all(dir);
  return 0;
}
