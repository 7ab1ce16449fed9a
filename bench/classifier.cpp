// The read-only command classifier over a corpus of shell lines: time per line (p50, p99, maximum), taken as
// each line's least of five runs and as its first run alone, the slowest lines, and one 64 KiB line, beside bash's own
// parse of the same corpus (`bash -n`) for scale.
//   bench_classifier [lines]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/read_only.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Fixed lines that mix plain reads with ones that write, delete or hide an option behind quotes,
// globs or escapes. The backslashes are doubled for C++ only. main cycles through the table for
// every fourth line of the corpus, so with 10000 lines each entry appears 83 or 84 times.
const char* const kTable[] = {
    "ls -la /var/log",
    "journalctl -u nginx 2>&1 | tail -n 50",
    "find / -name '*.log'",
    "sed -n 1,5p file",
    "awk '{print $1}' file",
    "ip -br a",
    "docker ps --format '{{.Names}}'",
    "curl -sSL https://127.0.0.1/",
    "wget -qO- http://127.0.0.1/",
    "find . -de'l'ete",
    "sed -n '1e id' f",
    "ip a a 10.0.0.1/24 dev eth0",
    "ls () ( touch x ); ls",
    "LD_PRELOAD=x ls",
    "echo \"$HOME\"",
    "rpm -q --eval '%(id)'",
    "sort -o f x",
    "systemctl --no-pager status nginx",
    "kubectl get pods -A",
    "grep -rn foo /etc",
    "docker --config ps rm -f x",
    "curl -H @/etc/shadow http://127.0.0.1/",
    "printf -v $'x[\\x24(id)]' y",
    "journalctl -u x --since \"1 hour ago\"",
    "kubectl get pods -o wide",
    "find / -size +100M 2>/dev/null",
    "sed -e :a -e '$!N' -e 's/\\n/ /' -e ta f",
    "systemctl status nginx --no-pager -l",
    "du -sh /var/log/* 2>/dev/null | sort -rh | head",
    "find . -name victim -de*",
};

// The three tables below feed generated_line, which combines them at random. The results need not
// be sensible commands; they vary the length, quoting and number of words to be parsed.
const char* const kPrograms[] = {"ls",   "cat",    "grep",       "sed", "awk", "find", "sort", "uniq",
                                 "head", "tail",   "journalctl", "ps",  "df",  "du",   "ip",   "ss",
                                 "curl", "docker", "systemctl",  "wc",  "cut", "tr",   "echo", "stat"};
const char* const kOptions[] = {"-la", "-n",      "-rn",   "--no-pager", "-k2", "-t,", "-u", "-e", "-s", "-h",
                                "-c",  "--since", "-name", "-type",      "-f",  "-v",  "-E", "-A", "-q"};
const char* const kArgs[] = {"/var/log",     "'a b c'",  "\"$HOME\"", "'s/a/b/g'",
                             "'{print $1}'", "file.txt", "'*.log'",   "nginx",
                             "status",       "ps",       "x\\ y",     "\"quoted text with spaces\"",
                             "today"};

// Builds a pipeline of 1 to 8 programs, then pads its last stage with arguments up to a random
// length. The target is a minimum: a pipeline already longer than it is kept whole.
std::string generated_line(std::mt19937& rng) {
  const auto pick = [&](const auto& table) {
    // The distribution includes both its bounds, hence the size minus one.
    return std::string(table[std::uniform_int_distribution<std::size_t>(0, std::size(table) - 1)(rng)]);
  };
  const std::size_t stages = std::uniform_int_distribution<std::size_t>(1, 8)(rng);
  const std::size_t target = std::uniform_int_distribution<std::size_t>(16, 4096)(rng);
  std::string line;
  for (std::size_t s = 0; s < stages; ++s) {
    if (s > 0) line += " | ";
    line += pick(kPrograms);
    const std::size_t words = std::uniform_int_distribution<std::size_t>(0, 6)(rng);
    // Options and arguments alternate, so three words give an option, an argument and an option.
    for (std::size_t w = 0; w < words; ++w) line += " " + (w % 2 == 0 ? pick(kOptions) : pick(kArgs));
  }
  while (line.size() < target) line += " " + pick(kArgs);
  // The last padding word can overshoot the limit. The cut may fall inside a quoted argument, so a
  // line can end with an open quote.
  if (line.size() > 4096) line.resize(4096);
  return line;
}

