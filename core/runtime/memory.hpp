#pragma once
// Giving freed heap memory back to the system.

namespace hal::rt {

// Returns the free pages of every heap arena to the system (glibc keeps them otherwise, most of all in the
// arenas of threads other than the main one). For after bulk work that has ended, such as a session's close:
// it walks the whole heap, so it is not for a hot path. A call that comes while one runs returns at once and
// has that one trim again.
void release_free_memory();

}  // namespace hal::rt
