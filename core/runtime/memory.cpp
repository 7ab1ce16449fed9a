#include "core/runtime/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace hal::rt {

void configure_heap() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Either setting also stops glibc's dynamic raising of both thresholds.
    (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  });
}

void release_free_memory() {
  // One trim at a time; a call during it makes it trim once more, so what was freed meanwhile goes too.
  static std::atomic<unsigned> asked{0};
  if (asked.fetch_add(1) != 0) return;
  unsigned seen = 1;
  do {
    (void)::malloc_trim(0);
  } while (!asked.compare_exchange_strong(seen, 0));
}

}  // namespace hal::rt
