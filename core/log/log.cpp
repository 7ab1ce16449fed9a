/*
 * Filters log messages, formats them as lines and hands them to one process-wide subscriber.
 * Installing parses the filter into directives and then publishes a pointer to the finished
 * object; the directives do not change afterwards, so enabled() reads them without a lock. write()
 * asks enabled() first, builds the whole line and takes the subscriber's mutex just for the output
 * call. A separate mutex serialises installing and uninstalling.
 */
#include "core/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace hal::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Subscriber {
  std::vector<Directive> directives;
  bool colour = true;
  void (*out)(std::string_view) = nullptr;
  std::mutex mu;
};

// Non-null means installed. It points at the object g_owned holds; loggers read this pointer,
// while g_owned is touched only under g_install_mu.
std::atomic<Subscriber*> g_subscriber{nullptr};
std::mutex g_install_mu;
std::unique_ptr<Subscriber> g_owned;

// Only the input is folded to lower case, so the words compared with must be lower case.
// Surrounding blanks are not accepted; parse_filter trims first.
std::optional<Level> parse_level(std::string_view s) {
  auto eq = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != w[i]) return false;
    }
    return true;
  };
  if (eq("error")) return Level::error;
  if (eq("warn")) return Level::warn;
  if (eq("info")) return Level::info;
  if (eq("debug")) return Level::debug;
  if (eq("trace")) return Level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "warn, halcyra::setup=debug" gives {"", warn} and {"halcyra::setup", debug}. A bare word that is
// no level is taken as a target with everything enabled: "halcyra" gives {"halcyra", trace}.
// Pieces with an empty target or an unknown level are dropped without an error.
std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (!filter.empty()) {
    std::size_t comma = filter.find(',');
    std::string_view d = trim(filter.substr(0, comma));
    // Without a further comma the filter becomes empty, which ends the loop after this piece.
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (d.empty()) continue;
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(d)) out.push_back({"", *l});
      else if (d.find_first_of(" =") == std::string_view::npos) out.push_back({std::string(d), Level::trace});
      continue;
    }
    std::string_view target = trim(d.substr(0, eq));
    if (target.empty()) continue;
    if (auto l = parse_level(trim(d.substr(eq + 1)))) out.push_back({std::string(target), *l});
  }
  if (out.empty()) out.push_back({"", Level::error});
  return out;
}

void to_stdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushing each line makes it appear at once even when stdout is a buffered pipe or file.
  std::fflush(stdout);
}

// Shorter names are padded to five characters so the targets line up.
const char* level_name(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

// Matches whole path segments: "halcyra" covers "halcyra" and "halcyra::setup" but not "halcyrax".
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
  return buf;
}

}  // namespace

std::expected<void, std::string> install_subscriber(std::string_view filter, bool colour,
                                                    void (*out)(std::string_view line)) {
  std::lock_guard lock(g_install_mu);
  // Checked under the same lock as the store below, so of two concurrent installs only one
  // succeeds.
  if (g_subscriber.load()) return std::unexpected(std::string("Unable to install global subscriber"));
  auto s = std::make_unique<Subscriber>();
  s->directives = parse_filter(filter);
  s->colour = colour;
  s->out = out ? out : to_stdout;
  g_subscriber.store(s.get());
  // Moving the unique_ptr leaves the object at its address, so the pointer just published stays
  // valid.
  g_owned = std::move(s);
  return {};
}

std::expected<void, std::string> install_subscriber() {
  const char* filter = std::getenv("HALCYRA_LOG");
  const char* no_colour = std::getenv("NO_COLOR");
  return install_subscriber(filter ? filter : "", !(no_colour && *no_colour), nullptr);
}

void uninstall_subscriber() {
  std::lock_guard lock(g_install_mu);
  // Cleared before the object is destroyed, so later calls find no subscriber.
  g_subscriber.store(nullptr);
  g_owned.reset();
}

// The longest matching target wins, and on equal length the later directive does: "info,debug"
// acts as debug. Severe levels have small numbers, so warn (2) passes a limit of info (3). A
// target that no directive matches is off even for errors, as with "halcyra=info" and a message
// from elsewhere.
bool enabled(Level level, std::string_view target) {
  Subscriber* s = g_subscriber.load();
  if (!s) return false;
  // The most specific directive that names the target decides.
  const Directive* best = nullptr;
  for (const auto& d : s->directives)
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  return best && level <= best->level;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  Subscriber* s = g_subscriber.load();
  std::string line = timestamp();
  line += ' ';
  if (s->colour) line += level_colour(level);
  line += level_name(level);
  if (s->colour) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  line += '\n';
  // Held around the output call so that lines from different threads reach it one at a time.
  std::lock_guard lock(s->mu);
  s->out(line);
}

}  // namespace hal::log
