// The screen mirror alone: a flood of base64-like 76-character lines, as a pty gives them (CR LF, 32 KiB
// chunks), through `ScreenMirror` and through libvterm's screen layer (the model the mirror used before it
// kept its own cells), in MB/s, at 200x50 and 80x24 unless a size is given. Also a full-screen program's
// kind of output: the same lines inside a scroll region that leaves the last row out.
//
//   build/release/bench/bench_screen_mirror [seconds [cols rows]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ssh/screen_mirror.hpp"
#include "tests/ssh/reference_screen.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string flood_chunk() {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string chunk;
  unsigned next = 1;
  while (chunk.size() < 32768) {
    for (int i = 0; i < 76; ++i) {
      next = next * 1103515245U + 12345U;
      chunk += alphabet[(next >> 16) % 64];
    }
    chunk += "\r\n";
  }
  return chunk;
}

// Feeds `chunk` to `model` for about `seconds`; MB/s.
template <class Model>
double rate(Model& model, const std::string& chunk, double seconds) {
  std::size_t fed = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    for (int i = 0; i < 8; ++i) model.feed(chunk);
    fed += 8 * chunk.size();
  }
  return static_cast<double>(fed) / 1e6 / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hal::ssh;
  const double seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 2.0;
  std::vector<TerminalSize> sizes = {{50, 200}, {24, 80}};
  if (argc > 3) sizes = {clamp_terminal_size(static_cast<std::uint32_t>(std::atoi(argv[3])),
                                             static_cast<std::uint32_t>(std::atoi(argv[2])))};
  const std::string chunk = flood_chunk();
  std::printf("%-10s %-14s %12s %12s %8s\n", "size", "output", "libvterm MB/s", "mirror MB/s", "ratio");
  for (const auto size : sizes) {
    for (const bool region : {false, true}) {
      const std::string setup = region ? "\x1b[1;" + std::to_string(size.rows - 1) + "r" : "";
      test::ReferenceScreen reference(size.rows, size.cols);
      ScreenMirror mirror(size.rows, size.cols);
      reference.feed(setup);
      mirror.feed(setup);
      const double theirs = rate(reference, chunk, seconds);
      const double ours = rate(mirror, chunk, seconds);
      const std::string name = std::to_string(size.cols) + "x" + std::to_string(size.rows);
      std::printf("%-10s %-14s %12.1f %12.1f %8.2f\n", name.c_str(), region ? "scroll region" : "whole screen",
                  theirs, ours, ours / theirs);
    }
  }
  return 0;
}
