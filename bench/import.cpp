// The work of import_preview on generated MobaXterm files: reading, decoding, parsing and marking duplicates
// against a store of 1,000 connections, for 1,000, 10,000 and 100,000 sessions in sections of 100 with folders,
// in UTF-8 and UTF-16LE. Goal: 10,000 sessions in under 100 ms, and the time per 1,000 sessions at 100,000
// within 1.5 times that at 1,000 (linear growth).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/import/import.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A sessions file as MobaXterm writes it, with lines of the usual length (about 400 bytes).
std::string make_file(std::size_t sessions) {
  std::string out;
  out.reserve(sessions * 420);
  for (std::size_t s = 0; s < sessions; ++s) {
    if (s % 100 == 0) {
      // Session 0 opens [Bookmarks]; session 250 falls in [Bookmarks_2], under Site 2\Rack 2. The
      // site number wraps after ten sections and the rack number does not, so section 12 gives
      // Site 2\Rack 12.
      const std::size_t section = s / 100;
      out += section == 0 ? "[Bookmarks]\r\n" : "[Bookmarks_" + std::to_string(section) + "]\r\n";
      out += "SubRep=Site " + std::to_string(section % 10) + "\\Rack " + std::to_string(section) + "\r\nImgNum=41\r\n";
    }
    // Sessions 4, 9, 14 and so on are RDP on port 3389, the rest SSH on port 22. The address comes
    // from the index: session 300 gets 10.1.1.44. Addresses repeat after 65,536 sessions, names do
    // not.
    const bool rdp = s % 5 == 4;
    out += "server-" + std::to_string(s) + (rdp ? "=#91#4%" : "=#109#0%") + "10.1." + std::to_string(s / 256 % 256) +
           "." + std::to_string(s % 256) + (rdp ? "%3389%" : "%22%") + "admin" +
           "%%-1%-1%%%%%0%0%0%C:\\Users\\me\\keys\\id_" + std::to_string(s) +
           ".ppk%%-1%0%0%0%%1080%%0%0%1#MobaFont%10%0%0%-1%15%236,236,236%30,30,30%180,180,192%0%-1%0%%xterm%-1%0%"
           "_Std_Colors_0_%80%24%0%1%-1%<none>%%0%0%-1%0%#0# #-1\r\n";
  }
  return out;
}

// Appends a zero to each byte, so 'A' becomes 41 00. This holds only for ASCII, which is all
// make_file emits; a multi-byte UTF-8 character would be split into several wrong ones.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  out.reserve(ascii.size() * 2 + 2);
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Uses make_file's address formula, port 22 and the same user, so SSH sessions below index 1,000
// each meet a saved connection that agrees in all three: session 7 and saved-7 are both admin at
// 10.1.0.7. The names differ.
hal::model::Tree make_store(std::size_t n) {
  hal::model::Tree tree;
  for (std::size_t i = 0; i < n; ++i) {
    hal::model::Connection c;
    c.id = hal::Uuid::random();
    c.name = "saved-" + std::to_string(i);
    c.host = "10.1." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    c.port = 22;
    c.username = "admin";
    tree.connections.push_back(std::move(c));
  }
  return tree;
}

}  // namespace

int main() {
  hal::testing::TempDir dir("halcyra-bench-import");
  hal::store::SharedStore store(dir.path() / "connections.json", make_store(1000));
  double per_thousand_small[2] = {0, 0};
  int failures = 0;
  // The sizes must ascend: the run at 1,000 fills per_thousand_small, which the check at 100,000
  // reads.
  for (std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
    const std::string utf8 = make_file(n);
    for (int encoding = 0; encoding < 2; ++encoding) {
      const fs::path path = dir.path() /
                            ("sessions-" + std::to_string(n) + (encoding ? "-utf16.mxtsessions" : ".mxtsessions"));
      {
        // The inner block closes the stream, so the whole file is written out before the timed
        // reads begin.
        std::ofstream out(path, std::ios::binary);
        const std::string bytes = encoding ? utf16le(utf8) : utf8;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      const int rounds = n >= 100000 ? 2 : 5;
      // The fastest round counts, which leaves out delays from other work on the machine.
      double best = 1e300;
      for (int r = 0; r < rounds; ++r) {
        const auto t = Clock::now();
        auto preview = hal::import::import_preview(store, hal::model::ImportSource::Mobaxterm, path.string(), {});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        // Runs after the clock is read, so it adds nothing to the time. Duplicates have to stay
        // among the items, or the count would fall short of n.
        if (!preview || preview->items.size() != n) std::abort();
        best = std::min(best, ms);
      }
      const double per_thousand = best / (static_cast<double>(n) / 1000.0);
      if (n == 1000) per_thousand_small[encoding] = per_thousand;
      const char* name = encoding ? "UTF-16LE" : "UTF-8   ";
      std::printf("%7zu sessions %s: %9.2f ms  (%.2f ms per 1,000)\n", n, name, best, per_thousand);
      if (n == 10000 && best >= 100.0) {
        std::printf("  goal missed: 10,000 sessions take %.2f ms (goal: under 100 ms)\n", best);
        ++failures;
      }
      // With 6.00 ms per 1,000 at the small size, up to 9.00 passes here.
      if (n == 100000 && per_thousand > 1.5 * per_thousand_small[encoding]) {
        std::printf("  goal missed: %.2f ms per 1,000 at 100,000 against %.2f at 1,000 (goal: within 1.5x)\n",
                    per_thousand, per_thousand_small[encoding]);
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
