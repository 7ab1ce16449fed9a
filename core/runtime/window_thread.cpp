/*
 * Keeps a nesting depth and a scope name per thread, and one list of breaches for the whole
 * process behind a mutex. A scope raises the depth while it lives; note_slow_work returns at once
 * at depth 0, and otherwise builds its message from the scope name.
 */
#include "core/runtime/window_thread.hpp"

#include <cstddef>
#include <mutex>

#include "core/log/log.hpp"

namespace hal::rt {
namespace {

thread_local std::string scope_name;
thread_local int depth = 0;

std::mutex breaches_mu;
std::vector<std::string>& breaches() {
  static std::vector<std::string> list;
  return list;
}

}  // namespace

WindowThreadScope::WindowThreadScope(std::string_view what) {
  // Only the outermost scope sets the name: inside B nested in A, a breach is still reported under
  // A.
  if (depth++ == 0) scope_name.assign(what);
}

WindowThreadScope::~WindowThreadScope() {
  if (--depth == 0) scope_name.clear();
}

bool on_window_thread() noexcept { return depth > 0; }

void note_slow_work(std::string_view what) {
  if (depth == 0) return;
  std::string breach = scope_name + ": " + std::string(what);
  log::error("halcyra::runtime", "slow work on the window's thread: " + breach);
  // Kept for the tests that walk the command table; a breach repeated in a long run is only logged.
  constexpr std::size_t kKept = 256;
  std::lock_guard lock(breaches_mu);
  if (breaches().size() < kKept) breaches().push_back(std::move(breach));
}

std::vector<std::string> window_thread_breaches() {
  std::lock_guard lock(breaches_mu);
  return breaches();
}

void clear_window_thread_breaches() {
  std::lock_guard lock(breaches_mu);
  breaches().clear();
}

}  // namespace hal::rt
