#include "core/runtime/memory.hpp"

#include <malloc.h>

#include <atomic>

namespace hal::rt {

void release_free_memory() {
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  (void)::malloc_trim(0);
  running.store(false);
}

}  // namespace hal::rt