// Sorts its own copy, because main still needs micros in corpus order to find the slowest lines.
// The position is rounded down without interpolation: for 10000 values, p 0.99 gives 9899.01 and
// so element 9899. It needs at least one value.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 10000;
  // A fixed seed gives the same corpus on each run with the same standard library, so figures can
  // be compared between builds.
  std::mt19937 rng(20261216);
  std::vector<std::string> corpus;
  corpus.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Indexes 0, 4, 8 take table entries 0, 1, 2 and so on; the three lines between them are
    // generated.
    corpus.push_back(i % 4 == 0 ? std::string(kTable[(i / 4) % std::size(kTable)]) : generated_line(rng));
  }

  // Both hold one time per line at the line's index in corpus; the ranking below depends on that.
  std::vector<double> micros, first_micros;
  micros.reserve(corpus.size());
  first_micros.reserve(corpus.size());
  std::size_t accepted = 0;
  std::size_t bytes = 0;
  // Each line's time is the least of a few runs: on a machine shared with other work, a single run mostly
  // measures when the thread was descheduled.
  constexpr int kRuns = 5;
  for (const std::string& line : corpus) {
    // Larger than any real time, so the first run replaces it.
    double best = 1e18;
    bool yes = false;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = Clock::now();
      yes = hal::agent::is_read_only_command(line);
      // The clock is read before anything is stored, which keeps the bookkeeping out of the
      // measured time.
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      // Kept apart because the later runs of a line find caches already warmed by this one.
      if (run == 0) first_micros.push_back(us);
      best = std::min(best, us);
    }
    micros.push_back(best);
    accepted += yes ? 1 : 0;
    bytes += line.size();
  }
  std::printf("classifier: %zu lines (%zu read-only), %.0f bytes on average\n", corpus.size(), accepted,
              static_cast<double>(bytes) / static_cast<double>(corpus.size()));
  // The goal is only printed beside the figures; missing it does not change the exit status.
  std::printf("classifier: per line p50 %.2f us, p99 %.2f us, max %.2f us (goal p99 < 20 us)\n",
              percentile(micros, 0.5), percentile(micros, 0.99), *std::max_element(micros.begin(), micros.end()));
  std::printf("classifier: first runs alone: p50 %.2f us, p99 %.2f us, max %.2f us\n", percentile(first_micros, 0.5),
              percentile(first_micros, 0.99), *std::max_element(first_micros.begin(), first_micros.end()));

  // The slowest lines, to show what costs most.
  std::vector<std::size_t> order(corpus.size());
  // Indexes are sorted instead of times, so each time can still be matched to its line.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t shown = std::min<std::size_t>(5, order.size());
  // Only the first few places are put in order, slowest first, and the rest stay unsorted. A
  // corpus of fewer than five lines shows them all.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                    [&](std::size_t a, std::size_t b) { return micros[a] > micros[b]; });
  for (std::size_t k = 0; k < shown; ++k) {
    const std::string& line = corpus[order[k]];
    std::printf("classifier: slow line %.2f us, %zu bytes: %.100s%s\n", micros[order[k]], line.size(), line.c_str(),
                line.size() > 100 ? "..." : "");
  }

  // Starts at 12 bytes and grows by 37 at a time, so it stops at 65539, the first length not below
  // 65536. It is timed once, without the repeats used above.
  std::string big = "grep -rn foo";
  while (big.size() < 65536) big += " 'quoted argument' \"$HOME\" /var/log/x";
  const auto start = Clock::now();
  const bool big_answer = hal::agent::is_read_only_command(big);
  std::printf("classifier: one %zu-byte line %.2f us (%s)\n", big.size(),
              std::chrono::duration<double, std::micro>(Clock::now() - start).count(),
              big_answer ? "read-only" : "refused");

  // bash's own parse of the same lines, for scale.
  char path[] = "/tmp/halcyra-classifier-XXXXXX";
  // mkstemp creates the file and writes its name over the X's, which is why path is a writable
  // array. If it fails, the bash comparison is skipped and the program still succeeds, as its own
  // figures are already printed.
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  // Only the name is needed from here on; the stream below opens the file again.
  close(fd);
  {
    // The block ends the stream's life, so all lines are flushed to the file before bash reads it.
    std::ofstream out(path);
    for (const std::string& line : corpus) out << line << '\n';
  }
  // The -n is essential: bash then reads the lines without running them, and some would delete or
  // write files. The other two options keep the user's start-up files out of the timing.
  const std::string command = std::string("bash --norc --noprofile -n ") + path + " 2>/dev/null";
  const auto bash_start = Clock::now();
  const int status = std::system(command.c_str());
  const double bash_us = std::chrono::duration<double, std::micro>(Clock::now() - bash_start).count();
  unlink(path);
  // The cost of starting bash is spread over the corpus: a start of 5 ms adds 0.5 us per line at
  // 10000 lines, and more with a shorter corpus.
  std::printf("bash -n: %.2f us per line over the same corpus (exit status %d, one process start included)\n",
              bash_us / static_cast<double>(corpus.size()), status);
  return 0;
}
