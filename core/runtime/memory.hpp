#pragma once
// Giving freed heap memory back to the system.

namespace hal::rt {

// Returns the free pages of every heap arena to the system (glibc keeps them otherwise, most of all in the
// arenas of threads other than the main one). For after bulk work that has ended, such as a session's close:
// it walks the whole heap, so it is not for a hot path. Calls that come while one runs return at once.
void release_free_memory();

}  // namespace hal::rt
