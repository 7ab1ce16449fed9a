// The screen mirror alone, in MB/s, against the terminal widget of the tabs (@xterm/headless with the unicode11
// widths, run in Node by bench/screen_mirror_xterm.mjs) fed the same stream in the same run. The stream mixes
// what a session shows: plain text lines, SGR-coloured text (as `ls --color` and `grep --color` print it) and
// cursor-addressed full-screen redraws inside a scroll region (as `top` or an editor draws them), cut into 32 KiB
// chunks as a pty gives them. Two more streams are nearly all line feeds at the bottom: `yes` through a pty
// ("y\r\n") and base64 (76 characters and "\r\n" a line). At 200x50 and 100x30 unless a size is given. The
// mirror is also fed the streams in 1 MiB chunks, as a session hands it what a flood has batched up (where a run
// of plain lines longer than the scrollback is walked through rather than written).
//
//   build/release/bench/bench_screen_mirror [seconds [cols rows]]

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/ssh/screen_mirror.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string mixed_stream(int rows, int cols) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned next = 1;
  auto word = [&](int length) {
    for (int i = 0; i < length; ++i) {
      next = next * 1103515245U + 12345U;
      out += alphabet[(next >> 16) % 64];
    }
  };
  while (out.size() < 1 << 20) {
    // Plain lines.
    for (int line = 0; line < 40; ++line) {
      word(std::min(cols - 4, 76));
      out += "\r\n";
    }
    // Coloured listings.
    for (int line = 0; line < 40; ++line) {
      out += "drwxr-xr-x 2 root root 4096 \x1b[0m\x1b[01;34m";
      word(12);
      out += "\x1b[0m  \x1b[01;31m\x1b[K";
      word(6);
      out += "\x1b[m\x1b[K\r\n";
    }
    // A full-screen redraw with a status line outside the region.
    out += "\x1b[?1049h\x1b[1;" + std::to_string(rows - 1) + "r";
    for (int frame = 0; frame < 3; ++frame) {
      out += "\x1b[H\x1b[2J";
      for (int r = 1; r < rows; ++r) {
        out += "\x1b[" + std::to_string(r) + ";1H\x1b[7m";
        word(8);
        out += "\x1b[27m ";
        word(std::max(1, std::min(cols - 12, 60)));
        out += "\x1b[K";
      }
      out += "\x1b[" + std::to_string(rows) + ";1H\x1b[1mstatus\x1b[m\x1b[K";
    }
    out += "\x1b[r\x1b[?1049l";
  }
  return out;
}

// `line` over and over, about 1 MiB.
std::string repeated(const std::string& line) {
  std::string out;
  while (out.size() < 1 << 20) out += line;
  return out;
}

std::string base64_stream() {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned next = 7;
  while (out.size() < 1 << 20) {
    for (int i = 0; i < 76; ++i) {
      next = next * 1103515245U + 12345U;
      out += alphabet[(next >> 16) % 64];
    }
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> chunks_of(const std::string& stream, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < stream.size(); at += size) chunks.push_back(stream.substr(at, size));
  return chunks;
}

double mirror_rate(const std::vector<std::string>& chunks, std::size_t total, hal::ssh::TerminalSize size,
                   double seconds) {
  hal::ssh::ScreenMirror mirror(size.rows, size.cols);
  std::size_t fed = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    for (const auto& chunk : chunks) mirror.feed(chunk);
    fed += total;
  }
  (void)mirror.snapshot();  // what the mirror held back is fed, in the time measured
  return static_cast<double>(fed) / 1e6 / seconds_since(start);
}

// The widget's rate from Node, or a negative value when it could not run.
double widget_rate(const std::string& stream, hal::ssh::TerminalSize size, double seconds) {
  // build/release/bench/bench_screen_mirror lives three folders below the source root, unless told otherwise.
  const char* given = std::getenv("HALCYRA_SOURCE_DIR");
  const std::filesystem::path source =
      given != nullptr
          ? std::filesystem::path(given)
          : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("halcyra-bench-stream-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << stream;
  const std::string command = "node '" + (source / "bench/screen_mirror_xterm.mjs").string() + "' '" +
                              (source / "frontend").string() + "' '" + file.string() + "' " +
                              std::to_string(size.cols) + " " + std::to_string(size.rows) + " " +
                              std::to_string(seconds);
  double rate = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf", &rate) != 1) rate = -1;
    ::pclose(pipe);
  }
  std::filesystem::remove(file);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hal::ssh;
  const double seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 2.0;
  std::vector<TerminalSize> sizes = {{50, 200}, {30, 100}};
  if (argc > 3)
    sizes = {clamp_terminal_size(static_cast<std::uint32_t>(std::atoi(argv[3])),
                                 static_cast<std::uint32_t>(std::atoi(argv[2])))};
  std::printf("%-8s %-10s %14s %12s %8s %18s\n", "stream", "size", "xterm.js MB/s", "mirror MB/s", "ratio",
              "1 MiB chunks MB/s");
  for (const auto size : sizes) {
    const std::pair<const char*, std::string> streams[] = {
        {"mixed", mixed_stream(size.rows, size.cols)}, {"yes", repeated("y\r\n")}, {"base64", base64_stream()}};
    for (const auto& [kind, stream] : streams) {
      const double theirs = widget_rate(stream, size, seconds);
      const double ours = mirror_rate(chunks_of(stream, 32768), stream.size(), size, seconds);
      const double batched = mirror_rate(chunks_of(stream, 1 << 20), stream.size(), size, seconds);
      const std::string name = std::to_string(size.cols) + "x" + std::to_string(size.rows);
      std::printf("%-8s %-10s %14.1f %12.1f %8.2f %18.1f\n", kind, name.c_str(), theirs, ours,
                  theirs > 0 ? ours / theirs : 0.0, batched);
    }
  }
  return 0;
}
