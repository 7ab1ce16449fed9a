#pragma once
// The heap's behaviour: its thresholds, and giving freed memory back to the system.

namespace hal::rt {

// Fixes glibc's thresholds for handing memory back (once per process; the runtime sets them before it starts
// its threads). By default glibc raises both its mmap threshold and its trim threshold each time a large
// block is freed, up to 32 and 64 MiB: after one flood every thread arena then keeps a free top of several MiB
// that neither a free nor `malloc_trim` gives back (the latter trims the top of the main arena only), some
// thirty arenas in all. With fixed thresholds a block of `kMmapThreshold` or more is mapped on its own and
// unmapped when freed, and an arena's free top above `kTrimThreshold` goes back at the free that makes it.
void configure_heap();

inline constexpr int kMmapThreshold = 128 * 1024;
inline constexpr int kTrimThreshold = 128 * 1024;

// Returns the free pages of every heap arena to the system (glibc keeps them otherwise, most of all in the
// arenas of threads other than the main one). For after bulk work that has ended, such as a session's close:
// it walks the whole heap, so it is not for a hot path. A call that comes while one runs returns at once and
// has that one trim again.
void release_free_memory();

}  // namespace hal::rt
