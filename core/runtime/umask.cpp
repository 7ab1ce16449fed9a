/*
 * Sets the process umask and keeps the earlier one in an atomic, where -1 means none is stored.
 */
#include "core/runtime/umask.hpp"

#include <sys/stat.h>

#include <atomic>

namespace hal::rt {
namespace {

std::atomic<int> inherited{-1};

}  // namespace

void make_created_files_private() {
  const mode_t before = ::umask(077);
  int expected = -1;
  // Only the first call stores; a second would read back 077.
  inherited.compare_exchange_strong(expected, static_cast<int>(before));
}

std::optional<mode_t> inherited_umask() {
  const int mask = inherited.load();
  if (mask < 0) return std::nullopt;
  return static_cast<mode_t>(mask);
}

}  // namespace hal::rt
